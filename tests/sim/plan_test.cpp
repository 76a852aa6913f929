// What becomes of a pause, and which planned signals are due when: decisions made without a
// traced process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sim/plan.h"
#include "tests/support/cases.h"

namespace {

using ktest::PrintTo;

using ksim::PauseConfig;
using ksim::PauseDecision;
using ksim::PauseRequest;

// Turns a decision into one string, so that a row can state act, result and write-back together.
// The remaining flag shows only on an answer; a park or sleep that set it would read the same as
// one that did not.
std::string shown(const PauseDecision &d) {
    switch (d.act) {
    case PauseDecision::Act::park:
        return "park";
    case PauseDecision::Act::sleep:
        return "sleep";
    case PauseDecision::Act::answer:
        return "= " + std::to_string(d.result) + (d.write_remaining ? " remaining" : "");
    }
    return "?";
}

// The defaults answer pauses at once and interrupt none, so a row names only what it changes. A
// park_after of 3 lets three pauses through and parks the fourth; 0 parks none, not even the
// thousandth.
PauseConfig config(int park_after, bool instant = true, bool interrupt = false) {
    PauseConfig c;
    c.park_after = park_after;
    c.instant_pauses = instant;
    c.interrupt_pauses = interrupt;
    return c;
}

// The last two flags swap places on the way into PauseRequest, which takes absolute before
// remaining. Both are bool, so a mix-up would still compile.
PauseRequest request(int64_t sec, int64_t nsec, bool remaining = true, bool absolute = false) {
    return PauseRequest{true, sec, nsec, absolute, remaining};
}

// It has a place for the remaining time, yet its row expects a bare "= -14": a fault writes
// nothing back, even with interrupt_pauses set.
const PauseRequest unreadable{false, 0, 0, false, true};

struct PauseCase {
    const char *name;
    PauseConfig config;
    long nth;
    PauseRequest request;
    bool signalled, caught;
    std::string decision;
};

// Negative results are negated Linux errno values: -4 is EINTR, -14 EFAULT, -22 EINVAL. Several
// rows fix which check wins when two apply: seconds of -1 with interrupting on give -22, not -4,
// and a fourth pause with a signal pending is answered instead of parked.
const PauseCase pause_cases[] = {
    {"answered_at_once", config(3), 1, request(5, 0), false, false, "= 0"},
    {"last_before_parking", config(3), 3, request(5, 0), false, false, "= 0"},
    {"parked_after_the_count", config(3), 4, request(5, 0), false, false, "park"},
    {"never_parked", config(0), 1000, request(5, 0), false, false, "= 0"},
    {"signalled_pause_not_parked", config(3), 4, request(5, 0), true, false, "= 0"},
    {"caught_signal_interrupts", config(3), 1, request(5, 0), true, true, "= -4 remaining"},
    {"real_pause_sleeps", config(3, false), 1, request(5, 0), false, false, "sleep"},
    {"real_pause_still_parked", config(3, false), 4, request(5, 0), false, false, "park"},
    {"real_pause_sleeps_when_interrupting", config(3, false, true), 1, request(5, 0), false, false,
     "sleep"},
    {"unreadable_time_faults", config(3, true, true), 1, unreadable, false, false, "= -14"},
    {"negative_seconds_invalid", config(3), 1, request(-2, 0), false, false, "= -22"},
    {"negative_nanoseconds_invalid", config(3), 1, request(0, -1), false, false, "= -22"},
    {"a_whole_second_of_nanoseconds_invalid", config(3), 1, request(1, 1000000000), false, false,
     "= -22"},
    {"largest_nanoseconds", config(3), 1, request(1, 999999999), false, false, "= 0"},
    {"interrupted_writes_the_time_back", config(3, true, true), 1, request(2, 5), false, false,
     "= -4 remaining"},
    {"interrupted_without_a_place_for_it", config(3, true, true), 1, request(2, 5, false), false,
     false, "= -4"},
    {"interrupted_absolute_time", config(3, true, true), 1, request(2, 5, true, true), false, false,
     "= -4"},
    {"invalid_before_interrupted", config(3, true, true), 1, request(-1, 0), false, false, "= -22"},
};

class Pause : public testing::TestWithParam<PauseCase> {};

TEST_P(Pause, Decided) {
    const PauseCase &c = GetParam();
    // The row supplies the pause's number, so no earlier pauses have to be played to reach the
    // fourth or the thousandth.
    EXPECT_EQ(shown(ksim::decide_pause(c.config, c.nth, c.request, c.signalled, c.caught)),
              c.decision);
}

INSTANTIATE_TEST_SUITE_P(Sim, Pause, testing::ValuesIn(pause_cases), ktest::case_name);

// Two processes meet the same plan: each gets each planned signal once, at its moment, and
// only if its title matches.
TEST(SignalPlan, EachSignalOnceAtItsMoment) {
    const std::vector<ksim::Signal> plan = {
        ksim::signal_at_pause(SIGTERM, 2),
        ksim::signal_at_pause(SIGINT, 2, "update"),
        ksim::signal_when_held(SIGUSR1, "daemon"),
        ksim::signal_when_held(SIGHUP),
    };
    // A moment is a pause's number, or 0 and true for a held call. Process 1 is titled "other" at
    // its second pause and so misses SIGINT; the title "update" at its third comes too late.
    // SIGHUP, which names no title, goes out at its first hold, leaving only SIGUSR1 for the next.
    struct Step {
        int process;
        ksim::Moment moment;
        const char *title;
        std::vector<int> due;
    } steps[] = {
        {0, {1, false}, "update (korvane)", {}},
        {0, {2, false}, "update (korvane)", {SIGTERM, SIGINT}},
        {0, {2, false}, "update (korvane)", {}},
        {0, {0, true}, "korvane (daemon)", {SIGUSR1, SIGHUP}},
        {1, {2, false}, "other", {SIGTERM}},
        {1, {3, false}, "update", {}},
        {1, {0, true}, "other", {SIGHUP}},
        {1, {0, true}, "korvane (daemon)", {SIGUSR1}},
    };
    // One record per process, kept across the steps: sharing it would deny process 1 the SIGTERM
    // that process 0 already had.
    std::vector<bool> sent[2];
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        std::vector<int> due;
        for (const ksim::Signal *signal :
             ksim::due_signals(plan, sent[s.process], s.moment, s.title)) {
            due.push_back(signal->signo);
        }
        // Compares order too: signals due together must come in the plan's order, SIGTERM before
        // SIGINT.
        EXPECT_EQ(due, s.due);
    }
}

} // namespace
