// The played kernel on its own: a run's calls 134 as a table, each with the answer it must get,
// and the kernel's state after them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel.h"
#include "tests/support/cases.h"

namespace {

using ktest::PrintTo;

using ksim::Answer;
using ksim::KernelConfig;
using Tunables = std::array<int32_t, ksim::tunable_count>;

constexpr uint32_t address = 0x8049000;

// An answer on one line: "= -1", "= 7 scripted", "hold", "store 25 at 134516736".
std::string shown(const Answer &a) {
    switch (a.act) {
    case Answer::Act::result:
        return "= " + std::to_string(a.result) + (a.scripted ? " scripted" : "");
    case Answer::Act::hold:
        return std::string("hold") + (a.scripted ? " scripted" : "");
    case Answer::Act::store:
        return "store " + std::to_string(a.value) + " at " + std::to_string(a.address);
    }
    return "?";
}

std::string store(int32_t value) {
    return "store " + std::to_string(value) + " at " + std::to_string(address);
}

std::string is(int32_t result) {
    return "= " + std::to_string(result);
}

std::string scripted(int32_t result) {
    return is(result) + " scripted";
}

// One call 134 and the answer it must get, or (answer empty) the end of a process.
struct Step {
    pid_t pid;
    bool sys_admin; // the caller holds CAP_SYS_ADMIN
    int32_t code;
    uint32_t data;
    std::string answer;
    bool restart = false; // the daemon's call started again after a handler, not a new call
};

constexpr pid_t first_pid = 100;
constexpr pid_t second_pid = 101;

Step root(int32_t code, uint32_t data, std::string answer, pid_t pid = first_pid) {
    return Step{pid, true, code, data, std::move(answer)};
}

// A caller without CAP_SYS_ADMIN, whatever its id.
Step user(int32_t code, uint32_t data, std::string answer) {
    return Step{first_pid, false, code, data, std::move(answer)};
}

// The daemon's own call, started again once its handler returned.
Step restarts(std::string answer, bool sys_admin = true) {
    return Step{first_pid, sys_admin, 0, 0, std::move(answer), true};
}

Step ends(pid_t pid) {
    return Step{pid, true, 0, 0, {}};
}

Step read(int i, std::string answer) {
    return root(2 * i + 2, address, std::move(answer));
}

Step write(int i, int32_t value, std::string answer) {
    return root(2 * i + 3, static_cast<uint32_t>(value), std::move(answer));
}

Tunables with(std::initializer_list<std::pair<int, int32_t>> changes) {
    Tunables t = ksim::default_tunables;
    for (auto [i, v] : changes) {
        t[i] = v;
    }
    return t;
}

// The kernel's state after the steps.
struct After {
    Tunables tunables;
    long flushes;
    std::optional<pid_t> daemon;
};

After state(Tunables tunables = ksim::default_tunables, long flushes = 0,
            std::optional<pid_t> daemon = std::nullopt) {
    return After{tunables, flushes, daemon};
}

struct Case {
    const char *name;
    KernelConfig config;
    std::vector<Step> steps;
    After after;
};

KernelConfig rules(std::vector<ksim::Rule> r) {
    KernelConfig c;
    c.rules = std::move(r);
    return c;
}

KernelConfig configured(void (*set)(KernelConfig &)) {
    KernelConfig c;
    set(c);
    return c;
}

const Case cases[] = {
    {"reads_the_starting_tunables",
     {},
     {read(0, store(25)), read(1, store(500)), read(2, store(64)), read(3, store(256)),
      read(4, store(15)), read(5, store(3000)), read(6, store(500)), read(7, store(1884)),
      read(8, store(2))},
     state()},
    {"writes_any_value_unchecked",
     {},
     {write(3, 60, is(0)), read(3, store(60)), write(8, INT32_MIN, is(0)),
      read(8, store(INT32_MIN)), write(0, -1, is(0))},
     state(with({{3, 60}, {8, INT32_MIN}, {0, -1}}))},
    {"starts_at_the_tunables_given",
     configured([](KernelConfig &c) {
         c.tunables = with({{0, -7}, {8, 99}});
     }),
     {read(0, store(-7)), read(8, store(99))},
     state(with({{0, -7}, {8, 99}}))},
    {"flush_answers_0_and_counts",
     {},
     {root(1, 0, is(0)), root(1, 7, is(0))},
     state(ksim::default_tunables, 2)},
    {"unknown_codes_invalid",
     {},
     {root(-1, 0, is(-EINVAL)), root(20, 0, is(-EINVAL)), root(21, 5, is(-EINVAL)),
      root(INT32_MAX, 0, is(-EINVAL)), root(INT32_MIN, 0, is(-EINVAL))},
     state()},
    {"first_code_0_is_held_as_the_daemon",
     {},
     {root(0, 0, "hold")},
     state(ksim::default_tunables, 0, first_pid)},
    {"second_daemon_while_one_lives_busy",
     {},
     {root(0, 0, "hold"), root(0, 0, is(-EBUSY), second_pid), ends(second_pid),
      root(0, 0, is(-EBUSY), second_pid)},
     state(ksim::default_tunables, 0, first_pid)},
    // Only from a signal handler that interrupted its held call: the kernel holds it there too.
    {"daemon_calling_again_held_again",
     {},
     {root(0, 0, "hold"), root(0, 0, "hold"), root(0, 0, is(-EBUSY), second_pid),
      root(0, 0, "hold")},
     state(ksim::default_tunables, 0, first_pid)},
    {"daemon_place_free_once_it_ended",
     {},
     {root(0, 0, "hold"), ends(first_pid), root(0, 0, "hold", second_pid)},
     state(ksim::default_tunables, 0, second_pid)},
    {"code_0_allowed_to_return",
     configured([](KernelConfig &c) { c.daemon_result = -3; }),
     {root(0, 0, is(-3)), root(0, 0, is(-3), second_pid)},
     state()},
    {"ordinary_user_refused_every_code",
     {},
     {user(0, 0, is(-EPERM)), user(1, 0, is(-EPERM)), user(2, address, is(-EPERM)),
      user(3, 60, is(-EPERM)), user(18, address, is(-EPERM)), user(19, 1, is(-EPERM)),
      user(20, 0, is(-EPERM)), user(-1, 0, is(-EPERM))},
     state()},
    {"any_caller_answers_an_ordinary_user",
     configured([](KernelConfig &c) { c.any_caller = true; }),
     {user(3, 60, is(0)), user(2, address, store(60)), user(1, 0, is(0)), user(20, 0, is(-EINVAL)),
      user(0, 0, "hold")},
     state(with({{0, 60}}), 1, first_pid)},
    {"refuse_from_the_second_call",
     rules({ksim::refuse(1, EPERM, 2)}),
     {root(1, 0, is(0)), root(1, 0, scripted(-EPERM)), root(1, 0, scripted(-EPERM)),
      read(0, store(25))},
     state(ksim::default_tunables, 1)},
    {"refused_range_changes_nothing",
     rules({ksim::refuse_range(2, 19, EIO)}),
     {read(0, scripted(-EIO)), write(8, 7, scripted(-EIO)), root(1, 0, is(0))},
     state(ksim::default_tunables, 1)},
    {"refuse_all_from_the_third_call",
     rules({ksim::refuse_all(ENOSYS, 3)}),
     {root(1, 0, is(0)), read(2, store(64)), root(99, 0, scripted(-ENOSYS)),
      root(0, 0, scripted(-ENOSYS))},
     state(ksim::default_tunables, 1)},
    {"positive_answer_is_no_flush",
     rules({ksim::answer(1, 7), ksim::answer(3, 1)}),
     {root(1, 0, scripted(7)), write(0, 1, scripted(1))},
     state()},
    {"answer_range_from_the_second_call",
     rules({ksim::answer_range(2, 19, 3, 2)}),
     {read(0, store(25)), read(1, scripted(3)), write(1, 9, scripted(3))},
     state()},
    {"first_rule_in_force_decides",
     rules({ksim::refuse(1, EACCES, 3), ksim::answer(1, 9)}),
     {root(1, 0, scripted(9)), root(1, 0, scripted(9)), root(1, 0, scripted(-EACCES))},
     state()},
    // Two rules over code 1: each counts every call of its codes from the first, the calls the
    // other decided too (the range counts the refused flush); the range's fourth call is the
    // write, and the refusal still decides code 1 after it.
    {"two_rules_count_their_own_calls",
     rules({ksim::refuse(1, EPERM, 2), ksim::answer_range(1, 3, 4, 4)}),
     {root(1, 0, is(0)), read(0, store(25)), root(1, 0, scripted(-EPERM)), write(0, 5, scripted(4)),
      root(1, 0, scripted(-EPERM)), read(0, scripted(4))},
     state(ksim::default_tunables, 1)},
    {"rule_counts_only_its_codes",
     rules({ksim::refuse(1, EBUSY, 2)}),
     {read(0, store(25)), root(1, 0, is(0)), read(0, store(25)), root(1, 0, scripted(-EBUSY))},
     state(ksim::default_tunables, 1)},
    {"rule_answers_code_0", rules({ksim::answer(0, 4)}), {root(0, 0, scripted(4))}, state()},
    // The restarted call is the call the rules saw already: it is neither counted nor answered.
    {"restart_neither_counted_nor_answered_by_rules",
     rules({ksim::refuse(0, EIO, 2)}),
     {root(0, 0, "hold"), restarts("hold"), restarts("hold"),
      root(0, 0, scripted(-EIO), second_pid), restarts("hold"),
      root(0, 0, scripted(-EIO), second_pid)},
     state(ksim::default_tunables, 0, first_pid)},
    // Only a refused code 0 frees the place: a daemon whose rights are gone keeps it through
    // its other refused calls, until its own code 0 (a new one or its restarted call) is refused.
    {"daemon_without_rights_keeps_its_place_until_its_code_0_is_refused",
     {},
     {root(0, 0, "hold"), user(1, 0, is(-EPERM)), user(2, address, is(-EPERM)),
      user(20, 0, is(-EPERM)), root(0, 0, is(-EBUSY), second_pid), user(0, 0, is(-EPERM)),
      root(0, 0, "hold", second_pid)},
     state(ksim::default_tunables, 0, second_pid)},
    {"daemon_without_rights_restarted_frees_its_place",
     {},
     {root(0, 0, "hold"), user(1, 0, is(-EPERM)), root(0, 0, is(-EBUSY), second_pid),
      restarts(is(-EPERM), false), root(0, 0, "hold", second_pid)},
     state(ksim::default_tunables, 0, second_pid)},
    {"rules_come_before_the_rights",
     rules({ksim::answer(3, 0)}),
     {user(3, 60, scripted(0)), user(2, address, is(-EPERM))},
     state()},
};

class PlayedKernel : public testing::TestWithParam<Case> {};

TEST_P(PlayedKernel, AnswersAndState) {
    const Case &c = GetParam();
    ksim::Kernel kernel(c.config);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step &s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": pid " + std::to_string(s.pid) + " code " +
                     std::to_string(s.code));
        if (s.answer.empty()) {
            kernel.ended(s.pid);
            continue;
        }
        ksim::Caller who{s.pid, s.sys_admin};
        EXPECT_EQ(shown(s.restart ? kernel.restart(who) : kernel.call(who, s.code, s.data)),
                  s.answer);
    }
    EXPECT_EQ(kernel.tunables(), c.after.tunables);
    EXPECT_EQ(kernel.flushes(), c.after.flushes);
    EXPECT_EQ(kernel.daemon(), c.after.daemon);
}

INSTANTIATE_TEST_SUITE_P(Sim, PlayedKernel, testing::ValuesIn(cases), ktest::case_name);

// Out of its call, the daemon keeps its place only while it is on its way back: once it has
// given it up (running a handler, say), another caller takes it and the daemon's restarted call
// is refused; a restart or a code 0 of its own without the rights frees it.
TEST(PlayedKernel, DaemonsPlaceOutOfItsCall) {
    const struct {
        const char *name;
        bool away;                   // the first daemon has given its place up
        bool rights;                 // it still holds CAP_SYS_ADMIN
        bool restart;                // it starts its call again (else: a new code 0)
        std::string second, again;   // what a second claimer gets, then the first
        std::optional<pid_t> daemon; // who holds the place in the end
    } rows[] = {
        {"on_its_way_back", false, true, true, is(-EBUSY), "hold", first_pid},
        {"given_up", true, true, true, "hold", is(-EBUSY), second_pid},
        {"given_up_then_its_own_code_0", true, true, false, "hold", is(-EBUSY), second_pid},
        {"restart_without_rights", false, false, true, is(-EBUSY), is(-EPERM), std::nullopt},
        {"code_0_without_rights", false, false, false, is(-EBUSY), is(-EPERM), std::nullopt},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        ksim::Kernel kernel(KernelConfig{});
        bool away = false;
        kernel.watch_daemon([&](pid_t pid) { return pid == first_pid && away; });
        ASSERT_EQ(shown(kernel.call({first_pid, true}, 0, 0)), "hold");
        away = c.away;
        if (c.rights) {
            EXPECT_EQ(shown(kernel.call({second_pid, true}, 0, 0)), c.second);
        }
        ksim::Caller first{first_pid, c.rights};
        EXPECT_EQ(shown(c.restart ? kernel.restart(first) : kernel.call(first, 0, 0)), c.again);
        if (!c.rights) {
            EXPECT_EQ(kernel.daemon(), std::nullopt) << "the place is free";
            EXPECT_EQ(shown(kernel.call({second_pid, true}, 0, 0)), "hold");
            EXPECT_EQ(kernel.daemon(), second_pid);
            continue;
        }
        EXPECT_EQ(kernel.daemon(), c.daemon);
    }
}

// Out of its call, the daemon keeps its place while it is on its way back in: not yet in a
// handler, stopped, or with a signal still to take.
TEST(PlayedKernel, PlaceGivenUpOnlyInAHandlerWithNothingToTake) {
    const uint64_t usr2 = 1ull << (SIGUSR2 - 1);
    struct {
        const char *name;
        bool handling, stopped;
        uint64_t to_take;
        bool given_up;
    } const places[] = {
        {"in a handler", true, false, 0, true},
        {"stopped in a handler", true, true, 0, false},
        {"in a handler with a signal to take", true, false, usr2, false},
        {"stopped in a handler with a signal to take", true, true, usr2, false},
        {"not in a handler", false, false, 0, false},
        {"stopped, not in a handler", false, true, 0, false},
    };
    for (const auto &c : places) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ksim::place_given_up(c.handling, c.stopped, c.to_take), c.given_up);
    }
}

// Faked rights: CAP_SYS_ADMIN as given, else as the kernel gives it to a faked id; with
// neither, each caller's own.
TEST(PlayedKernel, FakedRights) {
    const struct {
        std::optional<uint32_t> euid;
        std::optional<bool> sys_admin;
        std::optional<bool> faked;
    } rows[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {0, std::nullopt, true},
        {1000, std::nullopt, false},
        {0, false, false},
        {1000, true, true},
        {std::nullopt, true, true},
        {std::nullopt, false, false},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE("euid " + (c.euid ? std::to_string(*c.euid) : "-") + ", sys_admin " +
                     (c.sys_admin ? std::to_string(*c.sys_admin) : "-"));
        KernelConfig config;
        config.euid = c.euid;
        config.sys_admin = c.sys_admin;
        EXPECT_EQ(ksim::Kernel(config).fake_sys_admin(), c.faked);
    }
}

// The Kth fork of the run fails, and only that one.
TEST(PlayedKernel, OneForkFails) {
    const struct {
        long fail;
        std::vector<bool> fails;
    } rows[] = {{0, {false, false, false}}, {1, {true, false, false}}, {3, {false, false, true}}};
    for (const auto &c : rows) {
        SCOPED_TRACE("fail_fork " + std::to_string(c.fail));
        KernelConfig config;
        config.fail_fork = c.fail;
        ksim::Kernel kernel(config);
        std::vector<bool> seen;
        for (size_t i = 0; i < c.fails.size(); i++) {
            seen.push_back(kernel.fork_fails());
        }
        EXPECT_EQ(seen, c.fails);
        EXPECT_EQ(kernel.forks(), 3);
    }
}

} // namespace
