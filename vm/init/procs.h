// What /proc shows of the test guest's processes (read through trace/proc.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The state letter of pid, or "gone".
std::string state_of(pid_t pid);
// The number of the call pid is in, from /proc/PID/syscall.
std::string call_of(pid_t pid);
// Whether pid sleeps in a pause.
bool pausing(pid_t pid);
// Every process but this one and the kernel's own threads.
std::vector<pid_t> user_processes();
// Kills every user process and waits for them to go.
void kill_leftovers();
// "left none", or "left" and the quoted command line of every user process.
std::string left_line();
// The user process whose command line starts with title, or 0.
pid_t titled(const std::string &title);
// The open descriptors of pid, in order: "none", "unreadable" or the numbers.
std::string fd_list(pid_t pid);
// Where the link /proc/PID/NAME points, or "unreadable".
std::string link_text(pid_t pid, const char *name);
