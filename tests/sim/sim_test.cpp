// The simulator driving a real i386 probe: the kernel it plays, the answers it scripts,
// what it records, and that no process outlives a run.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cases.h"
#include "tests/support/json.h"
#include "tests/support/run.h"
#include "tests/support/simrun.h"
#include "trace/proc.h"

namespace {

using ktest::PrintTo;

using ksim::Config;
using ksim::Event;
using ksim::Fate;
using ksim::Kind;
using ksim::Report;
using namespace std::chrono_literals;
using Tweak = std::function<void(Config &)>;

const std::string probe = KSIM_PROBE;
const std::string tool = KSIM_TOOL;

bool alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Every process the run saw must be gone, reaped too, once it is over.
void expect_all_gone(const Report &r) {
    for (const ksim::Process &p : r.processes) {
        EXPECT_FALSE(alive(p.pid)) << "pid " << p.pid << " survived the run";
    }
}

// Runs argv under the simulator as the superuser, with a short deadline, its output captured.
SimRun run_argv(std::vector<std::string> argv, const Tweak &tweak = nullptr) {
    Config c;
    c.argv = std::move(argv);
    c.deadline = std::chrono::seconds(5); // spelt out: cppcheck 2.10 stops on 5s here
    c.euid = superuser;
    if (tweak) {
        tweak(c);
    }
    SimRun run = run_sim(c);
    expect_all_gone(run.report);
    return run;
}

// Runs the probe with actions.
SimRun run_probe(const std::vector<std::string> &actions, const Tweak &tweak = nullptr) {
    std::vector<std::string> argv{probe};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return run_argv(argv, tweak);
}

// The kernel played by default, and every scripted answer to call 134.
struct KernelCase {
    const char *name;
    std::vector<std::string> actions;
    Tweak tweak;
    std::string out;
};

// The daemon, out of its call in a SIGUSR1 handler that catcher sets, vforks, and the child
// claims the place: the kernel's answer to that claim, as the probe prints it, then the daemon's
// SIGUSR2, and its end.
KernelCase vfork_claim(const char *name, const char *catcher) {
    return {name,
            {"catch", "12", catcher, "10", "daemon-child", "kill-child", "0", "10", "sleep", "1",
             "kill-child", "0", "9", "wait-child"},
            [](Config &c) { c.instant_pauses = false; },
            "caught 10\n"
            "vfork claim: -16\n"
            "caught 12\n"
            "sleep 1: 0\n"
            "child: killed 9\n"};
}

class Kernel : public testing::TestWithParam<KernelCase> {};

TEST_P(Kernel, Answers) {
    const KernelCase &c = GetParam();
    SimRun run = run_probe(c.actions, c.tweak);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.report.status, 0);
    EXPECT_FALSE(run.report.deadline_passed);
}

Tweak rules(std::vector<ksim::Rule> r) {
    return [r = std::move(r)](Config &c) { c.rules = r; };
}

Tweak ordinary(bool any_caller) {
    return [any_caller](Config &c) {
        c.euid = ordinary_user;
        c.any_caller = any_caller;
    };
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sim, Kernel,
    testing::Values(
        KernelCase{"default_tunables",
                   {"read", "0", "read", "1", "read", "2", "read", "3", "read", "4", "read", "5",
                    "read", "6", "read", "7", "read", "8"},
                   nullptr,
                   "read 0: 0 25\n"
                   "read 1: 0 500\n"
                   "read 2: 0 64\n"
                   "read 3: 0 256\n"
                   "read 4: 0 15\n"
                   "read 5: 0 3000\n"
                   "read 6: 0 500\n"
                   "read 7: 0 1884\n"
                   "read 8: 0 2\n"},
        KernelCase{"write_then_read",
                   {"read", "3", "write", "3", "60", "read", "3", "write", "8", "-2147483648",
                    "read", "8"},
                   nullptr,
                   "read 3: 0 256\n"
                   "write 3 60: 0\n"
                   "read 3: 0 60\n"
                   "write 8 -2147483648: 0\n"
                   "read 8: 0 -2147483648\n"},
        KernelCase{"chosen_start_values",
                   {"read", "0", "read", "8"},
                   [](Config &c) {
                       c.tunables[0] = -7;
                       c.tunables[8] = 99;
                   },
                   "read 0: 0 -7\n"
                   "read 8: 0 99\n"},
        KernelCase{"bad_address_faults",
                   {"badread", "0", "badread", "8", "read", "8"},
                   nullptr,
                   "badread 0: -14\n"
                   "badread 8: -14\n"
                   "read 8: 0 2\n"},
        // One store, as the kernel makes it: a value that does not fit before the page that
        // cannot be written is not written at all.
        KernelCase{"read_at_a_page_end_all_or_nothing",
                   {"edgeread", "0", "1", "edgeread", "0", "3", "edgeread", "8", "4",
                    "edgeread", "0", "0"},
                   nullptr,
                   "edgeread 0 1: -14 aaaaaaaaaaaaaaaa\n"
                   "edgeread 0 3: -14 aaaaaaaaaaaaaaaa\n"
                   "edgeread 8 4: 0 aaaaaaaa02000000\n"
                   "edgeread 0 0: -14 aaaaaaaaaaaaaaaa\n"},
        // Nor is one that runs into an unmapped gap, though a writable page lies beyond it; the
        // first byte past a mapping's end is not in it.
        KernelCase{"read_into_a_gap_all_or_nothing",
                   {"gapread", "0", "1", "gapread", "0", "3", "gapread", "8", "4", "gapread", "8",
                    "0"},
                   nullptr,
                   "gapread 0 1: -14 aaaaaaaaaaaaaaaa\n"
                   "gapread 0 3: -14 aaaaaaaaaaaaaaaa\n"
                   "gapread 8 4: 0 aaaaaaaa02000000\n"
                   "gapread 8 0: -14 aaaaaaaaaaaaaaaa\n"},
        // An address at one mapping's end is the next one's first: a value that begins there,
        // in a writable page right after one that cannot be written, is written; one that
        // begins a byte earlier is not.
        KernelCase{"read_at_a_page_start_after_a_read_only_one",
                   {"startread", "8", "4", "startread", "0", "5", "startread", "8", "8"},
                   nullptr,
                   "startread 8 4: 0 02000000aaaaaaaa\n"
                   "startread 0 5: -14 aaaaaaaaaaaaaaaa\n"
                   "startread 8 8: -14 aaaaaaaaaaaaaaaa\n"},
        KernelCase{"unknown_codes_invalid",
                   {"call", "-1", "0", "call", "20", "0", "call", "21", "5", "call", "2147483647",
                    "0", "call", "-2147483648", "0"},
                   nullptr,
                   "call -1 0: -22\n"
                   "call 20 0: -22\n"
                   "call 21 5: -22\n"
                   "call 2147483647 0: -22\n"
                   "call -2147483648 0: -22\n"},
        KernelCase{"flush", {"flush", "flush"}, nullptr, "flush: 0\nflush: 0\n"},
        KernelCase{"ordinary_user_refused_every_code",
                   {"read", "0", "write", "3", "60", "flush", "call", "20", "0", "daemon"},
                   ordinary(false),
                   "read 0: -1 -12345\n"
                   "write 3 60: -1\n"
                   "flush: -1\n"
                   "call 20 0: -1\n"
                   "daemon: -1\n"},
        // Rights are CAP_SYS_ADMIN, whatever the id says.
        KernelCase{"faked_root_without_sys_admin_refused",
                   {"euid", "write", "3", "60", "read", "3", "daemon"},
                   [](Config &c) { c.sys_admin = false; },
                   "euid: 0\n"
                   "write 3 60: -1\n"
                   "read 3: -1 -12345\n"
                   "daemon: -1\n"},
        KernelCase{"faked_user_with_sys_admin_answered",
                   {"euid", "write", "3", "60", "read", "3", "flush"},
                   [](Config &c) {
                       c.euid = ordinary_user;
                       c.sys_admin = true;
                   },
                   "euid: 1000\n"
                   "write 3 60: 0\n"
                   "read 3: 0 60\n"
                   "flush: 0\n"},
        KernelCase{"any_caller_answers_an_ordinary_user",
                   {"write", "3", "60", "read", "3", "flush", "call", "20", "0"},
                   ordinary(true),
                   "write 3 60: 0\n"
                   "read 3: 0 60\n"
                   "flush: 0\n"
                   "call 20 0: -22\n"},
        KernelCase{"second_daemon_while_one_lives_busy",
                   {"daemon-child", "daemon"},
                   nullptr,
                   "daemon: -16\n"},
        // Running its handler, the daemon has given its place up: another takes it, and the
        // daemon's call, started again once the handler returns, is refused.
        KernelCase{"place_given_up_while_the_daemon_runs_its_handler",
                   {"catch-waiting", "10", "catch", "12", "daemon-child", "kill-child", "0", "10",
                    "daemon-child", "kill-child", "0", "12", "wait-child"},
                   nullptr,
                   "waiting 10\n"
                   "caught 12\n"
                   "caught 10\n"
                   "first daemon: -16\n"
                   "child: exited 0\n"},
        // In its handler the daemon vforks, and the child, sending its parent SIGUSR2 first,
        // claims the place: the parent, held in vfork, has that signal still to take, not
        // blocked, so it keeps its place, whether the signal waits for its process or for its
        // thread alone.
        vfork_claim("place_kept_with_a_process_signal_still_to_take", "catch-vfork-claim"),
        vfork_claim("place_kept_with_a_thread_signal_still_to_take", "catch-vfork-claim-thread"),
        KernelCase{"daemon_place_free_once_it_ended",
                   {"detach", "daemon-child", "wait-child", "daemon"},
                   [](Config &c) { c.signals = {ksim::signal_when_held(SIGTERM, "first")}; },
                   "child: killed 15\n"},
        KernelCase{"code_0_allowed_to_return",
                   {"daemon", "daemon"},
                   [](Config &c) { c.daemon_result = 0; },
                   "daemon: 0\ndaemon: 0\n"},
        KernelCase{"code_0_returns_chosen_result",
                   {"daemon"},
                   [](Config &c) { c.daemon_result = -3; },
                   "daemon: -3\n"},
        KernelCase{"refuse_code_from_second_call",
                   {"flush", "flush", "flush", "read", "0"},
                   rules({ksim::refuse(1, EPERM, 2)}),
                   "flush: 0\n"
                   "flush: -1\n"
                   "flush: -1\n"
                   "read 0: 0 25\n"},
        KernelCase{"refuse_range_with_errno",
                   {"read", "0", "write", "8", "7", "flush", "read", "8"},
                   rules({ksim::refuse_range(2, 19, EIO)}),
                   "read 0: -5 -12345\n"
                   "write 8 7: -5\n"
                   "flush: 0\n"
                   "read 8: -5 -12345\n"},
        KernelCase{"refuse_all_from_third_call",
                   {"flush", "read", "2", "call", "99", "0", "daemon"},
                   rules({ksim::refuse_all(ENOSYS, 3)}),
                   "flush: 0\n"
                   "read 2: 0 64\n"
                   "call 99 0: -38\n"
                   "daemon: -38\n"},
        KernelCase{"answer_positive",
                   {"flush", "write", "0", "1"},
                   rules({ksim::answer(1, 7), ksim::answer(3, 1)}),
                   "flush: 7\n"
                   "write 0 1: 1\n"},
        KernelCase{"answer_range_from_second_call",
                   {"read", "0", "read", "1", "write", "1", "9", "read", "1"},
                   rules({ksim::answer_range(2, 19, 3, 2)}),
                   "read 0: 0 25\n"
                   "read 1: 3 -12345\n"
                   "write 1 9: 3\n"
                   "read 1: 3 -12345\n"},
        KernelCase{"first_rule_in_force_decides",
                   {"flush", "flush", "flush"},
                   rules({ksim::refuse(1, EACCES, 3), ksim::answer(1, 9)}),
                   "flush: 9\nflush: 9\nflush: -13\n"},
        KernelCase{"rule_counts_only_its_codes",
                   {"read", "0", "flush", "read", "0", "flush"},
                   rules({ksim::refuse(1, EBUSY, 2)}),
                   "read 0: 0 25\n"
                   "flush: 0\n"
                   "read 0: 0 25\n"
                   "flush: -16\n"},
        KernelCase{"rule_answers_code_0", {"daemon"}, rules({ksim::answer(0, 4)}), "daemon: 4\n"}),
    ktest::case_name);
// clang-format on

// What the scripted calls left behind: the tunables, the flush count, which answers were scripted.
TEST(SimKernel, StateAndScriptedAnswersAreRecorded) {
    SimRun run = run_probe({"write", "3", "60", "flush", "flush", "read", "3"},
                           rules({ksim::refuse(1, EPERM, 2)}));
    EXPECT_EQ(run.report.tunables[3], 60);
    EXPECT_EQ(run.report.tunables[0], 25);
    EXPECT_EQ(run.report.flushes, 1);
    const ksim::Process &p = run.report.processes.at(0);
    std::vector<const Event *> calls = p.of(Kind::korvane);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]->code, 9);
    EXPECT_EQ(calls[0]->data, 60u);
    EXPECT_EQ(calls[0]->result, 0);
    EXPECT_FALSE(calls[0]->injected);
    EXPECT_EQ(calls[1]->result, 0);
    EXPECT_FALSE(calls[1]->injected);
    EXPECT_EQ(calls[2]->result, -EPERM);
    EXPECT_TRUE(calls[2]->injected);
    EXPECT_EQ(calls[3]->code, 8);
}

// Code 0 keeps its caller inside the call, and the run still ends once the program has.
TEST(SimKernel, CodeZeroHoldsTheCaller) {
    SimRun run = run_probe({"detach", "daemon", "print", "after"});
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 2u);
    EXPECT_EQ(run.report.processes[0].fate, Fate::exited);
    const ksim::Process &daemon = run.report.processes[1];
    EXPECT_EQ(daemon.ppid, run.report.processes[0].pid);
    EXPECT_EQ(daemon.fate, Fate::held);
    EXPECT_EQ(described(daemon.of(Kind::korvane)), std::vector<std::string>{"korvane 0 0 held"});
}

// A second flush daemon is refused while the first lives: the first is held, the second is
// not, and the record says which.
TEST(SimKernel, OneFlushDaemonAtATime) {
    SimRun run = run_probe({"daemon-child", "daemon"});
    ASSERT_EQ(run.report.processes.size(), 2u);
    const ksim::Process &second = run.report.processes[0], &first = run.report.processes[1];
    EXPECT_EQ(described(first.of(Kind::korvane)), std::vector<std::string>{"korvane 0 0 held"});
    EXPECT_EQ(first.fate, Fate::held);
    EXPECT_EQ(described(second.of(Kind::korvane)), std::vector<std::string>{"korvane 0 0 = -16"});
    EXPECT_EQ(second.fate, Fate::exited);
}

// The Kth fork of the run fails with EAGAIN, whichever process and arch makes it.
struct ForkCase {
    const char *name;
    std::vector<std::string> argv;
    long fail;
    std::string out;
    long forks;
};

class Forks : public testing::TestWithParam<ForkCase> {};

TEST_P(Forks, KthForkFails) {
    const ForkCase &c = GetParam();
    SimRun run = run_argv(c.argv, [&](Config &cfg) { cfg.fail_fork = c.fail; });
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.report.forks, c.forks);
    std::vector<const Event *> forks = run.report.all(Kind::fork);
    ASSERT_EQ(static_cast<long>(forks.size()), c.forks);
    for (long i = 0; i < c.forks; i++) {
        SCOPED_TRACE("fork " + std::to_string(i + 1));
        EXPECT_EQ(forks[i]->injected, i + 1 == c.fail);
        if (i + 1 == c.fail) {
            EXPECT_EQ(forks[i]->result, -EAGAIN);
        } else {
            EXPECT_GT(forks[i]->result.value_or(0), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Forks,
    testing::Values(ForkCase{"second_of_three",
                             {probe, "fork", "fork", "fork"},
                             2,
                             "fork: ok\nfork: -11\nfork: ok\n",
                             3},
                    ForkCase{"none", {probe, "fork", "fork"}, 0, "fork: ok\nfork: ok\n", 2},
                    ForkCase{"counted_with_the_wrappers_fork",
                             {"sh", "-c", "/bin/true; exec " + probe + " fork fork"},
                             2,
                             "fork: -11\nfork: ok\n",
                             3}),
    ktest::case_name);

// Whether this process holds CAP_SYS_ADMIN among its effective capabilities, as capget says.
bool test_holds_sys_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return syscall(SYS_capget, &header, data) == 0 && (data[0].effective >> CAP_SYS_ADMIN & 1);
}

// geteuid32 answers the chosen id, or the real one when none is chosen; call 134 gets the
// rights that the kernel gives that id, or, with no id chosen, this process's own.
TEST(SimKernel, EffectiveUserId) {
    const struct {
        std::optional<uint32_t> euid;
        unsigned expected;
        bool answered;
    } cases[] = {
        {std::nullopt, geteuid(), test_holds_sys_admin()}, {0, 0, true}, {1000, 1000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("euid " + std::to_string(c.expected) + (c.euid ? " (fake)" : " (real)"));
        SimRun run = run_probe({"euid", "flush"}, [&](Config &cfg) { cfg.euid = c.euid; });
        EXPECT_EQ(run.out, "euid: " + std::to_string(c.expected) +
                               "\nflush: " + (c.answered ? "0" : "-1") + "\n");
        const Event *e = run.report.processes.at(0).first(Kind::geteuid);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->result, c.expected);
        EXPECT_EQ(e->injected, c.euid.has_value());
    }
}

// Unfaked, the rights are the caller's own effective CAP_SYS_ADMIN: a root process that gave it
// up is refused, an ordinary one that holds it is answered. Only root can make both.
TEST(SimKernel, RightsAreTheCallersOwnCapability) {
    if (geteuid() != 0 || !test_holds_sys_admin()) {
        GTEST_SKIP() << "needs root with CAP_SYS_ADMIN";
    }
    const struct {
        std::vector<std::string> actions;
        std::string out;
    } cases[] = {
        {{"euid", "flush", "read", "0"}, "euid: 0\nflush: 0\nread 0: 0 25\n"},
        {{"without-admin", "euid", "flush", "read", "0"},
         "sys_admin 0: 0\neuid: 0\nflush: -1\nread 0: -1 -12345\n"},
        {{"user-with-admin", "euid", "flush", "read", "0"},
         "setresuid: 0\nsys_admin 1: 0\neuid: 1000\nflush: 0\nread 0: 0 25\n"},
        // A handler that gives CAP_SYS_ADMIN up: the daemon's call, started again, is refused.
        {{"catch-drop", "10", "daemon-child", "kill-child", "0", "10", "wait-child"},
         "caught 10\nfirst daemon: -1\nchild: exited 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.actions[0]);
        SimRun run = run_probe(c.actions, [](Config &cfg) { cfg.euid.reset(); });
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.report.flushes, c.out.find("flush: 0") != std::string::npos ? 1 : 0);
    }
}

// The daemon's call, started again and refused (its place taken, or its rights gone), returns as
// a call of its own in the record and the timeline.
TEST(SimKernel, RefusedRestartRecorded) {
    struct {
        const char *name;
        std::vector<std::string> actions;
        bool own_rights; // unfaked: the rights are the process's own (root only)
        std::string answer;
    } const cases[] = {
        {"place taken",
         {"catch-waiting", "10", "catch", "12", "daemon-child", "kill-child", "0", "10",
          "daemon-child", "kill-child", "0", "12", "wait-child"},
         false,
         "korvane 0 0 = -16"},
        {"rights gone",
         {"catch-drop", "10", "daemon-child", "kill-child", "0", "10", "wait-child"},
         true,
         "korvane 0 0 = -1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.own_rights && (geteuid() != 0 || !test_holds_sys_admin())) {
            continue; // only root can give CAP_SYS_ADMIN up
        }
        SimRun run = run_probe(c.actions, [&](Config &cfg) {
            if (c.own_rights) {
                cfg.euid.reset();
            }
        });
        const ksim::Process *first = run.report.find("first daemon");
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(described(first->of(Kind::korvane)),
                  (std::vector<std::string>{"korvane 0 0 held", c.answer}));
        std::string timeline = ksim::timeline(run.report);
        // Back from the handler, the call returns.
        EXPECT_NE(timeline.find("  sigreturn sigreturn\n  " + c.answer + "\n"), std::string::npos)
            << timeline;
    }
}

// Pauses return at once with the time asked for recorded; EINTR answers write it back as left.
struct PauseCase {
    const char *name;
    std::vector<std::string> actions;
    bool interrupt;
    std::string out;
    std::vector<std::string> pauses; // as recorded
};

class Pauses : public testing::TestWithParam<PauseCase> {};

TEST_P(Pauses, AnsweredAtOnce) {
    const PauseCase &c = GetParam();
    // A real pause of these lengths would outlast the deadline.
    SimRun run = run_probe(c.actions, [&](Config &cfg) {
        cfg.interrupt_pauses = c.interrupt;
        cfg.deadline = 3s;
    });
    EXPECT_EQ(run.out, c.out);
    EXPECT_FALSE(run.report.deadline_passed);
    EXPECT_EQ(described(run.report.processes.at(0).of(Kind::pause)), c.pauses);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Pauses,
    testing::Values(
        PauseCase{
            "sleep", {"sleep", "5"}, false, "sleep 5: 0\n", {"pause clock_nanosleep 5 0 = 0"}},
        // The C library splits it, and its second part is a time the kernel refuses.
        PauseCase{"sleep_beyond_31_bits",
                  {"sleep", "4294967295"},
                  false,
                  "sleep 4294967295: 2147483648\n",
                  {"pause clock_nanosleep 2147483647 0 = 0", "pause clock_nanosleep -2 0 = -22"}},
        PauseCase{"nanosleep",
                  {"nanosleep", "7", "500"},
                  false,
                  "nanosleep 7 500: 0 -1 -1\n",
                  {"pause nanosleep 7 500 = 0"}},
        PauseCase{"clock_nanosleep",
                  {"clock", "3", "999999999"},
                  false,
                  "clock 3 999999999: 0 -1 -1\n",
                  {"pause clock_nanosleep 3 999999999 = 0"}},
        PauseCase{"clock_nanosleep_time64",
                  {"clock64", "4", "9"},
                  false,
                  "clock64 4 9: 0 -1 -1\n",
                  {"pause clock_nanosleep_time64 4 9 = 0"}},
        PauseCase{"invalid_time",
                  {"nanosleep", "1", "1000000000"},
                  false,
                  "nanosleep 1 1000000000: -22 -1 -1\n",
                  {"pause nanosleep 1 1000000000 = -22"}},
        PauseCase{"sleep_interrupted",
                  {"sleep", "5"},
                  true,
                  "sleep 5: 5\n",
                  {"pause clock_nanosleep 5 0 = -4"}},
        PauseCase{"nanosleep_interrupted",
                  {"nanosleep", "2", "5"},
                  true,
                  "nanosleep 2 5: -4 2 5\n",
                  {"pause nanosleep 2 5 = -4"}},
        PauseCase{"clock_nanosleep_interrupted",
                  {"clock", "3", "7"},
                  true,
                  "clock 3 7: -4 3 7\n",
                  {"pause clock_nanosleep 3 7 = -4"}},
        PauseCase{"clock_nanosleep_time64_interrupted",
                  {"clock64", "4", "9"},
                  true,
                  "clock64 4 9: -4 4 9\n",
                  {"pause clock_nanosleep_time64 4 9 = -4"}}),
    ktest::case_name);

// With real pauses on, the kernel does the pausing: a signal cuts one short, a long one meets the
// deadline.
TEST(SimPauses, RealPauses) {
    SimRun cut = run_probe({"catch", "10", "nanosleep", "5", "0"}, [](Config &c) {
        c.instant_pauses = false;
        c.signals = {ksim::signal_at_pause(SIGUSR1, 1)};
    });
    EXPECT_EQ(cut.out.rfind("caught 10\nnanosleep 5 0: -4 ", 0), 0u) << cut.out;
    EXPECT_FALSE(cut.report.deadline_passed);

    SimRun late = run_probe({"sleep", "100"}, [](Config &c) {
        c.instant_pauses = false;
        c.deadline = 200ms;
    });
    EXPECT_TRUE(late.report.deadline_passed);
    EXPECT_EQ(late.out, "");
    EXPECT_EQ(late.report.processes.at(0).fate, Fate::killed_at_end);
    EXPECT_EQ(late.report.status, 128 + SIGKILL);
}

// A looping process is left stopped at the pause after the chosen number, and the run ends.
TEST(SimPauses, Parking) {
    const struct {
        int park_after;
        size_t pauses;
    } cases[] = {{3, 4}, {1, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE("park after " + std::to_string(c.park_after));
        SimRun run =
            run_probe({"detach", "loop"}, [&](Config &cfg) { cfg.park_after = c.park_after; });
        EXPECT_FALSE(run.report.deadline_passed);
        ASSERT_EQ(run.report.processes.size(), 2u);
        const ksim::Process &loop = run.report.processes[1];
        EXPECT_EQ(loop.fate, Fate::parked);
        std::vector<const Event *> pauses = loop.of(Kind::pause);
        ASSERT_EQ(pauses.size(), c.pauses);
        for (size_t i = 0; i + 1 < pauses.size(); i++) {
            EXPECT_EQ(pauses[i]->result, 0);
        }
        EXPECT_FALSE(pauses.back()->result.has_value()) << "the parked pause never returned";
    }

    // Never parked: only the deadline ends the run. It leaves time for a loaded
    // machine (a sanitizer build, two cores) to start both and pause a few times.
    SimRun run = run_probe({"detach", "loop"}, [](Config &cfg) {
        cfg.park_after = 0;
        cfg.deadline = 1s;
    });
    EXPECT_TRUE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 2u);
    EXPECT_EQ(run.report.processes[1].fate, Fate::killed_at_end);
    EXPECT_GT(run.report.processes[1].of(Kind::pause).size(), 4u);
}

// A signal sent at a pause or to a held process acts as the kernel would make it act.
struct SignalCase {
    const char *name;
    std::vector<std::string> actions;
    ksim::Signal signal;
    Fate fate;
    int status;
    std::vector<std::string> signals; // the child's signal events
    std::string out;
};

class Signals : public testing::TestWithParam<SignalCase> {};

// Runs actions in a detached child of the probe, with signals planned; the run must end before
// its deadline with out written and the probe and its child seen.
void run_child(const std::vector<std::string> &actions, const std::vector<ksim::Signal> &signals,
               const std::string &out, SimRun &run) {
    std::vector<std::string> argv{"detach"};
    argv.insert(argv.end(), actions.begin(), actions.end());
    run = run_probe(argv, [&](Config &cfg) { cfg.signals = signals; });
    EXPECT_EQ(run.out, out);
    EXPECT_FALSE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 2u);
}

TEST_P(Signals, Delivered) {
    const SignalCase &c = GetParam();
    SimRun run;
    ASSERT_NO_FATAL_FAILURE(run_child(c.actions, {c.signal}, c.out, run));
    const ksim::Process &child = run.report.processes[1];
    EXPECT_EQ(child.fate, c.fate) << ksim::fate_name(child.fate);
    if (c.fate == Fate::exited || c.fate == Fate::killed) {
        EXPECT_EQ(child.status, c.status);
    }
    std::vector<const Event *> events = child.of(Kind::signal_sent);
    for (const Event *e : child.of(Kind::signal)) {
        events.push_back(e);
    }
    EXPECT_EQ(described(events), c.signals);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sim, Signals,
    testing::Values(
        SignalCase{"ignored_at_pause",
                   {"ignore", "15", "loop"},
                   ksim::signal_at_pause(SIGTERM, 2),
                   Fate::parked,
                   0,
                   {"signal_sent SIGTERM pause 2", "signal SIGTERM ignored"},
                   ""},
        SignalCase{"fatal_at_pause",
                   {"loop"},
                   ksim::signal_at_pause(SIGTERM, 2),
                   Fate::killed,
                   SIGTERM,
                   {"signal_sent SIGTERM pause 2", "signal SIGTERM default"},
                   ""},
        SignalCase{"caught_at_pause_cuts_it_short",
                   {"catch", "10", "sleep", "5", "print", "done"},
                   ksim::signal_at_pause(SIGUSR1, 1),
                   Fate::exited,
                   0,
                   {"signal_sent SIGUSR1 pause 1", "signal SIGUSR1 caught"},
                   "caught 10\nsleep 5: 5\ndone\n"},
        SignalCase{"ignored_when_held",
                   {"ignore", "15", "daemon"},
                   ksim::signal_when_held(SIGTERM),
                   Fate::held,
                   0,
                   {"signal_sent SIGTERM held", "signal SIGTERM ignored held"},
                   ""},
        SignalCase{"fatal_when_held",
                   {"daemon"},
                   ksim::signal_when_held(SIGTERM),
                   Fate::killed,
                   SIGTERM,
                   {"signal_sent SIGTERM held", "signal SIGTERM default held"},
                   ""},
        SignalCase{"kill_when_held",
                   {"daemon"},
                   ksim::signal_when_held(SIGKILL),
                   Fate::killed,
                   SIGKILL,
                   {"signal_sent SIGKILL held"},
                   ""},
        // The handler's own code 0 is held in turn, as the daemon's: it never says "again".
        SignalCase{"handler_calling_code_0_again_is_held",
                   {"catch-daemon", "10", "daemon"},
                   ksim::signal_when_held(SIGUSR1),
                   Fate::held,
                   0,
                   {"signal_sent SIGUSR1 held", "signal SIGUSR1 caught held"},
                   "caught 10\n"},
        // The handler runs, and the call starts again: it does not return.
        SignalCase{"caught_when_held_stays_in_the_call",
                   {"catch", "10", "daemon"},
                   ksim::signal_when_held(SIGUSR1),
                   Fate::held,
                   0,
                   {"signal_sent SIGUSR1 held", "signal SIGUSR1 caught held"},
                   "caught 10\n"},
        SignalCase{"title_chooses_the_process",
                   {"loop"},
                   ksim::signal_at_pause(SIGTERM, 1, "detach loop"),
                   Fate::killed,
                   SIGTERM,
                   {"signal_sent SIGTERM pause 1", "signal SIGTERM default"},
                   ""},
        SignalCase{"other_titles_spared",
                   {"loop"},
                   ksim::signal_at_pause(SIGTERM, 1, "update"),
                   Fate::parked,
                   0,
                   {},
                   ""}),
    ktest::case_name);
// clang-format on

// A held process's handlers run with their calls recorded, nested when several signals come
// at once, and each one's sigreturn puts the process back into the held call.
struct HandlerCase {
    const char *name;
    std::vector<std::string> actions; // before "daemon"
    std::vector<ksim::Signal> signals;
    std::string out;
    std::vector<std::string> events; // from the held call on
};

class HeldHandlers : public testing::TestWithParam<HandlerCase> {};

TEST_P(HeldHandlers, RunAndTheCallStartsAgain) {
    const HandlerCase &c = GetParam();
    std::vector<std::string> actions = c.actions;
    actions.push_back("daemon");
    SimRun run;
    ASSERT_NO_FATAL_FAILURE(run_child(actions, c.signals, c.out, run));
    const ksim::Process &child = run.report.processes[1];
    EXPECT_EQ(child.fate, Fate::held) << ksim::fate_name(child.fate);
    auto held = std::find_if(child.events.begin(), child.events.end(),
                             [](const Event &e) { return e.kind == Kind::korvane; });
    std::vector<const Event *> events;
    for (auto e = held; e != child.events.end(); ++e) {
        events.push_back(&*e);
    }
    EXPECT_EQ(described(events), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, HeldHandlers,
    testing::Values(
        HandlerCase{"one",
                    {"catch", "10"},
                    {ksim::signal_when_held(SIGUSR1)},
                    "caught 10\n",
                    {"korvane 0 0 held", "signal_sent SIGUSR1 held", "signal SIGUSR1 caught held",
                     R"(write 1 "caught 10\n" = 10)", "sigreturn sigreturn"}},
        // The second comes while the first handler is about to start: its handler runs first.
        HandlerCase{"two_at_once",
                    {"catch", "10", "catch", "12"},
                    {ksim::signal_when_held(SIGUSR1), ksim::signal_when_held(SIGUSR2)},
                    "caught 12\ncaught 10\n",
                    {"korvane 0 0 held", "signal_sent SIGUSR1 held", "signal_sent SIGUSR2 held",
                     "signal SIGUSR1 caught held", "signal SIGUSR2 caught",
                     R"(write 1 "caught 12\n" = 10)", "sigreturn sigreturn",
                     R"(write 1 "caught 10\n" = 10)", "sigreturn sigreturn"}},
        HandlerCase{"caught_then_ignored",
                    {"catch", "10", "ignore", "15"},
                    {ksim::signal_when_held(SIGUSR1), ksim::signal_when_held(SIGTERM)},
                    "caught 10\n",
                    {"korvane 0 0 held", "signal_sent SIGUSR1 held", "signal_sent SIGTERM held",
                     "signal SIGUSR1 caught held", "signal SIGTERM ignored",
                     R"(write 1 "caught 10\n" = 10)", "sigreturn sigreturn"}},
        // With SA_SIGINFO the C library's trampoline makes the other call.
        HandlerCase{"with_siginfo",
                    {"catch-info", "10"},
                    {ksim::signal_when_held(SIGUSR1)},
                    "caught 10\n",
                    {"korvane 0 0 held", "signal_sent SIGUSR1 held", "signal SIGUSR1 caught held",
                     R"(write 1 "caught 10\n" = 10)", "sigreturn rt_sigreturn"}}),
    ktest::case_name);

// The signals whose default action stops a process.
constexpr int stop_signals[] = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

// Whether pid has a stop signal pending, not yet taken.
bool stop_pending(pid_t pid) {
    uint64_t pending = ktrace::pending_signals(pid);
    return std::any_of(std::begin(stop_signals), std::end(stop_signals),
                       [pending](int signo) { return (pending >> (signo - 1) & 1) != 0; });
}

// How often pid has gone to sleep: once more for each of its tracer's stops, too.
std::optional<long> sleeps(pid_t pid) {
    std::string n = ktrace::status_field(pid, "voluntary_ctxt_switches");
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stol(n);
}

// Whether the tracer is asleep waiting for its tracees' next stop, as korvane-sim does between
// the turns of its loop (in sigtimedwait, and nowhere else).
bool waiting_for_stops(pid_t tracer) {
    std::string call = ktrace::proc_file(tracer, "syscall");
    return call.compare(0, call.find(' '), std::to_string(SYS_rt_sigtimedwait)) == 0;
}

// Whether pid is stopped, and its tracer has seen it stop and left it so. Stopped as a tracer
// shows it, it may be in any of its tracer's stops; a stop signal stops it only once the tracer
// has let it go from the stop at the exit of the call that the signal woke, and then from the
// stop that hands the tracer the signal: a SIGCONT sent before that throws the stop signal away.
// So it must stay in one stop, with no stop signal still to take, while its tracer goes back to
// waiting for the next stop after a wait that began once pid was seen stopped (or, the tracer
// busy then, two waits after): before that wait the tracer has looked at every stop there was.
bool left_stopped(pid_t pid, std::chrono::steady_clock::time_point give_up) {
    auto stopped = [pid] {
        std::optional<ktrace::Stat> s = ktrace::stat_of(pid);
        return s && toupper(s->state) == 'T' && !stop_pending(pid);
    };
    std::optional<long> in_stop = sleeps(pid);
    pid_t tracer = static_cast<pid_t>(
        std::strtol(ktrace::status_field(pid, "TracerPid").c_str(), nullptr, 10));
    if (!stopped() || !in_stop || tracer <= 0) {
        return false;
    }
    bool waiting = waiting_for_stops(tracer);
    std::optional<long> turns = sleeps(tracer);
    if (!turns) {
        return false;
    }
    long enough = *turns + (waiting ? 1 : 2);
    for (;;) {
        std::optional<long> now = sleeps(tracer);
        if (now && *now >= enough && waiting_for_stops(tracer)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        usleep(1000);
    }
    return stopped() && sleeps(pid) == in_stop;
}

// Waits until pid is in state (S: asleep in the kernel; T: stopped, and left stopped by its
// tracer, see left_stopped), for at most most; whether it is.
bool in_state_within(pid_t pid, char state, std::chrono::milliseconds most) {
    auto give_up = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < give_up) {
        if (state == 'T') {
            if (left_stopped(pid, give_up)) {
                return true;
            }
        } else if (std::optional<ktrace::Stat> s = ktrace::stat_of(pid);
                   s && toupper(s->state) == state) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// Signals sent to a held process one at a time, each once it sleeps again, by hand as the
// tool's user would: every one finds it back in the held call, which never returns; a handler's
// own pause() is not that call; a fatal signal still ends the process there.
struct LaterStep {
    int signo;
    std::string said;  // what the probe writes for it
    char before = 'S'; // the state the process must be in before it is sent
};

struct LaterCase {
    const char *name;
    std::vector<std::string> actions; // before "daemon"
    // Each signal in turn.
    std::vector<LaterStep> steps;
    std::string timeline; // from the held call on
};

class LaterSignals : public testing::TestWithParam<LaterCase> {};

TEST_P(LaterSignals, FindItHeld) {
    const LaterCase &c = GetParam();
    std::vector<std::string> argv{tool, "--euid", "0", "--timeline", "--", probe, "pid"};
    argv.insert(argv.end(), c.actions.begin(), c.actions.end());
    argv.push_back("daemon");
    Started t(tool, argv);
    std::optional<std::string> pid_line = t.line_after("pid: ", 5s);
    ASSERT_TRUE(pid_line.has_value());
    pid_t pid = static_cast<pid_t>(std::strtol(pid_line->c_str(), nullptr, 10));
    std::string out = "pid: " + *pid_line + "\n";
    for (const LaterStep &step : c.steps) {
        SCOPED_TRACE(ksim::signal_name(step.signo) + " after " + out);
        ASSERT_TRUE(in_state_within(pid, step.before, 5s)) << "not in state " << step.before;
        ASSERT_EQ(kill(pid, step.signo), 0);
        out += step.said;
        ASSERT_EQ(t.output(out.size(), 5s), out);
    }
    RunResult r = t.finish();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, out);
    size_t held = r.err.find("  korvane 0 0 held\n");
    ASSERT_NE(held, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(held), c.timeline);
    EXPECT_NE(r.err.find("pid " + *pid_line + " (parent "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("), killed 15\n"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, LaterSignals,
    testing::Values(
        LaterCase{"held_again_after_each_handler",
                  {"catch", "10"},
                  {{SIGUSR1, "caught 10\n"}, {SIGUSR1, "caught 10\n"}, {SIGTERM, ""}},
                  "  korvane 0 0 held\n"
                  "  signal SIGUSR1 caught held\n"
                  "  write 1 \"caught 10\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  signal SIGUSR1 caught held\n"
                  "  write 1 \"caught 10\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  signal SIGTERM default held\n"},
        // Stopped, it stays stopped, its handler waiting for the SIGCONT.
        LaterCase{"stopped_until_continued",
                  {"catch", "10"},
                  {{SIGSTOP, ""}, {SIGUSR1, "", 'T'}, {SIGCONT, "caught 10\n", 'T'}, {SIGTERM, ""}},
                  "  korvane 0 0 held\n"
                  "  signal SIGSTOP default held\n"
                  "  signal SIGUSR1 caught held\n"
                  "  signal SIGCONT default\n"
                  "  write 1 \"caught 10\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  signal SIGTERM default held\n"},
        // The stop signals of terminals stop it as SIGSTOP does (in a process group that is
        // not orphaned, where the kernel lets them act).
        LaterCase{"each_stop_signal_stops_it_until_continued",
                  {"setpgid", "catch", "10"},
                  {{SIGTSTP, ""},
                   {SIGUSR1, "", 'T'},
                   {SIGCONT, "caught 10\n", 'T'},
                   {SIGTTIN, ""},
                   {SIGUSR1, "", 'T'},
                   {SIGCONT, "caught 10\n", 'T'},
                   {SIGTTOU, ""},
                   {SIGUSR1, "", 'T'},
                   {SIGCONT, "caught 10\n", 'T'},
                   {SIGTERM, ""}},
                  "  korvane 0 0 held\n"
                  "  signal SIGTSTP default held\n"
                  "  signal SIGUSR1 caught held\n"
                  "  signal SIGCONT default\n"
                  "  write 1 \"caught 10\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  signal SIGTTIN default held\n"
                  "  signal SIGUSR1 caught held\n"
                  "  signal SIGCONT default\n"
                  "  write 1 \"caught 10\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  signal SIGTTOU default held\n"
                  "  signal SIGUSR1 caught held\n"
                  "  signal SIGCONT default\n"
                  "  write 1 \"caught 10\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  signal SIGTERM default held\n"},
        // A stopped process keeps a signal that would end it pending until it is continued.
        LaterCase{"stopped_keeps_a_fatal_signal_until_continued",
                  {"catch", "10"},
                  {{SIGSTOP, ""}, {SIGTERM, "", 'T'}, {SIGUSR1, "", 'T'}, {SIGCONT, "", 'T'}},
                  "  korvane 0 0 held\n"
                  "  signal SIGSTOP default held\n"
                  "  signal SIGUSR1 caught held\n"
                  "  signal SIGTERM default\n"},
        // Called again from a handler, code 0 holds the daemon there; the next handler
        // returns to that call.
        LaterCase{"held_again_inside_its_handler",
                  {"catch-daemon", "10", "catch", "12"},
                  {{SIGUSR1, "caught 10\n"}, {SIGUSR2, "caught 12\n"}, {SIGTERM, ""}},
                  "  korvane 0 0 held\n"
                  "  signal SIGUSR1 caught held\n"
                  "  write 1 \"caught 10\\n\" = 10\n"
                  "  korvane 0 0 held\n"
                  "  signal SIGUSR2 caught held\n"
                  "  write 1 \"caught 12\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  signal SIGTERM default held\n"},
        // The second handler cuts the first one's pause short; only the first one's
        // sigreturn puts the process back.
        LaterCase{"handlers_own_pause_is_not_the_held_call",
                  {"catch-waiting", "10", "catch", "12"},
                  {{SIGUSR1, "waiting 10\n"}, {SIGUSR2, "caught 12\ncaught 10\n"}, {SIGTERM, ""}},
                  "  korvane 0 0 held\n"
                  "  signal SIGUSR1 caught held\n"
                  "  write 1 \"waiting 10\\n\" = 11\n"
                  "  signal SIGUSR2 caught\n"
                  "  write 1 \"caught 12\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  write 1 \"caught 10\\n\" = 10\n"
                  "  sigreturn sigreturn\n"
                  "  signal SIGTERM default held\n"}),
    ktest::case_name);

// Out of its call, in a handler, the daemon keeps its place while it is stopped, and gives it up
// once continued: the probe's first process, waiting for its child the daemon, claims the place
// from a handler of its own (SIGUSR2), and says what it got unless it is held there.
struct PlaceStep {
    bool to_daemon; // else to the first process
    int signo;
    std::string said;  // what the probe writes for it
    char before = 'S'; // the state the one sent to must be in before it is sent
    char after = 0;    // the state it must reach after (T: the tracer has seen it stop)
};

struct PlaceCase {
    const char *name;
    std::vector<PlaceStep> steps;
    std::string claim; // the first process's calls from its claim on, as the timeline shows them
};

class DaemonsPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(DaemonsPlace, KeptWhileStopped) {
    const PlaceCase &c = GetParam();
    Started t(tool, {tool, "--euid", "0", "--timeline", "--", probe, "catch-waiting", "10",
                     "catch-daemon", "12", "pid", "daemon-child", "print", "ready", "wait-child"});
    std::optional<std::string> pid_line = t.line_after("pid: ", 5s);
    ASSERT_TRUE(pid_line.has_value());
    std::string out = "pid: " + *pid_line + "\nready\n";
    ASSERT_EQ(t.output(out.size(), 5s), out);
    pid_t first = static_cast<pid_t>(std::strtol(pid_line->c_str(), nullptr, 10));
    std::vector<pid_t> children = ktrace::children(first);
    ASSERT_EQ(children.size(), 1u);
    pid_t daemon = children[0];
    for (const PlaceStep &step : c.steps) {
        SCOPED_TRACE(ksim::signal_name(step.signo) + " after " + out);
        pid_t to = step.to_daemon ? daemon : first;
        ASSERT_TRUE(in_state_within(to, step.before, 5s)) << "not in state " << step.before;
        ASSERT_EQ(kill(to, step.signo), 0);
        out += step.said;
        ASSERT_EQ(t.output(out.size(), 5s), out);
        if (step.after != 0) {
            ASSERT_TRUE(in_state_within(to, step.after, 5s)) << "not in state " << step.after;
            // What it did is the tracer's to see before the next step: a turn of its loop.
            std::this_thread::sleep_for(200ms);
        }
    }
    kill(t.pid(), SIGTERM);
    RunResult r = t.finish();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, out);
    size_t claim = r.err.find("  signal SIGUSR2 caught\n");
    ASSERT_NE(claim, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(claim, c.claim.size()), c.claim) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, DaemonsPlace,
    testing::Values(PlaceCase{"stopped_in_its_handler_keeps_it",
                              {{true, SIGUSR1, "waiting 10\n"},
                               {true, SIGSTOP, "", 'S', 'T'},
                               {false, SIGUSR2, "caught 12\nagain: -16\n", 'S', 'S'}},
                              "  signal SIGUSR2 caught\n"
                              "  write 1 \"caught 12\\n\" = 10\n"
                              "  korvane 0 0 = -16\n"
                              "  write 1 \"again: -16\\n\" = 11\n"
                              "  sigreturn sigreturn\n"},
                    PlaceCase{"stopped_and_continued_in_its_handler_gives_it_up",
                              {{true, SIGUSR1, "waiting 10\n"},
                               {true, SIGSTOP, "", 'S', 'T'},
                               {true, SIGCONT, "", 'T', 'S'},
                               {false, SIGUSR2, "caught 12\n", 'S', 'S'}},
                              "  signal SIGUSR2 caught\n"
                              "  write 1 \"caught 12\\n\" = 10\n"
                              "  korvane 0 0 held\n"},
                    // Sent again while its handler runs, the signal waits, blocked: no signal
                    // the daemon is still to take, so its place is given up all the same.
                    PlaceCase{"a_blocked_signal_waiting_in_its_handler_gives_it_up",
                              {{true, SIGUSR1, "waiting 10\n"},
                               {true, SIGUSR1, "", 'S', 'S'},
                               {false, SIGUSR2, "caught 12\n", 'S', 'S'}},
                              "  signal SIGUSR2 caught\n"
                              "  write 1 \"caught 12\\n\" = 10\n"
                              "  korvane 0 0 held\n"},
                    PlaceCase{"stopped_once_held_gives_it_up_in_a_later_handler",
                              {{true, SIGSTOP, "", 'S', 'T'},
                               {true, SIGCONT, "", 'T', 'S'},
                               {true, SIGUSR1, "waiting 10\n"},
                               {false, SIGUSR2, "caught 12\n", 'S', 'S'}},
                              "  signal SIGUSR2 caught\n"
                              "  write 1 \"caught 12\\n\" = 10\n"
                              "  korvane 0 0 held\n"}),
    ktest::case_name);

// A program started through a wrapper is traced and answered once it runs; the wrapper's own
// 64-bit calls pass through untouched.
TEST(SimWrappers, StartedThroughAWrapper) {
    std::vector<std::vector<std::string>> wrapped = {
        {"env", probe, "read", "3", "flush"}, {"sh", "-c", "exec " + probe + " read 3 flush"}};
    char real[PATH_MAX];
    ASSERT_NE(realpath(probe.c_str(), real), nullptr);
    for (const auto &argv : wrapped) {
        SCOPED_TRACE(argv[0]);
        SimRun run = run_argv(argv, [](Config &c) { c.tunables[3] = 77; });
        EXPECT_EQ(run.out, "read 3: 0 77\nflush: 0\n");
        EXPECT_EQ(run.report.status, 0);
        EXPECT_EQ(run.report.flushes, 1);
        ASSERT_EQ(run.report.processes.size(), 1u);
        const ksim::Process &p = run.report.processes[0];
        std::vector<const Event *> execs = p.of(Kind::exec);
        ASSERT_EQ(execs.size(), 2u);
        EXPECT_EQ(execs.back()->text, real);
        EXPECT_EQ(korvane_codes(run.report), (std::vector<int32_t>{8, 1}));
        for (const Event *e : p.of(Kind::korvane)) {
            EXPECT_EQ(e->result, 0) << ksim::describe(*e);
        }
    }
}

// Titles as /proc/PID/cmdline shows them at each call, raw and as ps shows them.
TEST(SimTitles, RecordedAtEachCall) {
    SimRun run = run_probe({"flush", "title", "update (x)", "nanosleep", "1", "0", "flush"});
    const ksim::Process &p = run.report.processes.at(0);
    std::string raw = probe;
    for (const char *a : {"flush", "title", "update (x)", "nanosleep", "1", "0", "flush"}) {
        raw += '\0' + std::string(a);
    }
    raw += '\0';
    std::vector<const Event *> calls = p.of(Kind::korvane);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->raw_title, raw);
    EXPECT_EQ(calls[0]->title(), probe + " flush title update (x) nanosleep 1 0 flush");
    // The new title is written over the old strings, the rest zero-filled.
    std::string retitled = "update (x)" + std::string(raw.size() - 10, '\0');
    EXPECT_EQ(calls[1]->raw_title, retitled);
    EXPECT_EQ(calls[1]->title(), "update (x)");
    EXPECT_EQ(p.first(Kind::pause)->raw_title, retitled);
    EXPECT_EQ(run.report.find("update (x)"), &p);
    EXPECT_EQ(run.report.find("update"), nullptr);
}

// The other calls that matter, in order, with their arguments and results.
TEST(SimRecord, CallsInOrder) {
    SimRun run = run_probe({"close", "5", "chdir", "/", "ignore", "15", "catch", "2", "setsid",
                            "sync", "eprint", "oops", "exit", "4"});
    EXPECT_EQ(run.report.status, 4);
    EXPECT_EQ(run.out, "close 5: -9\nchdir /: 0\nsetsid: ok\nsync\n");
    EXPECT_EQ(run.err, "oops\n");
    const ksim::Process &p = run.report.processes.at(0);
    // From the first call of the actions on: the loader's own calls come before.
    std::vector<const Event *> events;
    for (const Event &e : p.events) {
        if (!events.empty() || (e.kind == Kind::close && e.fd == 5)) {
            events.push_back(&e);
        }
    }
    std::string pid = std::to_string(p.pid);
    EXPECT_EQ(described(events), (std::vector<std::string>{
                                     "close 5 = -9",
                                     R"(write 1 "close 5: -9\n" = 12)",
                                     "chdir / = 0",
                                     R"(write 1 "chdir /: 0\n" = 11)",
                                     "sigaction SIGTERM SIG_IGN = 0",
                                     "sigaction SIGINT other = 0",
                                     "setsid = " + pid,
                                     R"(write 1 "setsid: ok\n" = 11)",
                                     "sync = 0",
                                     R"(write 1 "sync\n" = 5)",
                                     R"(write 2 "oops\n" = 5)",
                                     "exit exit_group 4",
                                 }));
    EXPECT_EQ(p.fate, Fate::exited);
    EXPECT_EQ(p.status, 4);
}

// The started program's status comes back, from the library and from the tool.
TEST(SimRecord, ExitStatusPassedBack) {
    const struct {
        std::vector<std::string> actions;
        int status;
    } cases[] = {
        {{"print", "x"}, 0}, {{"exit", "3"}, 3}, {{"raise", "15"}, 143}, {{"raise", "9"}, 137}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.actions[0] + " " + c.actions[1]);
        EXPECT_EQ(run_probe(c.actions).report.status, c.status);
        std::vector<std::string> argv{tool, "--", probe};
        argv.insert(argv.end(), c.actions.begin(), c.actions.end());
        EXPECT_EQ(run_program(tool, argv).status, c.status);
    }
}

TEST(SimRecord, JsonValidatorCatchesBrokenLines) {
    for (const char *good : {"{}", " \t{} ", "{\"a\":[1,-2,\"x\\u0000\"],\"b\":{\"c\":true}}"}) {
        EXPECT_TRUE(json_object_line(good)) << good;
    }
    for (const char *bad : {"", "[1]", "{\"a\":1,}", "{\"a\":01}", "{\"a\":\"\x01\"}",
                            "{\"a\":1}{}", "{a:1}", "{\"a\":\"\\x\"}", "{}\r", "{}\n{}"}) {
        EXPECT_FALSE(json_object_line(bad)) << bad;
    }
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The record is one JSON object a line: every event, every process, and the end.
TEST(SimRecord, JsonLines) {
    TempFile record("ksim-record");
    RunResult r =
        run_program(tool, {tool, "--euid", "0", "--record", record.path, "--summary", "--", probe,
                           "title", "x\"y\\", "read", "0", "detach", "daemon"});
    EXPECT_EQ(r.out, "read 0: 0 25\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("korvane-sim: status 0, 2 processes, 0 flushes, 1 forks\n", 0), 0u)
        << r.err;
    std::vector<std::string> lines = lines_of(record.path);
    ASSERT_GE(lines.size(), 5u);
    std::vector<nlohmann::json> records;
    for (const std::string &line : lines) {
        std::optional<nlohmann::json> j = json_object(line);
        ASSERT_TRUE(j.has_value()) << line;
        records.push_back(*j);
    }
    auto count = [&](const char *key, const char *value) {
        return std::count_if(records.begin(), records.end(),
                             [&](const nlohmann::json &j) { return j.value(key, "") == value; });
    };
    EXPECT_EQ(count("event", "process"), 2);
    EXPECT_EQ(count("fate", "held"), 1);
    EXPECT_EQ(count("event", "korvane"), 2);
    for (const nlohmann::json &j : records) {
        if (j["event"] == "korvane") {
            EXPECT_EQ(j["title"], "x\"y\\");
            EXPECT_EQ(j["raw_title"].get<std::string>().rfind(std::string("x\"y\\\0", 5), 0), 0u)
                << j.dump();
        }
    }
    // clang-format off
    EXPECT_EQ(lines.back(), R"({"event":"end","status":0,"tunables":[25,500,64,256,15,3000,500,1884,2],"flushes":0,"forks":1,"deadline_passed":false,"stopped":false})");
    // clang-format on
}

// The code points of the bytes, one each, as UTF-8: what a JSON parser makes of a byte the
// record writes as \u00XX.
std::string code_points(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Whatever bytes the program writes or titles itself with, every line of the record is
// printable ASCII, and reads back as those bytes.
TEST(SimRecord, AsciiWhateverTheProgramWrites) {
    const std::string odd = "\xc3\xa9 \x7f\x01\xff\"\\";
    TempFile record("ksim-ascii");
    RunResult r = run_program(tool, {tool, "--euid", "0", "--record", record.path, "--", probe,
                                     "title", odd, "print", odd, "flush"});
    EXPECT_EQ(r.out, odd + "\nflush: 0\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = lines_of(record.path);
    ASSERT_GE(lines.size(), 4u);
    int writes = 0, with_title = 0;
    for (const std::string &line : lines) {
        for (unsigned char c : line) {
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << line;
        }
        std::optional<nlohmann::json> j = json_object(line);
        ASSERT_TRUE(j.has_value()) << line;
        if ((*j)["event"] == "write" && (*j)["fd"] == 1 && writes++ == 0) {
            EXPECT_EQ((*j)["text"], code_points(odd + "\n")) << line;
        }
        if ((*j)["event"] == "korvane") {
            with_title++;
            EXPECT_EQ((*j)["title"], code_points(odd)) << line;
        }
    }
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(with_title, 1);
}

// The end line says which way the run ended: by the program's own end, by the deadline, or
// stopped from outside; each the others' flags false.
TEST(SimRecord, EndLineSaysHowTheRunEnded) {
    const std::string tunables = R"("tunables":[25,500,64,256,15,3000,500,1884,2],"flushes":0,)";
    const struct {
        const char *name;
        std::vector<std::string> options, actions;
        bool stop; // sent SIGTERM once the probe has said its id
        int status;
        std::string end;
    } cases[] = {
        {"own end",
         {},
         {"pid", "exit", "3"},
         false,
         3,
         R"({"event":"end","status":3,)" + tunables +
             R"("forks":0,"deadline_passed":false,"stopped":false})"},
        {"deadline",
         {"--deadline", "0.3"},
         {"pid", "loop"},
         false,
         137,
         R"({"event":"end","status":137,)" + tunables +
             R"("forks":0,"deadline_passed":true,"stopped":false})"},
        {"stopped",
         {},
         {"pid", "loop"},
         true,
         143,
         R"({"event":"end","status":137,)" + tunables +
             R"("forks":0,"deadline_passed":false,"stopped":true})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFile record("ksim-end");
        std::vector<std::string> argv{tool, "--real-pauses", "--park-after",
                                      "0",  "--record",      record.path};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", probe});
        argv.insert(argv.end(), c.actions.begin(), c.actions.end());
        Started t(tool, argv);
        ASSERT_TRUE(t.line_after("pid: ", 5s).has_value());
        if (c.stop) {
            ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
        }
        RunResult r = t.finish();
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> lines = lines_of(record.path);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.end);
    }
}

TEST(SimRecord, Summary) {
    SimRun run = run_probe({"flush", "detach", "daemon"});
    std::string s = ksim::summary(run.report);
    EXPECT_EQ(s.rfind("korvane-sim: status 0, 2 processes, 1 flushes, 1 forks\n", 0), 0u) << s;
    EXPECT_NE(s.find(": held; 1 korvane, 0 pause, 0 fork, 0 signal\n"), std::string::npos) << s;
}

// A detached grandchild looping on pauses dies with the run, by the deadline or when the
// tool itself is told to stop.
TEST(SimCleanup, DetachedGrandchildDiesWithTheRun) {
    SimRun run = run_probe({"detach", "detach", "pid", "loop"}, [](Config &c) {
        c.park_after = 0;
        c.deadline = 1s; // time enough for the grandchild to start on a loaded machine
    });
    EXPECT_TRUE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 3u);
    const ksim::Process &grandchild = run.report.processes[2];
    EXPECT_EQ(run.out, "pid: " + std::to_string(grandchild.pid) + "\n");
    EXPECT_EQ(grandchild.ppid, run.report.processes[1].pid);
    EXPECT_EQ(grandchild.fate, Fate::killed_at_end);
}

// A run reads /proc at every turn, and every read closes what it opened: after many runs this
// process holds the descriptors it held before, no more.
TEST(SimCleanup, NoDescriptorOutlivesTheRuns) {
    std::optional<std::vector<int>> before = ktrace::descriptors(getpid());
    ASSERT_TRUE(before.has_value());
    for (int i = 0; i < 5; i++) {
        SimRun run = run_probe({"title", "update (x)", "detach", "flush", "sync", "daemon"});
        EXPECT_EQ(run.report.processes.size(), 2u);
    }
    EXPECT_EQ(ktrace::descriptors(getpid()), before);
}

// Children that end at once, two hundred of them, whose ends mostly reach the tracer before
// their parent's fork events do (see the probe's forks): each is still one process, which has
// ended, and the run ends with the last of them, long before its deadline.
TEST(SimCleanup, ChildrenThatEndBeforeTheirForkIsHeardOf) {
    const int forks = 200;
    SimRun run = run_probe({"forks", std::to_string(forks)});
    EXPECT_EQ(run.out, "forks: " + std::to_string(forks) + "\n");
    EXPECT_FALSE(run.report.deadline_passed);
    EXPECT_EQ(run.report.status, 0);
    // The probe, the one that forks, four busy siblings, and the children.
    ASSERT_EQ(run.report.processes.size(), static_cast<size_t>(forks + 6));
    pid_t root = run.report.processes[0].pid;
    int children = 0;
    for (const ksim::Process &p : run.report.processes) {
        if (p.pid != root && p.ppid != root) {
            children++;
            EXPECT_EQ(p.fate, Fate::exited) << p.pid;
        }
    }
    EXPECT_EQ(children, forks);
}

// A parked child of a held parent: once both are killed, the child's remains come to this
// process, and they too must be reaped.
TEST(SimCleanup, ChildOfAHeldParent) {
    SimRun run = run_probe({"detach", "bg", "daemon"});
    EXPECT_FALSE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 3u);
    EXPECT_EQ(run.report.processes[1].fate, Fate::held);
    EXPECT_EQ(run.report.processes[2].fate, Fate::parked);
    EXPECT_EQ(run.report.processes[2].ppid, run.report.processes[1].pid);
}

// A child that escaped tracing comes to this process as an orphan, and dies with the run.
TEST(SimCleanup, UntracedOrphan) {
    SimRun run = run_probe({"untraced", "nanosleep", "0", "50000000"}, [](Config &c) {
        c.instant_pauses = false; // time for the child to say who it is
    });
    EXPECT_FALSE(run.report.deadline_passed);
    ASSERT_EQ(run.out.rfind("untraced: ", 0), 0u) << run.out;
    pid_t orphan = static_cast<pid_t>(std::strtol(run.out.c_str() + 10, nullptr, 10));
    EXPECT_EQ(run.report.find_pid(orphan), nullptr);
    EXPECT_FALSE(alive(orphan));
}

// Stopped by one of these, the tool ends the run, kills everything, writes its record, and ends
// with 128 + the signal.
TEST(SimCleanup, ToolStoppedBySignal) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(ksim::signal_name(signo));
        TempFile record("ksim-stopped");
        Started t(tool, {tool, "--real-pauses", "--park-after", "0", "--record", record.path, "--",
                         probe, "detach", "detach", "pid", "loop"});
        std::optional<std::string> grandchild = t.line_after("pid: ", 5s);
        ASSERT_TRUE(grandchild.has_value());
        ASSERT_EQ(kill(t.pid(), signo), 0);
        RunResult r = t.finish();
        EXPECT_EQ(r.status, 128 + signo);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(alive(static_cast<pid_t>(std::strtol(grandchild->c_str(), nullptr, 10))));
        std::vector<std::string> lines = lines_of(record.path);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NE(lines.back().find("\"stopped\":true}"), std::string::npos) << lines.back();
        EXPECT_NE(lines[lines.size() - 2].find("\"fate\":\"killed_at_end\""), std::string::npos);
    }
}

} // namespace
