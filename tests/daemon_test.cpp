// The daemons of the shipped binary, under the simulated kernel. The record
// shows every process, the calls that matter and the titles ps would show.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/simrun.h"

namespace {

using ksim::Event;
using ksim::Kind;
using ksim::Process;

// A run of the binary as root with the given options and scripted kernel.
SimRun run_root(std::vector<std::string> args, ksim::Config config = {}) {
    config.argv = {KORVANE_BIN};
    config.argv.insert(config.argv.end(), args.begin(), args.end());
    config.euid = 0;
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

TEST(OrdinaryUser, FlushesOnceSyncsOnceAndSaysSo) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"-s", "3", "-f", "9"}, {"word", "-f", "0"}}) {
        ksim::Config config;
        config.argv = {KORVANE_BIN};
        config.argv.insert(config.argv.end(), args.begin(), args.end());
        config.euid = 1000;
        config.rules = {ksim::refuse(1, EPERM)}; // its answer is not looked at
        SimRun r = run_sim(config);
        EXPECT_EQ(r.err, std::string(KORVANE_BIN) +
                             ": not run as superuser, korvane() and sync() called.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.report.status, 0);
        ASSERT_EQ(r.report.processes.size(), 1u);
        EXPECT_EQ(r.report.all(Kind::fork).size(), 0u);
        EXPECT_EQ(loop_trace(r.report.processes[0]), "k1 s");
        EXPECT_EQ(from(r.report.processes[0], Kind::geteuid).size(), 5u)
            << "geteuid, call 134, sync, write, exit";
        for (const Event *e : from(r.report.processes[0], Kind::geteuid)) {
            EXPECT_NE(e->kind, Kind::close);
        }
    }
}

TEST(Superuser, DetachesInOrderThenForksTwiceAndEnds) {
    SimRun r = run_root({});
    EXPECT_EQ(r.report.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Process &entry = r.report.processes[0];
    std::vector<const Event *> steps = from(entry, Kind::geteuid);
    ASSERT_FALSE(steps.empty());
    std::vector<std::string> seen;
    int next_fd = 0;
    for (const Event *e : steps) {
        switch (e->kind) {
        case Kind::close:
            EXPECT_EQ(e->fd, next_fd++);
            if (seen.empty() || seen.back() != "close") {
                seen.push_back("close");
            }
            break;
        case Kind::chdir:
            EXPECT_EQ(e->text, "/");
            seen.push_back("chdir");
            break;
        case Kind::sigaction:
            EXPECT_EQ(e->handler, "SIG_IGN");
            seen.push_back("ignore " + std::to_string(e->signo));
            break;
        case Kind::fork:
            EXPECT_GT(e->result.value_or(-1), 0);
            seen.push_back("fork");
            break;
        case Kind::exit:
            EXPECT_EQ(e->status, 0);
            seen.push_back("exit");
            break;
        case Kind::geteuid:
            seen.push_back("geteuid");
            break;
        default:
            break;
        }
    }
    EXPECT_EQ(next_fd, 256);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "geteuid", "close", "chdir", "ignore " + std::to_string(SIGTERM),
                        "ignore " + std::to_string(SIGINT), "ignore " + std::to_string(SIGCHLD),
                        "fork", "fork", "exit"}));
    // Nothing is written once the descriptors are closed; the children make no closes.
    EXPECT_EQ(r.report.all(Kind::write).size(), 0u);
    EXPECT_EQ(r.report.children(entry.pid).size(), 2u);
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
        ksim::Config config;
        config.daemon_result = answer;
        SimRun r = run_root({}, config);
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
    ksim::Config config;
    config.rules = {ksim::refuse(1, EIO, 3)};
    config.park_after = 6;
    SimRun r = run_root({}, config);
    const Process *u = update_process(r.report);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->ppid, r.report.processes[0].pid);
    EXPECT_EQ(loop_trace(*u), "p5 k1 p5 k1 p5 k1 p30 s p30 s p30 s p30");
    EXPECT_EQ(u->titles, (std::vector<std::string>{"update (korvane)", "update (sync)"}));
    // The title changes right after the refusal, before the first sync pause.
    std::vector<const Event *> pauses = u->of(Kind::pause);
    for (size_t i = 0; i < pauses.size(); i++) {
        EXPECT_EQ(pauses[i]->title(), i < 3 ? "update (korvane)" : "update (sync)") << i;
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

void PrintTo(const DelayCase &c, std::ostream *os) {
    *os << c.name;
}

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
    ksim::Config config;
    config.rules = GetParam().rules;
    SimRun r = run_root(GetParam().args, config);
    const Process *u = update_process(r.report);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(loop_trace(*u), GetParam().trace);
    EXPECT_EQ(r.report.status, 0);
}

INSTANTIATE_TEST_SUITE_P(UpdateProcess, Delays, testing::ValuesIn(delay_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A negative delay is handed to sleep() as an unsigned count: -1 asks for
// 4294967295 seconds. The C library on i386 (32-bit time) asks the kernel for
// that in steps of at most 2147483647 seconds, but its second step adds to the
// first one's count and overflows to -2 seconds, which the kernel refuses with
// EINVAL; sleep() then returns. So each sync comes after one pause of 2^31 - 1
// seconds (some 68 years) and one refused pause.
TEST(UpdateProcess, NegativeSyncDelayIsAVeryLongPause) {
    ksim::Config config;
    config.rules = {ksim::refuse(1, EPERM)};
    config.park_after = 5;
    SimRun r = run_root({"-s", "-1"}, config);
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
    struct Case {
        long fail;
        bool daemon, update;
    } cases[] = {{1, false, true}, {2, true, false}};
    for (const Case &c : cases) {
        ksim::Config config;
        config.fail_fork = c.fail;
        SimRun r = run_root({}, config);
        EXPECT_EQ(r.report.status, 0) << c.fail;
        EXPECT_EQ(daemon_process(r.report) != nullptr, c.daemon) << c.fail;
        EXPECT_EQ(update_process(r.report) != nullptr, c.update) << c.fail;
        EXPECT_EQ(r.report.processes.size(), 2u) << c.fail;
        EXPECT_EQ(r.out + r.err, "") << c.fail;
        std::vector<const Event *> forks = r.report.processes[0].of(Kind::fork);
        ASSERT_EQ(forks.size(), 2u) << c.fail;
        EXPECT_EQ(forks[c.fail - 1]->result, -EAGAIN) << c.fail;
        EXPECT_TRUE(forks[c.fail - 1]->injected) << c.fail;
    }
}

// SIGTERM and SIGINT are ignored by both children: they go on as before.
TEST(Signals, TermAndIntChangeNothing) {
    ksim::Config config;
    config.park_after = 5;
    config.signals = {ksim::signal_at_pause(SIGTERM, 2, "update"),
                      ksim::signal_at_pause(SIGINT, 3, "update"),
                      ksim::signal_when_held(SIGTERM, "korvane (daemon)")};
    SimRun r = run_root({}, config);
    const Process *u = update_process(r.report);
    const Process *d = daemon_process(r.report);
    ASSERT_NE(u, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(loop_trace(*u), "p5 k1 p5 k1 p5 k1 p5 k1 p5 k1 p5");
    EXPECT_EQ(u->fate, ksim::Fate::parked);
    EXPECT_EQ(u->of(Kind::signal_sent).size(), 2u);
    EXPECT_EQ(d->fate, ksim::Fate::held);
    EXPECT_EQ(d->of(Kind::signal_sent).size(), 1u);

    ksim::Config again;
    again.signals = {ksim::signal_when_held(SIGINT, "korvane (daemon)")};
    SimRun r2 = run_root({}, again);
    const Process *d2 = daemon_process(r2.report);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->fate, ksim::Fate::held);
    EXPECT_EQ(d2->of(Kind::signal_sent).size(), 1u);
}

} // namespace
