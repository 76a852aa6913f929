// The daemons of the shipped binary on this machine's real kernel, which
// refuses call 134: the flush daemon ends at once and the update process
// syncs. Needs root (the daemons are only started for root) and strace, which
// passes every call through to the kernel and shows how each process ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> stat_fields(pid_t pid);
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

// The fields of /proc/PID/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t close = s.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream in(s.substr(close + 2));
    for (std::string f; in >> f;) {
        fields.push_back(f);
    }
    return fields; // [0] state, [1] ppid, [2] pgrp, [3] session, [4] tty_nr
}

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

TEST(RealKernel, RootRunLeavesASyncingUpdateProcess) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the daemons are only started for root; run the tests as root";
    }
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "needs /usr/bin/strace (apt-get install strace)";
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Reaper reaper;
    std::string log = testing::TempDir() + "korvane-real-" + std::to_string(getpid()) + ".log";
    pid_t tracer = fork();
    if (tracer == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        execl("/usr/bin/strace", "strace", "-f", "-q", "-e", "trace=clone", "-o", log.c_str(),
              KORVANE_BIN, "-f", "0", "-s", "1", (char *)nullptr);
        _exit(127);
    }

    pid_t update = 0;
    ASSERT_TRUE(wait_for([&] { return (update = find_child("update (sync)")) != 0; }))
        << read_file(log);

    std::vector<std::string> f = stat_fields(update);
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(std::stoi(f[3]), update) << "a session leader";
    EXPECT_EQ(std::stoi(f[4]), 0) << "no controlling terminal";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(update) + "/cwd"), "/");
    for (int fd = 0; fd <= 2; fd++) {
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(update) + "/fd/" + std::to_string(fd)))
            << "descriptor " << fd << " is open";
    }

    for (int sig : {SIGTERM, SIGINT}) {
        ASSERT_EQ(kill(update, sig), 0);
    }
    // Two sync periods later it is still there, not a zombie.
    std::this_thread::sleep_for(2500ms);
    f = stat_fields(update);
    ASSERT_FALSE(f.empty()) << "the update process did not survive SIGTERM and SIGINT";
    EXPECT_NE(f[0], "Z");

    // The entry forked the flush daemon first; the kernel refused its call and
    // it ended with status 1.
    kill(update, SIGKILL);
    waitpid(tracer, nullptr, 0); // strace has written its whole log once it has ended
    std::string trace = read_file(log);
    std::smatch m;
    // A clone cut in two by another process's line ends in "<... clone resumed>".
    std::regex fork_line(R"((\d+) +(clone\(|<\.\.\. clone resumed>).*\) = (\d+))");
    ASSERT_TRUE(std::regex_search(trace, m, fork_line)) << trace;
    std::string daemon = m[3];
    auto ended = [&](const std::string &pid, const std::string &how) {
        return std::regex_search(trace,
                                 std::regex("(^|\n)" + pid + " +\\+\\+\\+ " + how + " \\+\\+\\+"));
    };
    EXPECT_TRUE(ended(daemon, "exited with 1")) << trace;
    std::string entry = m[1];
    EXPECT_TRUE(ended(entry, "exited with 0")) << trace;
    fs::remove(log);
}

} // namespace
