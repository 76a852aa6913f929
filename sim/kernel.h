// The kernel that korvane-sim plays for call 134, with no tracing in it: tunables, flushes, the
// flush daemon's place, the caller's rights, scripted answers and the fork that fails.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/korvane.h"

namespace ksim {

// The number of tunables the played kernel keeps.
constexpr int tunable_count = korvane_tunable_count;

// The lowest code the played kernel does not know; codes below 0 are unknown too.
constexpr int32_t first_unknown_code = korvane_first_unknown_code;

// The tunables' values when a run starts, unless the config gives others.
constexpr std::array<int32_t, tunable_count> default_tunables =
    std::to_array(korvane_default_tunables);

// A scripted answer to call 134 for codes first..last, from the from_call-th matching call on.
struct Rule {
    // Lowest code the rule matches.
    int32_t first = 0;
    // Highest code the rule matches.
    int32_t last = 0;
    // The answer: a negative one is a refusal with errno -result.
    int32_t result = 0;
    // The first matching call of the run (any process) that gets the answer; 1: every call.
    long from_call = 1;
};

// Refuses code with errno err from its from_call-th call on.
Rule refuse(int32_t code, int err, long from_call = 1);
// Refuses codes first..last with errno err from the from_call-th call among them on.
Rule refuse_range(int32_t first, int32_t last, int err, long from_call = 1);
// Refuses every code with errno err from the from_call-th call 134 of the run on.
Rule refuse_all(int err, long from_call = 1);
// Answers code with result (positive ones included) from its from_call-th call on.
Rule answer(int32_t code, int32_t result, long from_call = 1);
// Answers codes first..last with result from the from_call-th call among them on.
Rule answer_range(int32_t first, int32_t last, int32_t result, long from_call = 1);

// Whether the flush daemon, out of its call, has given its place up: it runs a handler, or its
// program after a handler that never returned (handling), and is neither stopped nor with a
// signal still to take (to_take: the signals pending that it does not block).
bool place_given_up(bool handling, bool stopped, uint64_t to_take);

// How the played kernel is set up for a run.
struct KernelConfig {
    // The tunables' starting values.
    std::array<int32_t, tunable_count> tunables = default_tunables;
    // Scripted answers, asked before the kernel itself; the first matching rule in force decides.
    std::vector<Rule> rules;
    // Code 0 returns this instead of holding the caller.
    std::optional<int32_t> daemon_result;
    // The answer to i386 geteuid32 (unset: the process's own).
    std::optional<uint32_t> euid;
    // Whether callers hold CAP_SYS_ADMIN among their effective capabilities, the right that call
    // 134 asks for. Unset: with a fake euid, what the kernel gives that id (0 holds it, any other
    // id does not); without one, the process's own effective capabilities.
    std::optional<bool> sys_admin;
    // Call 134 answers every caller, not only the superuser.
    bool any_caller = false;
    // The fail_fork-th fork of the run (any process, any arch) fails with EAGAIN; 0: none.
    long fail_fork = 0;
};

// Who makes a call 134.
struct Caller {
    // Its process id.
    pid_t pid = 0;
    // It holds CAP_SYS_ADMIN among its effective capabilities.
    bool sys_admin = false;
};

// What the played kernel does with one call 134.
struct Answer {
    enum class Act {
        result, // the call returns result
        hold,   // the caller stays inside the call as the flush daemon
        store,  // value goes to the address in the data word; the call returns 0, or -EFAULT
    };
    Act act = Act::result;
    // result: what the call returns (a refusal: -errno).
    int32_t result = 0;
    // store: the value to store.
    int32_t value = 0;
    // store: where to store it.
    uint32_t address = 0;
    // A rule of the config gave the answer.
    bool scripted = false;
};

// One run's played kernel.
class Kernel {
  public:
    explicit Kernel(const KernelConfig &config);

    // The answer to call 134 with code and data made by who.
    Answer call(const Caller &who, int32_t code, uint32_t data);
    // The flush daemon's call starts again after a signal took it out (once its handler
    // returned, or it continued): as code 0 from it, which the scripted answers do not see.
    Answer restart(const Caller &who);
    // How to tell that the flush daemon, out of its call, has given its place up: running its
    // program or a handler, neither stopped nor with a signal still to take. Until this is
    // set, the daemon keeps its place until it ends.
    void watch_daemon(std::function<bool(pid_t)> away) {
        away_ = std::move(away);
    }
    // The process pid has ended: if it was the flush daemon, the place is free again.
    void ended(pid_t pid);
    // Counts one fork of the run; true if this is the one that must fail.
    bool fork_fails();
    // The fake answer to geteuid32, if there is one.
    std::optional<uint32_t> fake_euid() const {
        return config_.euid;
    }
    // Whether every caller holds CAP_SYS_ADMIN, if that is faked; else each caller's own say.
    std::optional<bool> fake_sys_admin() const;

    // The tunables now.
    const std::array<int32_t, tunable_count> &tunables() const {
        return tunables_;
    }
    // Code 1 calls accepted so far.
    long flushes() const {
        return flushes_;
    }
    // Forks counted so far.
    long forks() const {
        return forks_;
    }
    // The process held as the flush daemon, if one is.
    std::optional<pid_t> daemon() const {
        return daemon_;
    }

  private:
    KernelConfig config_;
    std::array<int32_t, tunable_count> tunables_;
    std::vector<long> rule_calls_; // per rule: the matching calls so far
    long flushes_ = 0;
    long forks_ = 0;
    std::optional<pid_t> daemon_;
    std::function<bool(pid_t)> away_;

    std::optional<int32_t> scripted(int32_t code);
    Answer played(const Caller &who, int32_t code, uint32_t data);
};

} // namespace ksim
