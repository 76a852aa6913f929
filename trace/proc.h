// What /proc shows of a process, and reading a whole file: the one copy of each for the
// simulator, the tests and the test guest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktrace {

// The bytes of a file (empty if it cannot be read); ok, when given, says whether it could.
std::string read_file(const std::string &path, bool *ok = nullptr);

// Everything fd gives until its end, or until a read fails; fd is closed.
std::string read_all(int fd);

// "/proc/PID/NAME".
std::string proc_path(pid_t pid, const char *name);
// The bytes of /proc/PID/NAME (empty if it cannot be read).
std::string proc_file(pid_t pid, const char *name);

// The fields of /proc/PID/stat that the tracers and the tests look at.
struct Stat {
    char state = '?';                  // R, S, D, T, t, Z, ...
    pid_t ppid = 0;                    // the parent
    pid_t pgrp = 0;                    // the process group
    pid_t session = 0;                 // the session
    int tty = 0;                       // the controlling terminal's device number (0: none)
    unsigned long flags = 0;           // the kernel's PF_* flags
    unsigned long long start_time = 0; // when it started, in clock ticks after boot
};

// /proc/PID/stat read, or nothing if the process is gone.
std::optional<Stat> stat_of(pid_t pid);
// The text of a stat file read, or nothing if it is not one.
std::optional<Stat> parse_stat(std::string_view text);

// Whether a process is one of the kernel's own threads.
bool kernel_thread(const Stat &stat);

// The words of the line "NAME:..." of /proc/PID/status, joined by single blanks; empty if
// there is none.
std::string status_field(pid_t pid, const char *name);

// A mask of /proc/PID/status, which shows it in hexadecimal: a signal set ("SigPnd", "ShdPnd",
// "SigBlk", "SigIgn", "SigCgt"; bit signo - 1 for signo) or a capability set ("CapEff", ...;
// bit CAP for CAP). 0 if it cannot be read.
uint64_t status_mask(pid_t pid, const char *name);
// The signals pending for pid, sent to it or to its whole process, that it does not block.
uint64_t pending_signals(pid_t pid);

// /proc/PID/cmdline, raw: the title, the argument strings as the process left them.
std::string cmdline(pid_t pid);

// A raw /proc/PID/cmdline as ps shows it: trailing zero bytes dropped, inner ones shown as blanks.
std::string readable_title(std::string_view raw);

// Where the link /proc/PID/NAME points (exe, cwd, ...), or nothing if it cannot be read.
std::optional<std::string> link_of(pid_t pid, const char *name);

// The open descriptors of pid, in order, or nothing if they cannot be read.
std::optional<std::vector<int>> descriptors(pid_t pid);

// Every process there is, in order of id.
std::vector<pid_t> processes();

// The children of parent, zombies and orphans handed to it as a subreaper included, in order.
std::vector<pid_t> children(pid_t parent);

// The same, found by reading every process's stat for its parent: what children() does on a
// kernel that does not list each thread's children, or where a thread's list cannot be read.
std::vector<pid_t> children_from_stats(pid_t parent);

// Both, as the proc file system mounted at proc shows them ("/proc" for the two above).
std::vector<pid_t> children_in(const std::string &proc, pid_t parent);
std::vector<pid_t> children_from_stats_in(const std::string &proc, pid_t parent);

} // namespace ktrace
