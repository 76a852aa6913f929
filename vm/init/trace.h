// The guest's view of the calls a process makes, on the shared tracer
// (trace/tracer.h): a running process watched for a while, and the program
// followed through its forks. Only the pauses, sync and call 134 are kept,
// each as "NR=RESULT".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The first n calls, joined by blanks.
std::string calls_text(const std::vector<std::string> &calls, size_t n);
// How many of the calls are call nr.
long count_calls(const std::vector<std::string> &calls, uint64_t nr);
// The calls that a running process makes for ms milliseconds, seen through
// ptrace and then left alone: "NR=RESULT" for the pauses, sync and call 134.
std::vector<std::string> watch_calls(pid_t pid, long long ms);

// One process of a traced program.
struct tracee {
    std::string role;
    std::optional<uint64_t> entered; // the call it is in, from its entry stop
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
