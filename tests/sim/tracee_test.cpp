// What waitpid's statuses mean to the tracer, and the calls it knows by number.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>

#include <string>

#include "sim/tracee.h"

namespace {

using ksim::Arch;
using ksim::Kind;
using Type = ksim::WaitStatus::Type;

// The status waitpid gives for a stop with signal signo and ptrace event.
int stopped(int signo, int event = 0) {
    return (event << 16) | (signo << 8) | 0x7f;
}

TEST(WaitStatus, Decoded) {
    struct {
        const char *name;
        int status;
        Type type;
        int value;
    } cases[] = {
        {"exited 0", 0, Type::exited, 0},
        {"exited 3", 3 << 8, Type::exited, 3},
        {"killed by SIGKILL", SIGKILL, Type::killed, SIGKILL},
        {"killed with a core", SIGSEGV | 0x80, Type::killed, SIGSEGV},
        {"system-call stop", stopped(SIGTRAP | 0x80), Type::syscall, 0},
        {"signal to deliver", stopped(SIGTERM), Type::signal, SIGTERM},
        {"plain SIGTRAP", stopped(SIGTRAP), Type::signal, SIGTRAP},
        {"fork", stopped(SIGTRAP, PTRACE_EVENT_FORK), Type::forked, 0},
        {"vfork", stopped(SIGTRAP, PTRACE_EVENT_VFORK), Type::forked, 0},
        {"clone", stopped(SIGTRAP, PTRACE_EVENT_CLONE), Type::forked, 0},
        {"exec", stopped(SIGTRAP, PTRACE_EVENT_EXEC), Type::exec, 0},
        {"group-stop", stopped(SIGSTOP, PTRACE_EVENT_STOP), Type::event_stop, SIGSTOP},
        {"continued", 0xffff, Type::other, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ksim::WaitStatus w = ksim::wait_status(c.status);
        EXPECT_EQ(w.type, c.type);
        EXPECT_EQ(w.value, c.value);
    }
}

TEST(Calls, KnownByArchAndNumber) {
    struct {
        Arch arch;
        uint64_t nr;
        const char *name; // null: not one the simulator looks at
        Kind kind;
    } cases[] = {
        {Arch::i386, 134, "korvane", Kind::korvane},
        {Arch::i386, 36, "sync", Kind::sync},
        {Arch::i386, 201, "geteuid32", Kind::geteuid},
        {Arch::i386, 407, "clock_nanosleep_time64", Kind::pause},
        {Arch::i386, 120, "clone", Kind::fork},
        {Arch::i386, 252, "exit_group", Kind::exit},
        {Arch::i386, 119, "sigreturn", Kind::sigreturn},
        {Arch::i386, 173, "rt_sigreturn", Kind::sigreturn},
        {Arch::x64, 56, "clone", Kind::fork},
        {Arch::x64, 231, "exit_group", Kind::exit},
        {Arch::x64, 134, nullptr, Kind::exec}, // x86_64's 134 is another call
        {Arch::x64, 1, nullptr, Kind::exec},   // the wrappers' writes are not recorded
        {Arch::i386, 29, nullptr, Kind::exec}, // pause: only what a held call becomes
        {Arch::i386, 999, nullptr, Kind::exec},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.nr));
        const ksim::Call *call = ksim::find_call(c.arch, c.nr);
        if (c.name == nullptr) {
            EXPECT_EQ(call, nullptr);
            continue;
        }
        ASSERT_NE(call, nullptr);
        EXPECT_STREQ(call->name, c.name);
        EXPECT_EQ(call->kind, c.kind);
    }
}

// Only i386 pause(), entered from the very place where call 0 was made, is the held call.
TEST(Calls, HoldIsTheRestartedPause) {
    const ksim::Site held{0x8049000, 0xffffd000};
    ksim::SyscallStop pause;
    pause.entry = true;
    pause.arch = Arch::i386;
    pause.nr = 29;
    pause.site = held;
    EXPECT_TRUE(ksim::is_hold(pause, held));
    struct {
        const char *name;
        void (*change)(ksim::SyscallStop &);
    } others[] = {
        {"x64", [](ksim::SyscallStop &s) { s.arch = Arch::x64; }},
        {"call 134", [](ksim::SyscallStop &s) { s.nr = 134; }},
        {"exit", [](ksim::SyscallStop &s) { s.entry = false; }},
        {"a handler's stack", [](ksim::SyscallStop &s) { s.site.sp -= 0x2e0; }},
        {"another instruction", [](ksim::SyscallStop &s) { s.site.ip += 2; }},
    };
    for (const auto &o : others) {
        SCOPED_TRACE(o.name);
        ksim::SyscallStop stop = pause;
        o.change(stop);
        EXPECT_FALSE(ksim::is_hold(stop, held));
    }
}

} // namespace
