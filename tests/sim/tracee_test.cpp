// Which stop the simulator takes for the restarted call that holds a flush daemon.
#include <gtest/gtest.h>

#include "sim/tracee.h"

namespace {

using ksim::Arch;

// Only i386 pause(), entered from the very place where call 0 was made, is the held call.
TEST(Calls, HoldIsTheRestartedPause) {
    const ksim::Site held{0x8049000, 0xffffd000};
    ksim::SyscallStop pause;
    pause.entry = true;
    pause.arch = Arch::i386;
    pause.nr = 29;
    pause.site = held;
    EXPECT_TRUE(ksim::is_hold(pause, held));
    const struct {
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
