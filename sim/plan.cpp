// The pause policy and the signal plan.
#include "sim/plan.h"

#include <cerrno>

namespace ksim {

// Settles what becomes of a pause and which planned signals are due, by conditions tested in
// order, where the first match wins. At a pause due_signals has to come first, since decide_pause
// takes whether a signal was sent. The only memory between calls is the caller's sent vector, one
// per process.
PauseDecision decide_pause(const PauseConfig &config, long nth, const PauseRequest &request,
                           bool signalled, bool caught) {
    // A pause at which a signal is sent is never the parked one: the signal must act.
    if (!signalled && config.park_after > 0 && nth > config.park_after) {
        return {PauseDecision::Act::park, 0, false};
    }
    if (!config.instant_pauses) {
        return {PauseDecision::Act::sleep, 0, false};
    }
    if (!request.readable) {
        return {PauseDecision::Act::answer, -EFAULT, false};
    }
    if (request.sec < 0 || request.nsec < 0 || request.nsec >= 1000000000) {
        return {PauseDecision::Act::answer, -EINVAL, false};
    }
    if (config.interrupt_pauses || (signalled && caught)) {
        return {PauseDecision::Act::answer, -EINTR, request.wants_remaining && !request.absolute};
    }
    return {PauseDecision::Act::answer, 0, false};
}

Signal signal_at_pause(int signo, int n, std::string title) {
    return Signal{signo, n, false, std::move(title)};
}

Signal signal_when_held(int signo, std::string title) {
    return Signal{signo, 0, true, std::move(title)};
}

std::vector<const Signal *> due_signals(const std::vector<Signal> &plan, std::vector<bool> &sent,
                                        const Moment &moment, std::string_view title) {
    std::vector<const Signal *> due;
    sent.resize(plan.size(), false);
    for (size_t i = 0; i < plan.size(); i++) {
        const Signal &s = plan[i];
        // The test for above 0 keeps a signal without a pause number from matching a moment whose
        // pause is also 0.
        bool now = moment.held ? s.when_held : s.at_pause > 0 && s.at_pause == moment.pause;
        if (!now || sent[i] || title.find(s.title) == std::string_view::npos) {
            continue;
        }
        sent[i] = true;
        // Points into plan, so the result holds only while plan is neither changed nor destroyed.
        due.push_back(&s);
    }
    return due;
}

} // namespace ksim
