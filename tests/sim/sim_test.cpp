// The simulator driving a real i386 probe: the kernel it plays, the answers it scripts,
// what it records, and that no process outlives a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim.h"

extern char **environ;

namespace {

using ksim::Config;
using ksim::Event;
using ksim::Fate;
using ksim::Kind;
using ksim::Report;
using namespace std::chrono_literals;
using Tweak = std::function<void(Config &)>;

const std::string probe = KSIM_PROBE;
const std::string tool = KSIM_TOOL;

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        out.append(buf, n);
    }
    return out;
}

bool alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Every process the run saw must be gone, reaped too, once it is over.
void expect_all_gone(const Report &r) {
    for (const ksim::Process &p : r.processes) {
        EXPECT_FALSE(alive(p.pid)) << "pid " << p.pid << " survived the run";
    }
}

struct Outcome {
    Report report;
    std::string out; // the program's standard output
    std::string err; // the program's standard error
};

// Runs argv under the simulator with a short deadline, standard output captured.
Outcome run_argv(std::vector<std::string> argv, const Tweak &tweak = nullptr) {
    Config c;
    c.argv = std::move(argv);
    c.deadline = 5s;
    int out = memfd_create("sim-out", 0);
    int err = memfd_create("sim-err", 0);
    c.stdout_fd = out;
    c.stderr_fd = err;
    if (tweak) {
        tweak(c);
    }
    Outcome run{ksim::run(c), read_all(out), read_all(err)};
    close(out);
    close(err);
    expect_all_gone(run.report);
    return run;
}

// Runs the probe with actions.
Outcome run_probe(const std::vector<std::string> &actions, const Tweak &tweak = nullptr) {
    std::vector<std::string> argv{probe};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return run_argv(argv, tweak);
}

// One line for an event, with what a test wants to compare.
std::string describe(const Event &e) {
    std::string s = ksim::kind_name(e.kind);
    switch (e.kind) {
    case Kind::close:
        s += " " + std::to_string(e.fd);
        break;
    case Kind::write:
        s += " " + std::to_string(e.fd) + " " + e.text;
        break;
    case Kind::exec:
    case Kind::chdir:
        s += " " + e.text;
        break;
    case Kind::sigaction:
    case Kind::signal:
        s += " " + std::to_string(e.signo) + " " + e.handler;
        break;
    case Kind::signal_sent:
        s += " " + std::to_string(e.signo) + " " + e.text;
        break;
    case Kind::korvane:
        s += " " + std::to_string(e.code) + (e.held ? " held" : "");
        break;
    case Kind::pause:
        s += " " + e.call + " " + std::to_string(e.sec) + " " + std::to_string(e.nsec);
        break;
    case Kind::exit:
        s += " " + e.call + " " + std::to_string(e.status);
        break;
    default:
        s += " " + e.call;
        break;
    }
    if (e.result) {
        s += " = " + std::to_string(*e.result);
    }
    return s;
}

std::vector<std::string> describe(const std::vector<const Event *> &events) {
    std::vector<std::string> out;
    for (const Event *e : events) {
        out.push_back(describe(*e));
    }
    return out;
}

// The kernel played by default, and every scripted answer to call 134.
struct KernelCase {
    const char *name;
    std::vector<std::string> actions;
    Tweak tweak;
    std::string out;
};

void PrintTo(const KernelCase &c, std::ostream *os) {
    *os << c.name;
}

class Kernel : public testing::TestWithParam<KernelCase> {};

TEST_P(Kernel, Answers) {
    const KernelCase &c = GetParam();
    Outcome run = run_probe(c.actions, c.tweak);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.report.status, 0);
    EXPECT_FALSE(run.report.deadline_passed);
}

Tweak rules(std::vector<ksim::Rule> r) {
    return [r](Config &c) { c.rules = r; };
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Kernel,
    testing::Values(
        KernelCase{"default_tunables",
                   {"read", "0", "read", "1", "read", "2", "read", "3", "read", "4", "read", "5",
                    "read", "6", "read", "7", "read", "8"},
                   nullptr,
                   "read 0: 0 25\nread 1: 0 500\nread 2: 0 64\nread 3: 0 256\nread 4: 0 15\nread "
                   "5: 0 3000\n"
                   "read 6: 0 500\nread 7: 0 1884\nread 8: 0 2\n"},
        KernelCase{"write_then_read",
                   {"read", "3", "write", "3", "60", "read", "3", "write", "8", "-2147483648",
                    "read", "8"},
                   nullptr,
                   "read 3: 0 256\nwrite 3 60: 0\nread 3: 0 60\nwrite 8 -2147483648: 0\nread 8: 0 "
                   "-2147483648\n"},
        KernelCase{"chosen_start_values",
                   {"read", "0", "read", "8"},
                   [](Config &c) {
                       c.tunables[0] = -7;
                       c.tunables[8] = 99;
                   },
                   "read 0: 0 -7\nread 8: 0 99\n"},
        KernelCase{"bad_address_faults",
                   {"badread", "0", "badread", "8", "read", "8"},
                   nullptr,
                   "badread 0: -14\nbadread 8: -14\nread 8: 0 2\n"},
        KernelCase{"unknown_codes_invalid",
                   {"call", "-1", "0", "call", "20", "0", "call", "21", "5", "call", "2147483647",
                    "0", "call", "-2147483648", "0"},
                   nullptr,
                   "call -1 0: -22\ncall 20 0: -22\ncall 21 5: -22\ncall 2147483647 0: -22\ncall "
                   "-2147483648 0: -22\n"},
        KernelCase{"flush", {"flush", "flush"}, nullptr, "flush: 0\nflush: 0\n"},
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
                   "flush: 0\nflush: -1\nflush: -1\nread 0: 0 25\n"},
        KernelCase{"refuse_range_with_errno",
                   {"read", "0", "write", "8", "7", "flush", "read", "8"},
                   rules({ksim::refuse_range(2, 19, EIO)}),
                   "read 0: -5 -12345\nwrite 8 7: -5\nflush: 0\nread 8: -5 -12345\n"},
        KernelCase{"refuse_all_from_third_call",
                   {"flush", "read", "2", "call", "99", "0", "daemon"},
                   rules({ksim::refuse_all(ENOSYS, 3)}),
                   "flush: 0\nread 2: 0 64\ncall 99 0: -38\ndaemon: -38\n"},
        KernelCase{"answer_positive",
                   {"flush", "write", "0", "1"},
                   rules({ksim::answer(1, 7), ksim::answer(3, 1)}),
                   "flush: 7\nwrite 0 1: 1\n"},
        KernelCase{"answer_range_from_second_call",
                   {"read", "0", "read", "1", "write", "1", "9", "read", "1"},
                   rules({ksim::answer_range(2, 19, 3, 2)}),
                   "read 0: 0 25\nread 1: 3 -12345\nwrite 1 9: 3\nread 1: 3 -12345\n"},
        KernelCase{"first_rule_in_force_decides",
                   {"flush", "flush", "flush"},
                   rules({ksim::refuse(1, EACCES, 3), ksim::answer(1, 9)}),
                   "flush: 9\nflush: 9\nflush: -13\n"},
        KernelCase{"rule_counts_only_its_codes",
                   {"read", "0", "flush", "read", "0", "flush"},
                   rules({ksim::refuse(1, EBUSY, 2)}),
                   "read 0: 0 25\nflush: 0\nread 0: 0 25\nflush: -16\n"},
        KernelCase{"rule_answers_code_0", {"daemon"}, rules({ksim::answer(0, 4)}), "daemon: 4\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// What the scripted calls left behind: the tunables, the flush count, which answers were scripted.
TEST(SimKernel, StateAndScriptedAnswersAreRecorded) {
    Outcome run = run_probe({"write", "3", "60", "flush", "flush", "read", "3"},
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
    Outcome run = run_probe({"detach", "daemon", "print", "after"});
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 2u);
    EXPECT_EQ(run.report.processes[0].fate, Fate::exited);
    const ksim::Process &daemon = run.report.processes[1];
    EXPECT_EQ(daemon.ppid, run.report.processes[0].pid);
    EXPECT_EQ(daemon.fate, Fate::held);
    EXPECT_EQ(describe(daemon.of(Kind::korvane)), std::vector<std::string>{"korvane 0 held"});
}

// The Kth fork of the run fails with EAGAIN, whichever process and arch makes it.
struct ForkCase {
    const char *name;
    std::vector<std::string> argv;
    long fail;
    std::string out;
    long forks;
};

void PrintTo(const ForkCase &c, std::ostream *os) {
    *os << c.name;
}

class Forks : public testing::TestWithParam<ForkCase> {};

TEST_P(Forks, KthForkFails) {
    const ForkCase &c = GetParam();
    Outcome run = run_argv(c.argv, [&](Config &cfg) { cfg.fail_fork = c.fail; });
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.report.forks, c.forks);
    std::vector<const Event *> forks = run.report.all(Kind::fork);
    ASSERT_EQ(static_cast<long>(forks.size()), c.forks);
    for (long i = 0; i < c.forks; i++) {
        EXPECT_EQ(forks[i]->injected, i + 1 == c.fail) << i;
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
    [](const auto &info) { return std::string(info.param.name); });

// geteuid32 answers the chosen id, or the real one when none is chosen.
TEST(SimKernel, EffectiveUserId) {
    struct {
        std::optional<uint32_t> euid;
        unsigned expected;
    } cases[] = {{std::nullopt, geteuid()}, {0, 0}, {1000, 1000}};
    for (const auto &c : cases) {
        Outcome run = run_probe({"euid"}, [&](Config &cfg) { cfg.euid = c.euid; });
        EXPECT_EQ(run.out, "euid: " + std::to_string(c.expected) + "\n");
        const Event *e = run.report.processes.at(0).first(Kind::geteuid);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->result, c.expected);
        EXPECT_EQ(e->injected, c.euid.has_value());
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

void PrintTo(const PauseCase &c, std::ostream *os) {
    *os << c.name;
}

class Pauses : public testing::TestWithParam<PauseCase> {};

TEST_P(Pauses, AnsweredAtOnce) {
    const PauseCase &c = GetParam();
    // A real pause of these lengths would outlast the deadline.
    Outcome run = run_probe(c.actions, [&](Config &cfg) {
        cfg.interrupt_pauses = c.interrupt;
        cfg.deadline = 3s;
    });
    EXPECT_EQ(run.out, c.out);
    EXPECT_FALSE(run.report.deadline_passed);
    EXPECT_EQ(describe(run.report.processes.at(0).of(Kind::pause)), c.pauses);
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
    [](const auto &info) { return std::string(info.param.name); });

// With real pauses on, the kernel does the pausing: a signal cuts one short, a long one meets the
// deadline.
TEST(SimPauses, RealPauses) {
    Outcome cut = run_probe({"catch", "10", "nanosleep", "5", "0"}, [](Config &c) {
        c.instant_pauses = false;
        c.signals = {ksim::signal_at_pause(SIGUSR1, 1)};
    });
    EXPECT_EQ(cut.out.rfind("caught 10\nnanosleep 5 0: -4 ", 0), 0u) << cut.out;
    EXPECT_FALSE(cut.report.deadline_passed);

    Outcome late = run_probe({"sleep", "100"}, [](Config &c) {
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
    struct {
        int park_after;
        size_t pauses;
    } cases[] = {{3, 4}, {1, 2}};
    for (const auto &c : cases) {
        Outcome run =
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

    // Never parked: only the deadline ends the run.
    Outcome run = run_probe({"detach", "loop"}, [](Config &cfg) {
        cfg.park_after = 0;
        cfg.deadline = 200ms;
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

void PrintTo(const SignalCase &c, std::ostream *os) {
    *os << c.name;
}

class Signals : public testing::TestWithParam<SignalCase> {};

TEST_P(Signals, Delivered) {
    const SignalCase &c = GetParam();
    std::vector<std::string> actions{"detach"};
    actions.insert(actions.end(), c.actions.begin(), c.actions.end());
    Outcome run = run_probe(actions, [&](Config &cfg) { cfg.signals = {c.signal}; });
    EXPECT_EQ(run.out, c.out);
    EXPECT_FALSE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 2u);
    const ksim::Process &child = run.report.processes[1];
    EXPECT_EQ(child.fate, c.fate) << ksim::fate_name(child.fate);
    if (c.fate == Fate::exited || c.fate == Fate::killed) {
        EXPECT_EQ(child.status, c.status);
    }
    std::vector<const Event *> events = child.of(Kind::signal_sent);
    for (const Event *e : child.of(Kind::signal)) {
        events.push_back(e);
    }
    EXPECT_EQ(describe(events), c.signals);
}

INSTANTIATE_TEST_SUITE_P(Sim, Signals,
                         testing::Values(SignalCase{"ignored_at_pause",
                                                    {"ignore", "15", "loop"},
                                                    ksim::signal_at_pause(SIGTERM, 2),
                                                    Fate::parked,
                                                    0,
                                                    {"signal_sent 15 pause 2", "signal 15 ignored"},
                                                    ""},
                                         SignalCase{"fatal_at_pause",
                                                    {"loop"},
                                                    ksim::signal_at_pause(SIGTERM, 2),
                                                    Fate::killed,
                                                    SIGTERM,
                                                    {"signal_sent 15 pause 2", "signal 15 default"},
                                                    ""},
                                         SignalCase{"caught_at_pause_cuts_it_short",
                                                    {"catch", "10", "sleep", "5", "print", "done"},
                                                    ksim::signal_at_pause(SIGUSR1, 1),
                                                    Fate::exited,
                                                    0,
                                                    {"signal_sent 10 pause 1", "signal 10 caught"},
                                                    "caught 10\nsleep 5: 5\ndone\n"},
                                         SignalCase{"ignored_when_held",
                                                    {"ignore", "15", "daemon"},
                                                    ksim::signal_when_held(SIGTERM),
                                                    Fate::held,
                                                    0,
                                                    {"signal_sent 15 held", "signal 15 ignored"},
                                                    ""},
                                         SignalCase{"fatal_when_held",
                                                    {"daemon"},
                                                    ksim::signal_when_held(SIGTERM),
                                                    Fate::killed,
                                                    SIGTERM,
                                                    {"signal_sent 15 held", "signal 15 default"},
                                                    ""},
                                         SignalCase{"kill_when_held",
                                                    {"daemon"},
                                                    ksim::signal_when_held(SIGKILL),
                                                    Fate::killed,
                                                    SIGKILL,
                                                    {"signal_sent 9 held"},
                                                    ""},
                                         SignalCase{"caught_when_held_interrupts_the_call",
                                                    {"catch", "10", "daemon"},
                                                    ksim::signal_when_held(SIGUSR1),
                                                    Fate::exited,
                                                    0,
                                                    {"signal_sent 10 held", "signal 10 caught"},
                                                    "caught 10\ndaemon: -4\n"},
                                         SignalCase{
                                             "title_chooses_the_process",
                                             {"loop"},
                                             ksim::signal_at_pause(SIGTERM, 1, "detach loop"),
                                             Fate::killed,
                                             SIGTERM,
                                             {"signal_sent 15 pause 1", "signal 15 default"},
                                             ""},
                                         SignalCase{"other_titles_spared",
                                                    {"loop"},
                                                    ksim::signal_at_pause(SIGTERM, 1, "update"),
                                                    Fate::parked,
                                                    0,
                                                    {},
                                                    ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// A program started through a wrapper is traced and answered once it runs; the wrapper's own
// 64-bit calls pass through untouched.
TEST(SimWrappers, StartedThroughAWrapper) {
    std::vector<std::vector<std::string>> wrapped = {
        {"env", probe, "read", "3", "flush"}, {"sh", "-c", "exec " + probe + " read 3 flush"}};
    char real[PATH_MAX];
    ASSERT_NE(realpath(probe.c_str(), real), nullptr);
    for (const auto &argv : wrapped) {
        Outcome run = run_argv(argv, [](Config &c) { c.tunables[3] = 77; });
        EXPECT_EQ(run.out, "read 3: 0 77\nflush: 0\n") << argv[0];
        EXPECT_EQ(run.report.status, 0);
        EXPECT_EQ(run.report.flushes, 1);
        ASSERT_EQ(run.report.processes.size(), 1u);
        const ksim::Process &p = run.report.processes[0];
        std::vector<const Event *> execs = p.of(Kind::exec);
        ASSERT_EQ(execs.size(), 2u) << argv[0];
        EXPECT_EQ(execs.back()->text, real);
        EXPECT_EQ(describe(p.of(Kind::korvane)),
                  (std::vector<std::string>{"korvane 8 = 0", "korvane 1 = 0"}));
    }
}

// Titles as /proc/PID/cmdline shows them at each call, raw and as ps shows them.
TEST(SimTitles, RecordedAtEachCall) {
    Outcome run = run_probe({"flush", "title", "update (x)", "nanosleep", "1", "0", "flush"});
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

TEST(SimTitles, Readable) {
    using namespace std::string_literals;
    EXPECT_EQ(ksim::readable_title("korvane (daemon)\0\0\0"s), "korvane (daemon)");
    EXPECT_EQ(ksim::readable_title("a\0b\0\0c\0"s), "a b  c");
    EXPECT_EQ(ksim::readable_title("\0\0"s), "");
    EXPECT_EQ(ksim::readable_title(""), "");
    EXPECT_EQ(ksim::readable_title("x"), "x");
}

// The other calls that matter, in order, with their arguments and results.
TEST(SimRecord, CallsInOrder) {
    Outcome run = run_probe({"close", "5", "chdir", "/", "ignore", "15", "catch", "2", "setsid",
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
    EXPECT_EQ(describe(events), (std::vector<std::string>{
                                    "close 5 = -9",
                                    "write 1 close 5: -9\n = 12",
                                    "chdir / = 0",
                                    "write 1 chdir /: 0\n = 11",
                                    "sigaction 15 SIG_IGN = 0",
                                    "sigaction 2 other = 0",
                                    "setsid setsid = " + pid,
                                    "write 1 setsid: ok\n = 11",
                                    "sync sync = 0",
                                    "write 1 sync\n = 5",
                                    "write 2 oops\n = 5",
                                    "exit exit_group 4",
                                }));
    EXPECT_EQ(p.fate, Fate::exited);
    EXPECT_EQ(p.status, 4);
}

// The started program's status comes back, from the library and from the tool.
TEST(SimRecord, ExitStatusPassedBack) {
    struct {
        std::vector<std::string> actions;
        int status;
    } cases[] = {
        {{"print", "x"}, 0}, {{"exit", "3"}, 3}, {{"raise", "15"}, 143}, {{"raise", "9"}, 137}};
    for (const auto &c : cases) {
        EXPECT_EQ(run_probe(c.actions).report.status, c.status);
        std::vector<std::string> args{tool, "--", probe};
        args.insert(args.end(), c.actions.begin(), c.actions.end());
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
    }
}

// A strict check of one JSON value, enough to tell a valid record line from a broken one.
class Json {
  public:
    explicit Json(const std::string &text) : s(text) {}
    bool object_line() {
        skip();
        if (i >= s.size() || s[i] != '{') {
            return false;
        }
        bool ok = value();
        skip();
        return ok && i == s.size();
    }

  private:
    const std::string &s;
    size_t i = 0;
    void skip() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            i++;
        }
    }
    bool eat(char c) {
        skip();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    bool string() {
        if (!eat('"')) {
            return false;
        }
        while (i < s.size() && s[i] != '"') {
            unsigned char c = s[i++];
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (i >= s.size()) {
                    return false;
                }
                char e = s[i++];
                if (e == 'u') {
                    for (int k = 0; k < 4; k++, i++) {
                        if (i >= s.size() || !isxdigit(static_cast<unsigned char>(s[i]))) {
                            return false;
                        }
                    }
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return false;
                }
            }
        }
        return eat('"');
    }
    bool number() {
        size_t start = i;
        if (i < s.size() && s[i] == '-') {
            i++;
        }
        size_t digits = i;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
            i++;
        }
        return i > digits && (s[digits] != '0' || i == digits + 1) && i > start;
    }
    bool value() {
        skip();
        if (i >= s.size()) {
            return false;
        }
        char c = s[i];
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            i++;
            if (eat(close)) {
                return true;
            }
            do {
                if (c == '{' && !(string() && eat(':'))) {
                    return false;
                }
                if (!value()) {
                    return false;
                }
            } while (eat(','));
            return eat(close);
        }
        if (c == '"') {
            return string();
        }
        for (const char *word : {"true", "false", "null"}) {
            if (s.compare(i, strlen(word), word) == 0) {
                i += strlen(word);
                return true;
            }
        }
        return number();
    }
};

TEST(SimRecord, JsonValidatorCatchesBrokenLines) {
    for (const char *good : {"{}", "{\"a\":[1,-2,\"x\\u0000\"],\"b\":{\"c\":true}}"}) {
        EXPECT_TRUE(Json(good).object_line()) << good;
    }
    for (const char *bad :
         {"", "[1]", "{\"a\":1,}", "{\"a\":01}", "{\"a\":\"\x01\"}", "{\"a\":1}{}", "{a:1}"}) {
        EXPECT_FALSE(Json(bad).object_line()) << bad;
    }
}

struct Tool {
    pid_t pid = -1;
    int out = -1; // read end of its standard output
};

Tool spawn_tool(std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Tool t;
    EXPECT_EQ(posix_spawn(&t.pid, tool.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    t.out = p[0];
    return t;
}

// Reads the tool's output until it holds a "pid: N" line; 0 if none comes within a few seconds.
pid_t read_pid(int fd) {
    std::string text;
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (size_t at = text.find("pid: ");
            at != std::string::npos && text.find('\n', at) != std::string::npos) {
            return std::atoi(text.c_str() + at + 5);
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            text.append(buf, n);
        }
    }
    return 0;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string temp_path(const char *name) {
    return testing::TempDir() + name + std::to_string(getpid());
}

// The record is one JSON object a line: every event, every process, and the end.
TEST(SimRecord, JsonLines) {
    std::string record = temp_path("ksim-record");
    Tool t = spawn_tool({"--record", record, "--summary", "--", probe, "title", "x\"y\\", "read",
                         "0", "detach", "daemon"});
    std::string out = read_all(t.out);
    close(t.out);
    EXPECT_EQ(out, "read 0: 0 25\n");
    int st = 0;
    ASSERT_EQ(waitpid(t.pid, &st, 0), t.pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::vector<std::string> lines = lines_of(record);
    std::remove(record.c_str());
    ASSERT_GE(lines.size(), 5u);
    for (const std::string &line : lines) {
        EXPECT_TRUE(Json(line).object_line()) << line;
    }
    auto count = [&](const std::string &piece) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(piece) != std::string::npos;
        });
    };
    EXPECT_EQ(count("{\"event\":\"process\""), 2);
    EXPECT_EQ(count("\"fate\":\"held\""), 1);
    EXPECT_EQ(count("{\"event\":\"korvane\""), 2);
    for (const std::string &line : lines) {
        if (line.rfind("{\"event\":\"korvane\"", 0) == 0) {
            EXPECT_NE(line.find("\"title\":\"x\\\"y\\\\\",\"raw_title\":\"x\\\"y\\\\\\u0000"),
                      std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(
        lines.back().rfind(
            "{\"event\":\"end\",\"status\":0,\"tunables\":[25,500,64,256,15,3000,500,1884,2],", 0),
        0u)
        << lines.back();
}

TEST(SimRecord, Summary) {
    Outcome run = run_probe({"flush", "detach", "daemon"});
    std::string s = ksim::summary(run.report);
    EXPECT_EQ(s.rfind("korvane-sim: status 0, 2 processes, 1 flushes, 1 forks\n", 0), 0u) << s;
    EXPECT_NE(s.find(": held; 1 kernel calls"), std::string::npos) << s;
}

// A detached grandchild looping on pauses dies with the run, by the deadline or when the
// tool itself is told to stop.
TEST(SimCleanup, DetachedGrandchildDiesWithTheRun) {
    Outcome run = run_probe({"detach", "detach", "pid", "loop"}, [](Config &c) {
        c.park_after = 0;
        c.deadline = 200ms;
    });
    EXPECT_TRUE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 3u);
    const ksim::Process &grandchild = run.report.processes[2];
    EXPECT_EQ(run.out, "pid: " + std::to_string(grandchild.pid) + "\n");
    EXPECT_EQ(grandchild.ppid, run.report.processes[1].pid);
    EXPECT_EQ(grandchild.fate, Fate::killed_at_end);
}

// A parked child of a held parent: once both are killed, the child's remains come to this
// process, and they too must be reaped.
TEST(SimCleanup, ChildOfAHeldParent) {
    Outcome run = run_probe({"detach", "bg", "daemon"});
    EXPECT_FALSE(run.report.deadline_passed);
    ASSERT_EQ(run.report.processes.size(), 3u);
    EXPECT_EQ(run.report.processes[1].fate, Fate::held);
    EXPECT_EQ(run.report.processes[2].fate, Fate::parked);
    EXPECT_EQ(run.report.processes[2].ppid, run.report.processes[1].pid);
}

// A child that escaped tracing comes to this process as an orphan, and dies with the run.
TEST(SimCleanup, UntracedOrphan) {
    Outcome run = run_probe({"untraced", "nanosleep", "0", "50000000"}, [](Config &c) {
        c.instant_pauses = false; // time for the child to say who it is
    });
    EXPECT_FALSE(run.report.deadline_passed);
    ASSERT_EQ(run.out.rfind("untraced: ", 0), 0u) << run.out;
    pid_t orphan = std::atoi(run.out.c_str() + 10);
    EXPECT_EQ(run.report.find_pid(orphan), nullptr);
    EXPECT_FALSE(alive(orphan));
}

TEST(SimCleanup, ToolStoppedBySigterm) {
    std::string record = temp_path("ksim-stopped");
    Tool t = spawn_tool({"--real-pauses", "--park-after", "0", "--record", record, "--", probe,
                         "detach", "detach", "pid", "loop"});
    pid_t grandchild = read_pid(t.out);
    EXPECT_GT(grandchild, 0);
    EXPECT_EQ(kill(t.pid, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(waitpid(t.pid, &st, 0), t.pid);
    close(t.out);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    if (grandchild > 0) {
        EXPECT_FALSE(alive(grandchild));
    }
    std::vector<std::string> lines = lines_of(record);
    std::remove(record.c_str());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("\"stopped\":true"), std::string::npos) << lines.back();
    // The started program may or may not have ended when the stop came: its status says which.
    std::string status = std::to_string(WEXITSTATUS(st));
    EXPECT_TRUE(status == "0" || status == "137") << status;
    EXPECT_NE(lines.back().find("\"status\":" + status + ","), std::string::npos) << lines.back();
    EXPECT_NE(lines[lines.size() - 2].find("\"fate\":\"killed_at_end\""), std::string::npos);
}

} // namespace
