// korvane-vm-compare console: what a guest's kernel console says of its boot, as TAP, byte for
// byte. Each trouble report the kernel can print fails the boot and names its line and the
// report's section; a guest that died, or a machine that went down before the report's end, is
// not a boot that ran and powered off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

struct Case {
    const char *name;
    const char *console; // the kernel's console
    const char *report;  // the guest's report
    const char *out;     // the verdicts
};

// A boot that went as it should, in the kernel's words.
#define BOOTED                                                                                     \
    "[    0.000000] Linux version 6.1\r\n"                                                         \
    "[    0.101000] RETBleed: WARNING: Spectre v2 mitigation leaves CPU vulnerable\r\n"            \
    "[    1.200000] korvane-vm: == raw first-read\r\n"                                             \
    "[    1.300000] korvane-vm: == boot daemons\r\n"
#define ENDED                                                                                      \
    "[    9.000000] korvane-vm: == done\r\n"                                                       \
    "[    9.100000] reboot: Restarting system\r\n"
// A package machine's check asking sysrq for an OOM kill, and the kill's report (a program's
// write to the console run into the report's first line).
#define OOM_ASKED "[ 5.0] sysrq: Manual OOM execution\n"
#define OOM_REPORT                                                                                 \
    "[ 5.1] korvane-vm: ok 13 -[ 5.1] kworker/0:0 invoked oom-killer: "                            \
    "gfp_mask=0xcc0(GFP_KERNEL)\n"                                                                 \
    "[ 5.2] CPU: 0 PID: 7 Comm: kworker/0:0 Not tainted 6.1.0\n"                                   \
    "[ 5.3] Call Trace:\n"                                                                         \
    "[ 5.4] Out of memory: Killed process 608 (korvane)\n"
#define REPORTED "@vm == raw first-read\n@vm == boot daemons\n@vm x\n@vm == done\n"
#define ENDED_OK "ok 1 - b: reported to its end, then powered off\n"

const Case cases[] = {
    {"clean", BOOTED ENDED, REPORTED,
     ENDED_OK "ok 2 - b: no kernel warnings in 6 console lines\n1..2\n"},
    {"power_down", BOOTED "[ 9.0] korvane-vm: == done\n[ 9.1] reboot: Power down\n", REPORTED,
     ENDED_OK "ok 2 - b: no kernel warnings in 6 console lines\n1..2\n"},
    {"warn_on",
     BOOTED "[    2.000000] ------------[ cut here ]------------\r\n"
            "[    2.000100] WARNING: CPU: 1 PID: 57 at fs/korvane.c:210 korvane_flush+0x1e/0x50\r\n"
            "[    2.000200] CPU: 1 PID: 57 Comm: init Not tainted 6.1.195 #1\r\n"
            "[    2.000300] Call Trace:\r\n" ENDED,
     REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: WARNING: CPU: 1 PID: 57 at fs/korvane.c:210 "
              "korvane_flush+0x1e/0x50 (during section \"boot daemons\")\n"
              "# CPU: 1 PID: 57 Comm: init Not tainted 6.1.195 #1 (during section \"boot "
              "daemons\")\n"
              "# Call Trace: (during section \"boot daemons\")\n1..2\n"},
    {"bug_line_before_any_section",
     "[ 0.5] BUG: sleeping function called from invalid context\n"
     "[ 1.2] korvane-vm: == done\n[ 1.3] reboot: Power down\n",
     "@vm == done\n",
     ENDED_OK "not ok 2 - b: kernel trouble: BUG: sleeping function called from invalid context "
              "(during the boot, before the guest's first section)\n1..2\n"},
    {"lockdep", BOOTED "[ 3.0] WARNING: possible circular locking dependency detected\n" ENDED,
     REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: WARNING: possible circular locking dependency "
              "detected (during section \"boot daemons\")\n1..2\n"},
    {"hung_task", BOOTED "[ 30.0] INFO: task korvane:60 blocked for more than 20 seconds.\n" ENDED,
     REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: INFO: task korvane:60 blocked for more than 20 "
              "seconds. (during section \"boot daemons\")\n1..2\n"},
    {"kasan", BOOTED "[ 3.0] BUG: KASAN: slab-out-of-bounds in korvane_daemon+0x4/0x90\n" ENDED,
     REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: BUG: KASAN: slab-out-of-bounds in "
              "korvane_daemon+0x4/0x90 (during section \"boot daemons\")\n1..2\n"},
    {"ubsan", BOOTED "[ 3.0] UBSAN: shift-out-of-bounds in fs/korvane.c:90:3\n" ENDED, REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: UBSAN: shift-out-of-bounds in fs/korvane.c:90:3 "
              "(during section \"boot daemons\")\n1..2\n"},
    {"rcu_stall", BOOTED "[ 40.0] rcu: INFO: rcu_preempt self-detected stall on CPU\n" ENDED,
     REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: rcu: INFO: rcu_preempt self-detected stall on CPU "
              "(during section \"boot daemons\")\n1..2\n"},
    {"crashed_process", BOOTED "[ 3.0] korvane[61]: segfault at 0 ip 08049000 error 4\n" ENDED,
     REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: korvane[61]: segfault at 0 ip 08049000 error 4 "
              "(during section \"boot daemons\")\n1..2\n"},
    // An OOM kill that sysrq was asked for dumps the worker's stack, which is no trouble; a
    // report of trouble within it, a dump after it, or an OOM kill nobody asked for are.
    {"asked_oom", BOOTED OOM_ASKED OOM_REPORT ENDED, REPORTED,
     ENDED_OK "ok 2 - b: no kernel warnings in 11 console lines\n1..2\n"},
    {"oom_not_asked", BOOTED OOM_REPORT ENDED, REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: CPU: 0 PID: 7 Comm: kworker/0:0 Not tainted 6.1.0 "
              "(during section \"boot daemons\")\n"
              "# Call Trace: (during section \"boot daemons\")\n1..2\n"},
    {"warning_in_asked_oom",
     BOOTED OOM_ASKED "[ 5.1] kworker/0:0 invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL)\n"
                      "[ 5.2] WARNING: CPU: 0 PID: 7 at mm/oom_kill.c:1000\n"
                      "[ 5.3] Out of memory: Killed process 608 (korvane)\n" ENDED,
     REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: WARNING: CPU: 0 PID: 7 at mm/oom_kill.c:1000 "
              "(during section \"boot daemons\")\n1..2\n"},
    {"dump_after_asked_oom",
     BOOTED OOM_ASKED OOM_REPORT "[ 6.0] CPU: 1 PID: 60 Comm: korvane Not tainted 6.1.0\n" ENDED,
     REPORTED,
     ENDED_OK "not ok 2 - b: kernel trouble: CPU: 1 PID: 60 Comm: korvane Not tainted 6.1.0 "
              "(during section \"boot daemons\")\n1..2\n"},
    // The init died: the kernel panics and, booted with panic=-1, restarts at once; QEMU,
    // started with -no-reboot, then ends as cleanly as after a power-off.
    {"init_died",
     BOOTED "[ 2.0] Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b\n",
     "@vm == raw first-read\n@vm == boot daemons\n@vm x\n",
     "not ok 1 - b: reported to its end, then powered off\n"
     "# the report stops in section \"boot daemons\"\n"
     "# the console never shows the guest's last section\n"
     "not ok 2 - b: kernel trouble: Kernel panic - not syncing: Attempted to kill init! "
     "exitcode=0x0000000b (during section \"boot daemons\")\n1..2\n"},
    {"off_before_the_end", BOOTED "[ 2.0] reboot: Power down\n",
     "@vm == raw first-read\n@vm == boot daemons\n",
     "not ok 1 - b: reported to its end, then powered off\n"
     "# the report stops in section \"boot daemons\"\n"
     "# the console never shows the guest's last section\n"
     "ok 2 - b: no kernel warnings in 5 console lines\n1..2\n"},
    {"end_but_no_power_off", BOOTED "[ 9.0] korvane-vm: == done\n", REPORTED,
     "not ok 1 - b: reported to its end, then powered off\n"
     "# the kernel did not power off after the guest's last section\n"
     "ok 2 - b: no kernel warnings in 5 console lines\n1..2\n"},
    {"report_cut_short", BOOTED ENDED, "@vm == raw first-read\n@vm == boot da",
     "not ok 1 - b: reported to its end, then powered off\n"
     "# the report stops in section \"boot da\"\n"
     "ok 2 - b: no kernel warnings in 6 console lines\n1..2\n"},
    {"nothing_at_all", "", "",
     "not ok 1 - b: reported to its end, then powered off\n# the guest reported nothing\n"
     "# the console never shows the guest's last section\n"
     "not ok 2 - b: the kernel's console is empty\n1..2\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failing case would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class CompareConsole : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        console_ = std::string(dir_) + "/console";
        report_ = std::string(dir_) + "/report";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first; a further file written
        // there would have to be unlinked here as well.
        for (const std::string &f : {console_, report_}) {
            unlink(f.c_str());
        }
        rmdir(dir_);
    }
    // NOLINTBEGIN(misc-non-private-member-variables-in-classes): the fixture's tests use them
    char dir_[32] = "/tmp/korvane-console.XXXXXX";
    std::string console_, report_;
    // NOLINTEND(misc-non-private-member-variables-in-classes)
};

TEST_P(CompareConsole, VerdictsAsTap) {
    const Case &c = GetParam();
    // The unnamed stream closes at the end of its statement, so the bytes are in the file before
    // the program starts. An empty text still creates the file, which makes nothing_at_all an
    // empty input and not an unreadable one.
    std::ofstream(console_) << c.console;
    std::ofstream(report_) << c.report;
    RunResult r =
        run_program(KORVANE_VM_COMPARE, {"korvane-vm-compare", "console", "b", console_, report_});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // The status is derived from the expected text, so no row has to state it: one "not ok"
    // anywhere means 1, as for kasan, and none means 0, as for clean.
    EXPECT_EQ(r.status, std::string(c.out).find("not ok") == std::string::npos ? 0 : 1);
}

// The row's name ends the test's name, as in Kernel/CompareConsole.VerdictsAsTap/clean. GoogleTest
// accepts only letters, digits and underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(Kernel, CompareConsole, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// More than twenty reports: the first names the check, the next nineteen follow, and the rest
// are counted.
TEST(CompareConsoleMany, RestCounted) {
    char dir[32] = "/tmp/korvane-console.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string console = std::string(dir) + "/console", report = std::string(dir) + "/report";
    {
        std::ofstream c(console);
        // The last section starts before the warnings, so each of them is placed in section
        // "done"; check 1 still passes because the power-off comes after them.
        c << "korvane-vm: == done\n";
        for (int i = 0; i < 25; i++) {
            c << "WARNING: " << i << "\n";
        }
        c << "reboot: Power down\n";
        std::ofstream(report) << "@vm == done\n";
    }
    RunResult r =
        run_program(KORVANE_VM_COMPARE, {"korvane-vm-compare", "console", "b", console, report});
    std::string out =
        ENDED_OK "not ok 2 - b: kernel trouble: WARNING: 0 (during section \"done\")\n";
    // Report 0 stands on the check's own line and 1 to 19 follow it; of the 25 written, 20 to 24
    // remain, hence the 5 below.
    for (int i = 1; i < 20; i++) {
        out += "# WARNING: " + std::to_string(i) + " (during section \"done\")\n";
    }
    out += "# and 5 more\n1..2\n";
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, 1);
    unlink(console.c_str());
    unlink(report.c_str());
    rmdir(dir);
}

// korvane-vm-compare trouble: the console of a boot that QEMU crashed under, which never ran to
// its end and may hold no line at all, for its reports of trouble alone.
TEST(CompareTrouble, OnlyTheReportsOfTrouble) {
    const struct {
        const char *console;
        const char *out;
    } table[] = {
        {BOOTED, "ok 1 - b: no kernel warnings in 4 console lines\n1..1\n"},
        {"", "ok 1 - b: no kernel warnings in 0 console lines\n1..1\n"},
        {BOOTED "[ 1.5] BUG: spinlock bad magic on CPU 1, korvane/60\n",
         "not ok 1 - b: kernel trouble: BUG: spinlock bad magic on CPU 1, korvane/60 (during "
         "section \"boot daemons\")\n1..1\n"},
    };
    char dir[32] = "/tmp/korvane-console.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string console = std::string(dir) + "/console";
    for (const auto &row : table) {
        std::ofstream(console) << row.console;
        RunResult r =
            run_program(KORVANE_VM_COMPARE, {"korvane-vm-compare", "trouble", "b", console});
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, std::string(row.out).find("not ok") == std::string::npos ? 0 : 1);
    }
    RunResult r = run_program(KORVANE_VM_COMPARE,
                              {"korvane-vm-compare", "trouble", "b", "/nonexistent/console"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvane-vm-compare: cannot read /nonexistent/console\n");
    EXPECT_EQ(r.status, 2);
    unlink(console.c_str());
    rmdir(dir);
}

// What it cannot read gives no verdict and status 2, for vm/check to count as a failure.
TEST(CompareConsoleUnreadable, NoVerdictAndStatusTwo) {
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"korvane-vm-compare", "console", "b", "/nonexistent/console", "/dev/null"},
             {"korvane-vm-compare", "console", "b", "/dev/null", "/nonexistent/report"}}) {
        RunResult r = run_program(KORVANE_VM_COMPARE, args);
        EXPECT_EQ(r.out, "");
        // The index picks the path that cannot be read: 3, the console, in the first run, and 3 +
        // 1 = 4, the report, where the console is /dev/null.
        EXPECT_EQ(r.err,
                  "korvane-vm-compare: cannot read " + args[3 + (args[3] == "/dev/null")] + "\n");
        EXPECT_EQ(r.status, 2);
    }
}

} // namespace
