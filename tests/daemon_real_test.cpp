// The daemons of the shipped binary on this machine's real kernel, which
// refuses call 134: the flush daemon ends at once and the update process
// syncs. Needs root (the daemons are only started for root). The test is a
// subreaper: what the entry leaves behind becomes its child, so it sees how
// each process ended itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<pid_t> children();

// Every process this test started, killed and reaped whatever happens. The
// test is a subreaper, so whatever the program left behind is its child too.
struct Reaper {
    ~Reaper() {
        for (std::vector<pid_t> left = children(); !left.empty(); left = children()) {
            for (pid_t p : left) {
                kill(p, SIGKILL);
            }
            while (waitpid(-1, nullptr, 0) > 0) {
            }
        }
    }
};

// The children of this process, zombies included.
std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::vector<std::string> f = stat_fields(std::stoi(name));
        if (f.size() > 1 && std::stoi(f[1]) == getpid()) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

// A child of this process (which is a subreaper) showing title, or 0.
pid_t find_child(const std::string &title) {
    for (pid_t pid : children()) {
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").rfind(title + '\0', 0) == 0) {
            return pid;
        }
    }
    return 0;
}

template <typename F> bool wait_for(F done) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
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

// Field 22 of /proc/PID/stat: when the process started, in clock ticks.
long long start_time(const std::vector<std::string> &fields) {
    return fields.size() > 19 ? std::stoll(fields[19]) : -1;
}

TEST(RealKernel, RootRunLeavesASyncingUpdateProcess) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the daemons are only started for root; run the tests as root";
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Reaper reaper;
    RunResult entry = run_program(KORVANE_BIN, {"korvane", "-f", "0", "-s", "1"},
                                  {.before_exec = one_processor_parent_first});
    if (entry.status == unschedulable) {
        GTEST_SKIP() << entry.err;
    }
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.out + entry.err, "");

    pid_t update = 0;
    ASSERT_TRUE(wait_for([&] { return (update = find_child("update (sync)")) != 0; }));

    std::vector<std::string> f = stat_fields(update);
    ASSERT_GE(f.size(), 20u);
    EXPECT_EQ(std::stoi(f[3]), update) << "a session leader";
    EXPECT_EQ(std::stoi(f[4]), 0) << "no controlling terminal";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(update) + "/cwd"), "/");
    for (int fd = 0; fd <= 2; fd++) {
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(update) + "/fd/" + std::to_string(fd)))
            << "descriptor " << fd << " is open";
    }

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
    std::vector<std::string> d = stat_fields(daemon); // still there, as a zombie
    ASSERT_GE(d.size(), 20u);
    EXPECT_EQ(d[0], "Z");
    EXPECT_EQ(std::stoi(d[1]), getpid()) << "adopted by this subreaper";
    EXPECT_EQ(std::stoi(d[3]), daemon) << "a session leader";
    EXPECT_LE(start_time(d), start_time(f)) << "forked before the update process";
    EXPECT_EQ(waitpid(daemon, nullptr, 0), daemon);

    for (int sig : {SIGTERM, SIGINT}) {
        ASSERT_EQ(kill(update, sig), 0);
    }
    // Two sync periods later it is still there, not a zombie.
    std::this_thread::sleep_for(2500ms);
    f = stat_fields(update);
    ASSERT_FALSE(f.empty()) << "the update process did not survive SIGTERM and SIGINT";
    EXPECT_NE(f[0], "Z");
}

} // namespace
