// The daemons of the shipped binary, under the simulated kernel. The record
// shows every process, the calls that matter and the titles ps would show.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/cases.h"
#include "tests/support/simrun.h"
#include "tests/support/texts.h"

namespace {

using ktest::PrintTo;

using ksim::Event;
using ksim::Kind;
using ksim::Process;

// A run of the binary as root with the given options and scripted kernel.
SimRun run_root(const std::vector<std::string> &args, void (*setup)(ksim::Config &) = nullptr) {
    ksim::Config config = korvane_config(args);
    if (setup) {
        setup(config);
    }
    return run_sim(config);
}

// The events of a process that are not part of the C library's start-up:
// everything from its first event of kind from on.
std::vector<const Event *> from(const Process &p, Kind kind) {
    std::vector<const Event *> out;
    bool on = false;
    for (const Event &e : p.events) {
        on = on || e.kind == kind;
        if (on) {
            out.push_back(&e);
        }
    }
    return out;
}

const Process *update_process(const ksim::Report &r) {
    return titled(r, "update (korvane)");
}

const Process *daemon_process(const ksim::Report &r) {
    return titled(r, "korvane (daemon)");
}

// The one-shot flush: the kernel refuses it, as it refuses every call of an ordinary user,
// or answers it where it answers anyone; either way the answer is not looked at. Every
// effective user id but 0 is an ordinary user's, the system's low ones too.
TEST(OrdinaryUser, FlushesOnceSyncsOnceAndSaysSo) {
    const struct {
        uint32_t euid;
        std::vector<std::string> args;
        bool any_caller;
        std::string flush;
    } cases[] = {
        {ordinary_user, {}, false, "korvane 1 0 = -1"},
        {ordinary_user, {"-s", "3", "-f", "9"}, false, "korvane 1 0 = -1"},
        {ordinary_user, {"word", "-f", "0"}, false, "korvane 1 0 = -1"},
        {ordinary_user, {}, true, "korvane 1 0 = 0"},
        {1, {}, false, "korvane 1 0 = -1"},
        {2, {"-f", "1"}, true, "korvane 1 0 = 0"},
        {500, {}, false, "korvane 1 0 = -1"},
        {999, {}, false, "korvane 1 0 = -1"},
        {65534, {}, false, "korvane 1 0 = -1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("euid " + std::to_string(c.euid) + ", " + std::to_string(c.args.size()) +
                     " arguments" + (c.any_caller ? ", answered" : ""));
        ksim::Config config = korvane_config(c.args, c.euid);
        config.any_caller = c.any_caller;
        SimRun r = run_sim(config);
        EXPECT_EQ(r.err, not_superuser(korvane_bin));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.report.status, 0);
        ASSERT_EQ(r.report.processes.size(), 1u);
        EXPECT_EQ(r.report.all(Kind::fork).size(), 0u);
        EXPECT_EQ(loop_trace(r.report.processes[0]), "k1 s");
        std::vector<const Event *> steps = from(r.report.processes[0], Kind::geteuid);
        ASSERT_EQ(steps.size(), 5u);
        EXPECT_EQ(described({steps[0], steps[1], steps[2]}),
                  (std::vector<std::string>{"geteuid = " + std::to_string(c.euid) + " (injected)",
                                            c.flush, "sync = 0"}));
        EXPECT_EQ(steps[3]->kind, Kind::write);
        EXPECT_EQ(described({steps[4]}), std::vector<std::string>{"exit exit_group 0"});
    }
}

TEST(Superuser, DetachesInOrderThenForksTwiceAndEnds) {
    SimRun r = run_root({});
    EXPECT_EQ(r.report.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Process &entry = r.report.processes[0];
    std::vector<const Process *> children = r.report.children(entry.pid);
    ASSERT_EQ(children.size(), 2u);
    // Every descriptor from 0 to 255 is closed, in order, whatever each close answers.
    std::vector<std::string> seen;
    int next_fd = 0;
    for (const Event *e : from(entry, Kind::geteuid)) {
        if (e->kind != Kind::close) {
            seen.push_back(ksim::describe(*e));
            continue;
        }
        EXPECT_EQ(e->fd, next_fd++);
        if (seen.back() != "close") {
            seen.push_back("close");
        }
    }
    EXPECT_EQ(next_fd, 256);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "geteuid = 0 (injected)",
                        "close",
                        "chdir / = 0",
                        "sigaction SIGTERM SIG_IGN = 0",
                        "sigaction SIGINT SIG_IGN = 0",
                        "sigaction SIGCHLD SIG_IGN = 0",
                        "fork clone = " + std::to_string(children[0]->pid),
                        "fork clone = " + std::to_string(children[1]->pid),
                        "exit exit_group 0",
                    }));
    // Nothing is written once the descriptors are closed; the children make no closes.
    EXPECT_EQ(r.report.all(Kind::write).size(), 0u);
    for (const Process *child : children) {
        EXPECT_EQ(child->of(Kind::close).size(), 0u);
    }
}

TEST(FlushDaemon, TitledSessionLeaderHeldInCallZero) {
    SimRun r = run_root({});
    const Process *d = daemon_process(r.report);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ppid, r.report.processes[0].pid);
    const Event *setsid = d->first(Kind::setsid);
    const Event *call = d->first(Kind::korvane);
    ASSERT_NE(setsid, nullptr);
    ASSERT_NE(call, nullptr);
    EXPECT_LT(setsid->seq, call->seq);
    EXPECT_EQ(call->code, 0);
    EXPECT_EQ(call->data, 0u);
    EXPECT_TRUE(call->held);
    EXPECT_EQ(call->title(), "korvane (daemon)");
    EXPECT_EQ(d->of(Kind::korvane).size(), 1u);
    EXPECT_EQ(d->fate, ksim::Fate::held);
}

TEST(FlushDaemon, EndsWithStatusOneWhenTheCallReturns) {
    for (int32_t answer : {0, -EPERM, 3}) {
        SCOPED_TRACE("code 0 answers " + std::to_string(answer));
        ksim::Config config = korvane_config({});
        config.daemon_result = answer;
        SimRun r = run_sim(config);
        const Process *d = daemon_process(r.report);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->fate, ksim::Fate::exited);
        EXPECT_EQ(d->status, 1);
        const Process *u = update_process(r.report);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->fate, ksim::Fate::parked);
        EXPECT_EQ(loop_trace(*u), "p5 k1 p5 k1 p5 k1 p5");
    }
}

TEST(UpdateProcess, FlushesEveryFlushDelayUntilRefusedThenSyncsForGood) {
    SimRun r = run_root({}, [](ksim::Config &c) {
        c.rules = {ksim::refuse(1, EIO, 3)};
        c.park_after = 6;
    });
    const Process *u = update_process(r.report);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->ppid, r.report.processes[0].pid);
    EXPECT_EQ(loop_trace(*u), "p5 k1 p5 k1 p5 k1 p30 s p30 s p30 s p30");
    EXPECT_EQ(u->titles, (std::vector<std::string>{"update (korvane)", "update (sync)"}));
    // The title changes right after the refusal, before the first sync pause.
    std::vector<const Event *> pauses = u->of(Kind::pause);
    for (size_t i = 0; i < pauses.size(); i++) {
        SCOPED_TRACE("pause " + std::to_string(i + 1));
        EXPECT_EQ(pauses[i]->title(), i < 3 ? "update (korvane)" : "update (sync)");
    }
    const Event *setsid = u->first(Kind::setsid);
    ASSERT_NE(setsid, nullptr);
    EXPECT_LT(setsid->seq, pauses[0]->seq);
    EXPECT_EQ(r.report.flushes, 2);
}

struct DelayCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<ksim::Rule> rules;
    std::string trace;
};

const DelayCase delay_cases[] = {
    {"defaults", {}, {ksim::refuse(1, EPERM, 2)}, "p5 k1 p5 k1 p30 s p30"},
    {"refused_from_the_start", {}, {ksim::refuse(1, EPERM)}, "p5 k1 p30 s p30 s p30"},
    {"positive_answer_counts_as_refusal", {}, {ksim::answer(1, 1)}, "p5 k1 p30 s p30 s p30"},
    {"given_delays", {"-f", "2", "-s", "7"}, {ksim::refuse(1, EPERM, 2)}, "p2 k1 p2 k1 p7 s p7"},
    {"later_delays_count",
     {"-f", "9", "-s", "9", "-f", "1", "-s", "4"},
     {ksim::refuse(1, EPERM, 2)},
     "p1 k1 p1 k1 p4 s p4"},
    // A pause of 0 seconds is no pause: the flush calls follow each other.
    {"no_flush_pause", {"-f", "0", "-s", "3"}, {ksim::refuse(1, EPERM, 3)}, "p0 k1 p0 k1 p0 k1 p3"},
    {"no_digits_is_zero",
     {"-f", "x", "-s", "3"},
     {ksim::refuse(1, EPERM, 2)},
     "p0 k1 p0 k1 p3 s p3"},
};

class Delays : public testing::TestWithParam<DelayCase> {};

TEST_P(Delays, PausesAskedFor) {
    ksim::Config config = korvane_config(GetParam().args);
    config.rules = GetParam().rules;
    SimRun r = run_sim(config);
    const Process *u = update_process(r.report);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(loop_trace(*u), GetParam().trace);
    EXPECT_EQ(r.report.status, 0);
}

INSTANTIATE_TEST_SUITE_P(UpdateProcess, Delays, testing::ValuesIn(delay_cases), ktest::case_name);

// A negative delay is handed to sleep() as an unsigned count: -1 asks for
// 4294967295 seconds. The C library on i386 (32-bit time) asks the kernel for
// that in steps of at most 2147483647 seconds, but its second step adds to the
// first one's count and overflows to -2 seconds, which the kernel refuses with
// EINVAL; sleep() then returns. So each sync comes after one pause of 2^31 - 1
// seconds (some 68 years) and one refused pause.
TEST(UpdateProcess, NegativeSyncDelayIsAVeryLongPause) {
    SimRun r = run_root({"-s", "-1"}, [](ksim::Config &c) {
        c.rules = {ksim::refuse(1, EPERM)};
        c.park_after = 5;
    });
    const Process *u = update_process(r.report);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(loop_trace(*u), "p5 k1 p2147483647 p-2 s p2147483647 p-2 s p2147483647");
    std::vector<const Event *> pauses = u->of(Kind::pause);
    ASSERT_EQ(pauses.size(), 6u);
    EXPECT_EQ(pauses[1]->result, 0);
    EXPECT_EQ(pauses[2]->result, -EINVAL);
}

// A failed fork is not reported: after the first, only the update process is
// started; after the second, only the flush daemon.
TEST(Forks, EachForkFailing) {
    const struct Case {
        long fail;
        bool daemon, update;
    } cases[] = {{1, false, true}, {2, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("fork " + std::to_string(c.fail) + " fails");
        ksim::Config config = korvane_config({});
        config.fail_fork = c.fail;
        SimRun r = run_sim(config);
        EXPECT_EQ(r.report.status, 0);
        EXPECT_EQ(daemon_process(r.report) != nullptr, c.daemon);
        EXPECT_EQ(update_process(r.report) != nullptr, c.update);
        EXPECT_EQ(r.report.processes.size(), 2u);
        EXPECT_EQ(r.out + r.err, "");
        std::vector<const Event *> forks = r.report.processes[0].of(Kind::fork);
        ASSERT_EQ(forks.size(), 2u);
        EXPECT_EQ(forks[c.fail - 1]->result, -EAGAIN);
        EXPECT_TRUE(forks[c.fail - 1]->injected);
    }
}

// SIGTERM and SIGINT are ignored by both children: they go on as before.
TEST(Signals, TermAndIntChangeNothing) {
    SimRun r = run_root({}, [](ksim::Config &c) {
        c.park_after = 5;
        c.signals = {ksim::signal_at_pause(SIGTERM, 2, "update"),
                     ksim::signal_at_pause(SIGINT, 3, "update"),
                     ksim::signal_when_held(SIGTERM, "korvane (daemon)")};
    });
    const Process *u = update_process(r.report);
    const Process *d = daemon_process(r.report);
    ASSERT_NE(u, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(loop_trace(*u), "p5 k1 p5 k1 p5 k1 p5 k1 p5 k1 p5");
    EXPECT_EQ(u->fate, ksim::Fate::parked);
    EXPECT_EQ(u->of(Kind::signal_sent).size(), 2u);
    EXPECT_EQ(d->fate, ksim::Fate::held);
    EXPECT_EQ(d->of(Kind::signal_sent).size(), 1u);

    SimRun r2 = run_root({}, [](ksim::Config &c) {
        c.signals = {ksim::signal_when_held(SIGINT, "korvane (daemon)")};
    });
    const Process *d2 = daemon_process(r2.report);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->fate, ksim::Fate::held);
    EXPECT_EQ(d2->of(Kind::signal_sent).size(), 1u);
}

} // namespace
