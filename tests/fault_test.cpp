// What the shipped binary does when things go wrong around it: every kernel
// call refused or answered oddly, pauses cut short, signals sent to the
// daemons, and an output that cannot be written. Failing forks are in the
// daemons' own tests.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/cases.h"
#include "tests/support/simrun.h"
#include "tests/support/texts.h"

namespace {

using ktest::PrintTo;

using ksim::Fate;
using ksim::Kind;
using ksim::Process;

// The odd answers a kernel can give: refusals with several errors, a bad
// address, and a positive result.
struct Answer {
    const char *name;
    int32_t result;    // negative: -errno
    std::string shown; // "result errno" as the messages print them
};

const Answer answers[] = {
    {"EPERM", -EPERM, "-1 1"},    {"EINVAL", -EINVAL, "-1 22"}, {"ENOSYS", -ENOSYS, "-1 38"},
    {"EFAULT", -EFAULT, "-1 14"}, {"EBUSY", -EBUSY, "-1 16"},   {"positive", 3, "3 0"},
};

class OddAnswers : public testing::TestWithParam<Answer> {};

// A positive answer leaves errno as it was: 0 here.
TEST_P(OddAnswers, EveryCallerTreatsThemAsFailure) {
    const Answer &a = GetParam();
    ksim::Rule all = ksim::answer_range(0, 19, a.result);

    ksim::Config list = korvane_config({"-d"});
    list.rules = {all};
    SimRun l = run_sim(list);
    EXPECT_EQ(l.out, version_line + listing_line(0, 0));
    EXPECT_EQ(l.err, "tessimar:(0) korvane(00000002,&d)=" + a.shown + "\n");
    EXPECT_EQ(l.report.status, 0);

    ksim::Config set = korvane_config({"-d", "-5", "-7", "-d"});
    set.rules = {ksim::answer(13, a.result)};
    SimRun s = run_sim(set);

    EXPECT_EQ(s.err, "tessimar: korvane(13,-7)=" + a.shown + "\n");
    EXPECT_EQ(s.report.status, 1);
    EXPECT_EQ(s.report.tunables, ksim::default_tunables);

    // The ordinary user's flush: its answer is not looked at.
    ksim::Config once = korvane_config({}, ordinary_user);
    once.rules = {all};
    SimRun o = run_sim(once);
    EXPECT_EQ(o.report.status, 0);
    EXPECT_EQ(loop_trace(o.report.processes[0]), "k1 s");

    // The daemons: the flush daemon ends with 1, the update process syncs.
    ksim::Config daemons = korvane_config({});
    daemons.rules = {all};
    daemons.daemon_result = a.result;
    SimRun d = run_sim(daemons);
    EXPECT_EQ(d.report.status, 0);
    const Process *daemon = d.report.find("korvane (daemon)");
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(daemon->fate, Fate::exited);
    EXPECT_EQ(daemon->status, 1);
    const Process *update = d.report.find("update (sync)");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(loop_trace(*update), "p5 k1 p30 s p30 s p30");
}

INSTANTIATE_TEST_SUITE_P(Kernel, OddAnswers, testing::ValuesIn(answers), ktest::case_name);

// A real bad address: the simulated kernel answers EFAULT as a kernel would;
// the program never passes one, so every read lands.
TEST(Kernel, ReadsAlwaysPassAWritableAddress) {
    SimRun r = run_sim(korvane_config({"-d"}));
    for (const ksim::Event *e : r.report.all(Kind::korvane)) {
        SCOPED_TRACE(ksim::describe(*e));
        EXPECT_EQ(e->result, 0);
    }
}

// A pause cut short is not resumed: the loop simply goes on.
TEST(Pauses, CutShortBySignalAreNotResumed) {
    ksim::Config config = korvane_config({"-f", "4", "-s", "9"});
    config.interrupt_pauses = true;
    config.rules = {ksim::refuse(1, EPERM, 3)};
    config.park_after = 5;
    SimRun r = run_sim(config);
    const Process *u = titled(r.report, "update (korvane)");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(loop_trace(*u), "p4 k1 p4 k1 p4 k1 p9 s p9 s p9");
    for (const ksim::Event *e : u->of(Kind::pause)) {
        SCOPED_TRACE(ksim::describe(*e));
        EXPECT_EQ(e->result.value_or(-EINTR), -EINTR);
    }
}

struct SignalCase {
    const char *name;
    int signo;
    Fate daemon_fate, update_fate; // what each process comes to when sent signo
};

// SIGTERM, SIGINT and SIGCHLD are ignored; SIGHUP is left at its default and
// ends the process, as for any program.
const SignalCase signal_cases[] = {
    {"SIGTERM", SIGTERM, Fate::held, Fate::parked},
    {"SIGINT", SIGINT, Fate::held, Fate::parked},
    {"SIGCHLD", SIGCHLD, Fate::held, Fate::parked},
    {"SIGHUP", SIGHUP, Fate::killed, Fate::killed},
};

class DaemonSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(DaemonSignals, SentToEachDaemon) {
    const SignalCase &c = GetParam();
    ksim::Config config = korvane_config({});
    config.signals = {ksim::signal_when_held(c.signo, "korvane (daemon)"),
                      ksim::signal_at_pause(c.signo, 2, "update")};
    SimRun r = run_sim(config);
    const Process *d = r.report.find("korvane (daemon)");
    const Process *u = titled(r.report, "update (korvane)");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(d->fate, c.daemon_fate) << ksim::fate_name(d->fate);
    EXPECT_EQ(u->fate, c.update_fate) << ksim::fate_name(u->fate);
    if (c.update_fate == Fate::killed) {
        EXPECT_EQ(u->status, c.signo);
        EXPECT_EQ(d->status, c.signo);
    } else {
        EXPECT_EQ(loop_trace(*u), "p5 k1 p5 k1 p5 k1 p5");
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonSignals, testing::ValuesIn(signal_cases), ktest::case_name);

// A full listing that cannot be written ends with status 1 and the reason.
TEST(Output, UnwritableListing) {
    const struct Case {
        const char *name;
        std::vector<std::string> argv;
        const char *stdout_path;
        std::string message;
    } cases[] = {
        {"full", {korvane_bin, "-d"}, "/dev/full", "No space left on device"},
        {"closed",
         {"/bin/sh", "-c", "exec \"$0\" -d >&-", korvane_bin},
         nullptr,
         "Bad file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = c.stdout_path ? open(c.stdout_path, O_WRONLY) : -1;
        ksim::Config config = korvane_config({});
        config.argv = c.argv;
        config.stdout_fd = fd;
        SimRun r = run_sim(config); // replaces a standard output of -1 with a memory file
        if (fd >= 0) {
            close(fd);
        }
        EXPECT_EQ(r.err, korvane_bin + ": write error: " + c.message + "\n");
        EXPECT_EQ(r.report.status, 1);
    }
}

} // namespace
