// The tests' way of running a program (tests/support/run.h): a program that cannot be set up
// is a test error that says why, and a program that leaves processes behind fails the test
// that ran it, and leaves nothing running.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "trace/proc.h"

namespace {

// What starting /bin/true as how says throws, or "" if it starts.
std::string start_error(const Spawn &how) {
    try {
        run_program("/bin/true", {"true"}, how);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// start_error, from a child process that first runs set_up (as root, to give up its rights).
std::string start_error_in_child(const std::function<void()> &set_up, const Spawn &how) {
    int p[2];
    if (pipe(p) != 0) {
        return "no pipe";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        set_up();
        std::string why = start_error(how);
        _exit(write(p[1], why.data(), why.size()) < 0 ? 1 : 0);
    }
    close(p[1]);
    std::string why = ktrace::read_all(p[0]);
    waitpid(pid, nullptr, 0);
    return why;
}

void become_nobody() {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(2);
    }
}

TEST(Harness, SetUpFailuresAreTestErrors) {
    EXPECT_EQ(start_error({.stdout_path = "/nonexistent/out"}),
              "cannot start /bin/true: open /nonexistent/out: No such file or directory");
    EXPECT_EQ(start_error({.stdout_path = "/"}), "cannot start /bin/true: open /: Is a directory");
    if (geteuid() != 0) {
        GTEST_SKIP() << "the failures of fork and of the user are made as root giving it up";
    }
    EXPECT_EQ(start_error_in_child(become_nobody, {.user = 0}),
              "cannot start /bin/true: user 0: Operation not permitted");
    auto no_more_processes = [] {
        become_nobody();
        rlimit none{0, 0};
        setrlimit(RLIMIT_NPROC, &none);
    };
    EXPECT_EQ(start_error_in_child(no_more_processes, {}),
              "cannot start /bin/true: fork: Resource temporarily unavailable");
}

// A program whose child outlives it: the test that ran it fails, naming the child, which is
// gone once the run is over; whether the program ended itself or was killed with its object.
TEST(Harness, WhatAProgramLeavesFailsTheTest) {
    const struct {
        const char *name;
        std::function<std::string()> run; // the left child's id, as the program printed it
    } cases[] = {
        {"ended by itself",
         [] {
             return run_program("/bin/sh", {"sh", "-c", "sleep 60 & echo $!"}).out;
         }},
        {"killed when its object went",
         [] {
             Started s("/bin/sh", {"sh", "-c", "sleep 60 & echo $!; exec sleep 60"});
             return s.line_after("", std::chrono::seconds(5)).value_or("none") + "\n";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestPartResultArray failures;
        std::string left;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            left = c.run();
        }
        ASSERT_FALSE(left.empty());
        left.pop_back();
        ASSERT_EQ(failures.size(), 1);
        EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
        // "Failed", the line, and the trace of this loop.
        std::string message = failures.GetTestPartResult(0).message();
        size_t line = message.find('\n') + 1;
        EXPECT_EQ(message.substr(line, message.find('\n', line) - line),
                  "/bin/sh left processes running after it ended (killed now): " + left +
                      " \"sleep 60\"");
        EXPECT_FALSE(ktrace::stat_of(std::stoi(left)).has_value()) << "still there";
        EXPECT_EQ(adopted(), std::vector<pid_t>{});
    }
}

// A test that expects what a program leaves looks at it, then has it killed.
TEST(Harness, LeftProcessesKeptWhenExpected) {
    RunResult r =
        run_program("/bin/sh", {"sh", "-c", "sleep 60 & echo $!"}, {.leaves_processes = true});
    ASSERT_FALSE(r.out.empty());
    pid_t left = std::stoi(r.out);
    EXPECT_EQ(adopted(), std::vector<pid_t>{left});
    EXPECT_EQ(reap_adopted(), std::vector<std::string>{std::to_string(left) + " \"sleep 60\""});
    EXPECT_FALSE(ktrace::stat_of(left).has_value());
}

} // namespace
