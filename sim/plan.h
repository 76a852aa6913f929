// What korvane-sim does at a pause, and which planned signals are due: decisions that need
// no traced process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ksim {

// How pauses are answered.
struct PauseConfig {
    // Pauses return at once (the time asked for is recorded); false: they really pause.
    bool instant_pauses = true;
    // Pauses return EINTR with the whole time written back as remaining.
    bool interrupt_pauses = false;
    // A process is left stopped at its next pause after this many; 0: never.
    int park_after = 3;
};

// What a process asked for at a pause.
struct PauseRequest {
    // The time could be read from the process.
    bool readable = true;
    // The seconds asked for.
    int64_t sec = 0;
    // The nanoseconds asked for.
    int64_t nsec = 0;
    // An absolute time was asked for: nothing is written back.
    bool absolute = false;
    // The process gave a place for the time left.
    bool wants_remaining = false;
};

// What becomes of a pause.
struct PauseDecision {
    enum class Act {
        park,   // the process is left stopped here
        sleep,  // the call runs: the kernel really pauses
        answer, // the call is skipped and returns result
    };
    Act act = Act::answer;
    // answer: the result (0, -EINTR, -EINVAL or -EFAULT).
    int64_t result = 0;
    // answer: the whole time asked for is written back as left.
    bool write_remaining = false;
};

// The nth pause of a process (1: its first). signalled: a planned signal was sent to it at this
// pause; caught: the process catches that signal.
PauseDecision decide_pause(const PauseConfig &config, long nth, const PauseRequest &request,
                           bool signalled, bool caught);

// A signal the simulator sends to a traced process at a chosen moment (once per process).
struct Signal {
    // The signal to send.
    int signo = 0;
    // Send it at the process's at_pause-th pause (1: the first); 0: not at a pause.
    int at_pause = 0;
    // Send it once the process is held inside call 0.
    bool when_held = false;
    // Only to processes whose readable title contains this (empty: any process).
    std::string title;
};

// Sends signo to a process at its n-th pause.
Signal signal_at_pause(int signo, int n, std::string title = {});
// Sends signo to a process once it is held inside call 0.
Signal signal_when_held(int signo, std::string title = {});

// A moment at which planned signals may be due.
struct Moment {
    // The process's nth pause; 0: not a pause.
    long pause = 0;
    // The process has just been held inside call 0.
    bool held = false;
};

// The planned signals due now for a process showing title; sent marks, per planned signal,
// those already sent to this process, and the ones returned are marked too.
std::vector<const Signal *> due_signals(const std::vector<Signal> &plan, std::vector<bool> &sent,
                                        const Moment &moment, std::string_view title);

} // namespace ksim
