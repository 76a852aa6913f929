// The shipped binary against this machine's kernel, which answers call 134
// with ENOSYS (38). Only runs that are sure to end are made here: with -d,
// with a refused write, with the usage text, or as an ordinary user. A run
// that leaves a process behind fails (tests/support/run.h).
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/cases.h"
#include "tests/support/run.h"
#include "tests/support/texts.h"

namespace {

using ktest::PrintTo;

const std::string enosys_listing = version_line + listing_line(0, 0);
const std::string enosys_read_error = "tessimar:(0) korvane(00000002,&d)=-1 38\n";

struct Case {
    const char *name;
    std::vector<std::string> args; // after argv[0], which is "korvane"
    std::string out, err;
    int status;
};

const Case cases[] = {
    {"help", {"-h"}, "", usage_for("korvane"), 1},
    {"help_after_listing",
     {"-d", "-h"},
     enosys_listing,
     enosys_read_error + usage_for("korvane"),
     1},
    {"option_not_in_string",
     {"-9"},
     "",
     "korvane: invalid option -- '9'\n" + usage_for("korvane"),
     1},
    {"word_option", {"-x", "-d"}, "", "korvane: invalid option -- 'x'\n" + usage_for("korvane"), 1},
    {"missing_argument",
     {"-d", "-s"},
     enosys_listing,
     enosys_read_error + "korvane: option requires an argument -- 's'\n" + usage_for("korvane"),
     1},
    {"missing_tunable_argument",
     {"-3"},
     "",
     "korvane: option requires an argument -- '3'\n" + usage_for("korvane"),
     1},
    {"listing", {"-d"}, enosys_listing, enosys_read_error, 0},
    {"listing_twice",
     {"-d", "-d"},
     enosys_listing + enosys_listing,
     enosys_read_error + enosys_read_error,
     0},
    {"listing_with_delays", {"-s", "abc", "-d", "-f", "-1"}, enosys_listing, enosys_read_error, 0},
    {"listing_ignores_words", {"word", "-d", "other"}, enosys_listing, enosys_read_error, 0},
    {"refused_write", {"-3", "60"}, "", "tessimar: korvane(9,60)=-1 38\n", 1},
    {"refused_write_stops_parsing",
     {"-3", "60", "-d", "-9"},
     "",
     "tessimar: korvane(9,60)=-1 38\n",
     1},
    {"refused_write_tunable_0", {"-0", "60", "-d"}, "", "tessimar: korvane(3,60)=-1 38\n", 1},
    {"refused_write_tunable_8", {"-8", "2"}, "", "tessimar: korvane(19,2)=-1 38\n", 1},
    {"listing_then_refused_write",
     {"-d", "-5", "7"},
     enosys_listing,
     enosys_read_error + "tessimar: korvane(13,7)=-1 38\n",
     1},
    {"attached_argument", {"-430"}, "", "tessimar: korvane(11,30)=-1 38\n", 1},
    // The number conversions, seen through the value the write message shows.
    {"no_digits", {"-0", "abc"}, "", "tessimar: korvane(3,0)=-1 38\n", 1},
    {"empty_argument", {"-0", ""}, "", "tessimar: korvane(3,0)=-1 38\n", 1},
    {"blanks_sign_trailing", {"-0", " +42xyz"}, "", "tessimar: korvane(3,42)=-1 38\n", 1},
    {"negative", {"-0", "-1"}, "", "tessimar: korvane(3,-1)=-1 38\n", 1},
    {"largest", {"-0", "2147483647"}, "", "tessimar: korvane(3,2147483647)=-1 38\n", 1},
    {"beyond_largest", {"-0", "2147483648"}, "", "tessimar: korvane(3,2147483647)=-1 38\n", 1},
    {"far_beyond_largest",
     {"-0", "99999999999999999999"},
     "",
     "tessimar: korvane(3,2147483647)=-1 38\n",
     1},
    {"beyond_smallest", {"-0", "-2147483649"}, "", "tessimar: korvane(3,-2147483648)=-1 38\n", 1},
};

class RealKernel : public testing::TestWithParam<Case> {};

TEST_P(RealKernel, OutputAndStatusExactly) {
    const Case &c = GetParam();
    std::vector<std::string> argv = {"korvane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(KORVANE_BIN, argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Binary, RealKernel, testing::ValuesIn(cases), ktest::case_name);

TEST(RealKernel, UsageAndMessagesCarryArgvZero) {
    RunResult r = run_program(KORVANE_BIN, {"/some/where/kv", "-9"});
    EXPECT_EQ(r.err, "/some/where/kv: invalid option -- '9'\n" + usage_for("/some/where/kv"));
    EXPECT_EQ(r.status, 1);
}

// In the new process, before the program runs: the i386 close(1) fails with EIO from then on,
// as the close of a file whose last write-back failed does. The process ends if it cannot be set.
void refuse_closing_stdout() {
    constexpr unsigned i386_close = 6;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, i386_close, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        _exit(121);
    }
}

// A listing that could not be written is a failure, not a finished listing; the message names
// the first failure, the close's only when the writes went through.
TEST(RealKernel, UnwritableListingFails) {
    struct {
        const char *name;
        Spawn how;
        std::string err;
    } const unwritable[] = {
        {"full", {.stdout_path = "/dev/full"}, "No space left on device"},
        {"closed", {.close_stdout = true}, "Bad file descriptor"},
        {"full_and_close_fails",
         {.stdout_path = "/dev/full", .before_exec = refuse_closing_stdout},
         "No space left on device"},
        {"only_close_fails",
         {.stdout_path = "/dev/null", .before_exec = refuse_closing_stdout},
         "Input/output error"},
    };
    for (const auto &c : unwritable) {
        SCOPED_TRACE(c.name);
        RunResult r = run_program(KORVANE_BIN, {"korvane", "-d"}, c.how);
        EXPECT_EQ(r.err, enosys_read_error + "korvane: write error: " + c.err + "\n");
        EXPECT_EQ(r.status, 1);
    }
}

// Every user but root gets the one-shot flush and no daemon, the system's low ids too; the
// daemons a build started for one of them would fail the run. As root the program is run as
// each user from a copy that every user can reach.
TEST(RealKernel, OrdinaryUsersGetTheOneShotFlush) {
    namespace fs = std::filesystem;
    std::vector<std::optional<uid_t>> users = {std::nullopt}; // not root: as this user
    char dir[] = "/tmp/korvane-users.XXXXXX";
    std::string program = KORVANE_BIN;
    if (geteuid() == 0) {
        users = {1, 2, 100, 500, 999, 1000, 65534};
        ASSERT_NE(mkdtemp(dir), nullptr);
        program = std::string(dir) + "/korvane";
        fs::copy_file(KORVANE_BIN, program);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    for (std::optional<uid_t> uid : users) {
        SCOPED_TRACE("uid " + std::to_string(uid.value_or(geteuid())));
        RunResult r = run_program(program, {"korvane", "-f", "1", "-s", "1"}, {.user = uid});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, not_superuser("korvane"));
        EXPECT_EQ(r.status, 0);
    }
    if (geteuid() == 0) {
        fs::remove_all(dir);
    }
}

} // namespace
