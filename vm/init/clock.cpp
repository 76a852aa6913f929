/*
 * Measures time for the guest's reports: a monotonic reading in milliseconds, a pause built on
 * nanosleep, and a sampler that turns a process's context switch count into a list of times. The
 * last two functions reduce such a list to a mean gap or a count.
 */
#include "vm/init/clock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "trace/proc.h"

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void pause_ms(long long ms) {
    timespec t{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    // An interrupted nanosleep stores the time left in t, so the loop sleeps only the remainder.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

std::vector<long long> sleeps_of(pid_t pid, long long ms, size_t most) {
    constexpr long long quiet = 300;
    std::vector<long long> at;
    std::string last = ktrace::status_field(pid, "voluntary_ctxt_switches");
    long long changed = now_ms();
    for (long long until = now_ms() + ms; at.size() < most && now_ms() < until; pause_ms(5)) {
        std::string n = ktrace::status_field(pid, "voluntary_ctxt_switches");
        if (n != last) {
            // Every change restarts the quiet spell, so a burst of switches is recorded once, at
            // its first.
            if (now_ms() - changed >= quiet) {
                at.push_back(now_ms());
            }
            last = n;
            changed = now_ms();
        }
    }
    return at;
}

long long mean_gap_ms(const std::vector<long long> &times) {
    if (times.size() < 2) {
        return -1;
    }
    // Times 100, 350 and 600 have two gaps, and (600 - 100) / 2 gives 250.
    return (times.back() - times.front()) / (long long)(times.size() - 1);
}

long count_before(const std::vector<long long> &times, long long start, long long ms) {
    return std::count_if(times.begin(), times.end(), [&](long long t) { return t < start + ms; });
}
