// The daemons of the shipped binary on this machine's real kernel, which
// refuses call 134: the flush daemon ends at once and the update process
// syncs. Needs root (the daemons are only started for root). The test is a
// subreaper (tests/support/run.h): what the entry leaves behind becomes its
// child, so it sees how each process ended itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"
#include "trace/proc.h"

namespace {

using namespace std::chrono_literals;

// Whatever this test's run left behind, killed and reaped whatever happens.
struct Reaper {
    ~Reaper() {
        reap_adopted();
    }
};

// A process the program left behind (it came to this test, a subreaper) showing title, or 0.
pid_t find_child(const std::string &title) {
    for (pid_t pid : adopted()) {
        if (ktrace::cmdline(pid).rfind(title + '\0', 0) == 0) {
            return pid;
        }
    }
    return 0;
}

template <typename F> bool wait_for(F done) {
    // Spelt out: cppcheck 2.10 stops on this file with a literal 10s here.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
        if (done()) {
            return true;
        }
    }
    return false;
}

// The status of a program that could not be put on one processor under SCHED_FIFO.
constexpr int unschedulable = 125;

// Puts the program on the processor it is on, under SCHED_FIFO. After a fork the
// parent then keeps the processor until it blocks or ends, so the entry ends, and
// hands its children to this subreaper, before the flush daemon makes its call.
// Were the entry still there when the daemon ends, the daemon would be reaped
// unseen, for the entry ignores SIGCHLD.
void one_processor_parent_first() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_param fifo{};
    fifo.sched_priority = 1;
    if (sched_setaffinity(0, sizeof one, &one) != 0 ||
        sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) {
        dprintf(2, "cannot run on one processor under SCHED_FIFO: %s\n", strerror(errno));
        _exit(unschedulable);
    }
}

TEST(RealKernel, RootRunLeavesASyncingUpdateProcess) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the daemons are only started for root; run the tests as root";
    }
    Reaper reaper;
    RunResult entry =
        run_program(KORVANE_BIN, {"korvane", "-f", "0", "-s", "1"},
                    {.before_exec = one_processor_parent_first, .leaves_processes = true});
    if (entry.status == unschedulable) {
        GTEST_SKIP() << entry.err;
    }
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.out + entry.err, "");

    pid_t update = 0;
    ASSERT_TRUE(wait_for([&] { return (update = find_child("update (sync)")) != 0; }));

    std::optional<ktrace::Stat> f = ktrace::stat_of(update);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->session, update) << "a session leader";
    EXPECT_EQ(f->tty, 0) << "no controlling terminal";
    EXPECT_EQ(ktrace::link_of(update, "cwd"), "/");
    EXPECT_EQ(ktrace::descriptors(update), std::vector<int>{}) << "descriptors are open";

    // The flush daemon: the kernel refused its call, and it ended with status 1.
    siginfo_t info{};
    ASSERT_TRUE(wait_for([&] {
        info = {};
        return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    })) << "the flush daemon did not end";
    pid_t daemon = info.si_pid;
    EXPECT_NE(daemon, update);
    EXPECT_EQ(info.si_code, CLD_EXITED);
    EXPECT_EQ(info.si_status, 1);
    std::optional<ktrace::Stat> d = ktrace::stat_of(daemon); // still there, as a zombie
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->state, 'Z');
    EXPECT_EQ(d->ppid, getpid()) << "adopted by this subreaper";
    EXPECT_EQ(d->session, daemon) << "a session leader";
    EXPECT_LE(d->start_time, f->start_time) << "forked before the update process";
    EXPECT_EQ(waitpid(daemon, nullptr, 0), daemon);

    for (int sig : {SIGTERM, SIGINT}) {
        ASSERT_EQ(kill(update, sig), 0);
    }
    // Two sync periods later it is still there, not a zombie.
    std::this_thread::sleep_for(2500ms);
    f = ktrace::stat_of(update);
    ASSERT_TRUE(f.has_value()) << "the update process did not survive SIGTERM and SIGINT";
    EXPECT_NE(f->state, 'Z');
}

} // namespace
