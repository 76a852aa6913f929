// Waiting in the test guest: reaping what ends, and waiting, up to a deadline
// (vm/init/deadlines.h), for what a check watches.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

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
