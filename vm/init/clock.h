// The test guest's clock: milliseconds, pauses, and the times at which a
// process went back to sleep.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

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
