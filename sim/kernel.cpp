// The played kernel's answers to call 134.
#include "sim/kernel.h"

#include <cerrno>
#include <climits>

namespace ksim {

Rule refuse(int32_t code, int err, long from_call) {
    return Rule{code, code, -err, from_call};
}

Rule refuse_range(int32_t first, int32_t last, int err, long from_call) {
    return Rule{first, last, -err, from_call};
}

Rule refuse_all(int err, long from_call) {
    return Rule{INT32_MIN, INT32_MAX, -err, from_call};
}

Rule answer(int32_t code, int32_t result, long from_call) {
    return Rule{code, code, result, from_call};
}

Rule answer_range(int32_t first, int32_t last, int32_t result, long from_call) {
    return Rule{first, last, result, from_call};
}

bool place_given_up(bool handling, bool stopped, uint64_t to_take) {
    return handling && !stopped && to_take == 0;
}

Kernel::Kernel(const KernelConfig &config)
    : config_(config), tunables_(config.tunables), rule_calls_(config.rules.size(), 0) {}

// Every rule that matches counts the call, so that a later rule's count does not depend on
// whether an earlier one was in force.
std::optional<int32_t> Kernel::scripted(int32_t code) {
    std::optional<int32_t> out;
    for (size_t i = 0; i < config_.rules.size(); i++) {
        const Rule &r = config_.rules[i];
        if (code < r.first || code > r.last) {
            continue;
        }
        if (++rule_calls_[i] >= r.from_call && !out) {
            out = r.result;
        }
    }
    return out;
}

std::optional<bool> Kernel::fake_sys_admin() const {
    if (config_.sys_admin) {
        return config_.sys_admin;
    }
    if (config_.euid) {
        return *config_.euid == 0;
    }
    return std::nullopt;
}

Answer Kernel::call(const Caller &who, int32_t code, uint32_t data) {
    if (std::optional<int32_t> result = scripted(code)) {
        return Answer{Answer::Act::result, *result, 0, 0, true};
    }
    return played(who, code, data);
}

Answer Kernel::restart(const Caller &who) {
    return played(who, 0, 0);
}

Answer Kernel::played(const Caller &who, int32_t code, uint32_t data) {
    auto result = [](int32_t r) { return Answer{Answer::Act::result, r, 0, 0, false}; };
    if (!who.sys_admin && !config_.any_caller) {
        // The daemon refused its own code 0 (its rights gone, say) can never be held again.
        if (code == 0 && daemon_ == who.pid) {
            daemon_.reset();
        }
        return result(-EPERM);
    }
    if (code < 0 || code >= first_unknown_code) {
        return result(-EINVAL);
    }
    if (code == 0) {
        if (config_.daemon_result) {
            return result(*config_.daemon_result);
        }
        // The daemon itself calls again from a signal handler, or when its call starts again:
        // it is held again. Another is refused while the daemon is in its call or on its way
        // back, and takes the place once the daemon has given it up.
        if (daemon_ && *daemon_ != who.pid && !(away_ && away_(*daemon_))) {
            return result(-EBUSY);
        }
        daemon_ = who.pid;
        return Answer{Answer::Act::hold, 0, 0, 0, false};
    }
    if (code == 1) {
        flushes_++;
        return result(0);
    }
    int32_t &tunable = tunables_[korvane_tunable(code)];
    if (korvane_is_read(code)) {
        return Answer{Answer::Act::store, 0, tunable, data, false};
    }
    tunable = static_cast<int32_t>(data);
    return result(0);
}

void Kernel::ended(pid_t pid) {
    if (daemon_ == pid) {
        daemon_.reset();
    }
}

bool Kernel::fork_fails() {
    return ++forks_ == config_.fail_fork;
}

} // namespace ksim
