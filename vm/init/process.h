// Processes in the test guest: starting the program, reaping what ends, and
// what /proc shows of them (read through trace/proc.h), with the clock, the
// files and the words that takes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "vm/common/generate.h"

// The shipped program, and where its standard output and error go.
inline constexpr const char program[] = "/bin/korvane";
inline constexpr const char out_path[] = "/tmp/stdout";
inline constexpr const char err_path[] = "/tmp/stderr";

// Milliseconds on the monotonic clock.
long long now_ms();
// Sleeps ms milliseconds, signals or not.
void pause_ms(long long ms);
// The times at which pid went back to sleep after a spell awake: when its
// count of voluntary context switches (/proc/PID/status) went up after
// 300 ms without a change; polled every 5 ms, for ms milliseconds or until
// there are most. A loop that sleeps between short spells of work is seen
// once a pass, untouched by the watching.
std::vector<long long> sleeps_of(pid_t pid, long long ms, size_t most);
// The mean gap between successive times, in ms, or -1 for fewer than two.
long long mean_gap_ms(const std::vector<long long> &times);
// How many of the times fall before start + ms.
long count_before(const std::vector<long long> &times, long long start, long long ms);

// Writes text to a file that exists; returns 0 or the errno of the failure.
int put_file(const std::string &path, const std::string &text);
// s without the blanks and line feeds at its end.
std::string trim(const std::string &s);
// The words of s, split at blanks, tabs and line feeds.
std::vector<std::string> words(const std::string &s);
// The first n words of s, joined by single blanks.
std::string first_words(const std::string &s, size_t n);
// "yes" or "no".
inline std::string yes_no(bool b) {
    return b ? "yes" : "no";
}

// Collects the wait status of every child that has ended.
void reap();
// Reaps and asks done every 10 ms until it says yes (true) or ms have passed (false), ms
// lengthened by the slow factor (vm/init/deadlines.h).
bool wait_until(long long ms, const std::function<bool()> &done);
// wait_until for what must come: should it not, the report says so, naming what, in a line no
// expectation holds.
bool wait_for(long long ms, const std::string &what, const std::function<bool()> &done);
// How pid ended ("exit N" or "signal N"), "still running" after ms, or
// "not started" for a program that could not be started.
std::string end_of(pid_t pid, long long ms);
// The wait status of pid once it has ended; after ms it is killed, and the
// answer is "still running".
std::string end_of_killed(pid_t pid, long long ms);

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

// Makes this process the caller who: uid and gid 1000 for an ordinary user; for a
// root without CAP_SYS_ADMIN, a bounding set without it, so that the next program runs
// without; for a user with it, CAP_SYS_ADMIN kept through the change of ids and made
// ambient, so that the next program runs with it. False if the kernel refused a step.
bool become(caller who);

// Starts file with argv, standard output and error into files, standard input
// from /dev/null and no other descriptors, run by who (see become); traced, it
// is seized before its exec (see trace/start.h). Gives -1 if it cannot be started.
pid_t start_as(const char *file, const std::vector<std::string> &argv, caller who, bool traced);

// Starts the program with argv[0] "korvane", as start_as does; as root, or as
// an ordinary user (uid and gid 1000).
pid_t start_program(const std::vector<std::string> &args, bool user, bool traced);
