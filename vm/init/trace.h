// The guest's ptrace tracer: the calls a process makes, and the program
// followed through its forks. Only the pauses, sync and call 134 are kept,
// each as "NR=RESULT".
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// The first n calls, joined by blanks.
std::string calls_text(const std::vector<std::string> &calls, size_t n);
// How many of the calls are call nr.
long count_calls(const std::vector<std::string> &calls, long nr);
// The calls that a running process makes for ms milliseconds, seen through
// ptrace and then left alone: "NR=RESULT" for the pauses, sync and call 134.
std::vector<std::string> watch_calls(pid_t pid, long long ms);

// One process of a traced program.
struct tracee {
    std::string role;
    bool started = false;
    bool inside = false;
    long nr = -1;
    std::vector<std::string> calls;
    std::string title_at_call;
    std::string status;
};

// Runs the program as root under ptrace for ms milliseconds, or until enough
// says what was seen is enough, following its forks: the entry, then the
// flush daemon and the update process in the order they were forked. Leaves
// the processes running, still traced.
std::map<pid_t, tracee>
trace_program(const std::vector<std::string> &args, long long ms,
              const std::function<bool(const std::map<pid_t, tracee> &)> &enough = nullptr);
// Kills a traced process and lets it go through its last stops.
std::string kill_traced(pid_t pid);
