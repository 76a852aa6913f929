// korvane-vm-compare's verdicts on a guest's report: TAP, byte for byte, and its status. vm/check
// takes its checks over as they stand, so a verdict lost or misread here is one check-vm never
// makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/cases.h"
#include "tests/support/run.h"
#include "tests/support/texts.h"
#include "vm/common/line.h"

namespace {

using ktest::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest's printer finds it

struct Case {
    const char *name;
    const char *expected; // the expectation file
    const char *console;  // the guest's serial console
    const char *out;      // the verdicts
    int status;
};

const Case cases[] = {
    {"all_match", "# a comment\n== a\nx\nmeasure m 1..3\n== b\n",
     "Linux version\r\n@vm == a\r\n@vm x\r\n[ 1.0] noise\r\n@vm measure m 2\r\n@vm == b\r\n",
     "ok 1 - boot: a\nok 2 - boot: b\n1..2\n", 0},
    {"differs_missing_and_extra", "== a\nx\n== b\n", "@vm == a\n@vm y\n@vm == c\n",
     "not ok 1 - boot: a\n# expected: x\n# actual:   y\nnot ok 2 - boot: b (not reported)\n"
     "not ok 3 - boot: c (not expected)\n1..3\n",
     1},
    {"measure_out_of_range", "== a\nmeasure m 1..3\n", "@vm == a\n@vm measure m 4\n",
     "not ok 1 - boot: a\n# expected: measure m 1..3\n# actual:   measure m 4\n1..1\n", 1},
    {"lines_before_any_section", "== a\n", "@vm stray\n@vm == a\n",
     "ok 1 - boot: a\nnot ok 2 - boot: (no section) (not expected)\n1..2\n", 1},
    {"cut_short_report", "== a\none\ntwo\n", "@vm == a\n@vm one\n",
     "not ok 1 - boot: a\n# expected: two\n# actual:   (no line)\n1..1\n", 1},
    // A guest's text never turns a failure into a TODO.
    {"names_hold_no_directive", "== x # TODO\nline\n", "@vm == x # TODO\n",
     "not ok 1 - boot: x \\# TODO\n# expected: line\n# actual:   (no line)\n1..1\n", 1},
    {"nothing_expected_nothing_reported", "", "", "1..0\n", 0},
};

class CompareExpect : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        expected_ = std::string(dir_) + "/expected";
        console_ = std::string(dir_) + "/console";
    }
    void TearDown() override {
        for (const std::string &f : {expected_, console_}) {
            unlink(f.c_str());
        }
        rmdir(dir_);
    }
    // NOLINTBEGIN(misc-non-private-member-variables-in-classes): the fixture's tests use them
    char dir_[32] = "/tmp/korvane-compare.XXXXXX";
    std::string expected_, console_;
    // NOLINTEND(misc-non-private-member-variables-in-classes)
};

TEST_P(CompareExpect, VerdictsAsTap) {
    const Case &c = GetParam();
    std::ofstream(expected_) << c.expected;
    std::ofstream(console_) << c.console;
    RunResult r = run_program(KORVANE_VM_COMPARE,
                              {"korvane-vm-compare", "expect", "boot", expected_, console_});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Report, CompareExpect, testing::ValuesIn(cases), ktest::case_name);

// What it cannot read gives no verdict at all, and status 2, for the caller to count as a
// failure of its own.
TEST(CompareUnreadable, NoVerdictAndStatusTwo) {
    const struct {
        std::vector<std::string> args;
        const char *err;
    } table[] = {
        {{"expect", "boot", "/nonexistent/expected", "/dev/null"},
         "korvane-vm-compare: cannot read /nonexistent/expected\n"},
        {{"expect", "boot", "/dev/null", "/nonexistent/console"},
         "korvane-vm-compare: cannot read /nonexistent/console\n"},
        {{"sim", "/bin/false", "/nonexistent/cases", "/dev/null"},
         "korvane-vm-compare: cannot read /nonexistent/cases\n"},
    };
    for (const auto &row : table) {
        std::vector<std::string> argv{"korvane-vm-compare"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        RunResult r = run_program(KORVANE_VM_COMPARE, argv);
        EXPECT_EQ(r.out, "") << row.err;
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, 2) << row.err;
    }
}

#ifdef KORVANE_BIN
// The shared command lines against the simulator's own run of each: a verdict per case the
// commands boot ran, the differences line by line, nothing for a case of another boot.
TEST(CompareSim, EachCaseAgainstTheSimulator) {
    const std::string cases = "# three lines for the commands boot, one for the stock boot\n"
                              "list root commands -d\n"
                              "one-shot user commands,stock\n"
                              "stock-list root stock -d\n"
                              "daemons root commands -f 1\n";
    // What the guest reports for a case, on a kernel with the default tunables.
    auto reported = [](const std::string &name, const std::string &who, const std::string &args,
                       const std::string &out, const std::string &err,
                       const std::string &flushes = "+0", const std::string &left = "none") {
        std::string s = "@vm == case " + name + "\n@vm command " + who + args + "\n";
        s += "@vm stdout " + quote(out) + "\n@vm stderr " + quote(err) + "\n";
        return s + "@vm status exit 0\n@vm tunables 25 500 64 256 15 3000 500 1884 2\n" +
               "@vm flushes " + flushes + "\n@vm left " + left + "\n";
    };
    const std::string list = reported("list", "root", " \"-d\"", default_listing, "");
    const std::string one_shot = reported("one-shot", "user", "", "", not_superuser("korvane"));
    // Under the simulator the update process flushes three times before it is parked, and
    // both daemons are left, killed when the run ends.
    const std::string daemons =
        reported("daemons", "root", " \"-f\" \"1\"", "", "", "+3", "2 processes");
    const std::string other_listing = listing({26, 500, 64, 256, 15, 3000, 500, 1884, 2});
    const std::string changed = reported("list", "root", " \"-d\"", other_listing, "");
    struct {
        const char *name;
        std::string console;
        std::string out;
        int status;
    } table[] = {
        {"all match", "Linux\r\n" + list + one_shot + daemons,
         "ok 1 - sim: case list\nok 2 - sim: case one-shot\nok 3 - sim: case daemons\n1..3\n", 0},
        {"a line differs", changed + one_shot + daemons,
         "not ok 1 - sim: case list\n"
         "# kernel:    stdout " +
             quote(other_listing) + "\n# simulator: stdout " + quote(default_listing) +
             "\nok 2 - sim: case one-shot\nok 3 - sim: case daemons\n1..3\n",
         1},
        {"a case not reported", list + daemons,
         "ok 1 - sim: case list\nnot ok 2 - sim: case one-shot (the guest did not report "
         "it)\nok 3 - sim: case daemons\n1..3\n",
         1},
    };
    char dir[] = "/tmp/korvane-compare-sim.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string cases_file = std::string(dir) + "/cases", console = std::string(dir) + "/console";
    std::ofstream(cases_file) << cases;
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        std::ofstream(console) << row.console;
        RunResult r = run_program(KORVANE_VM_COMPARE,
                                  {"korvane-vm-compare", "sim", KORVANE_BIN, cases_file, console});
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, row.status);
    }
    unlink(cases_file.c_str());
    unlink(console.c_str());
    rmdir(dir);
}
#endif

} // namespace
