// korvane-vm-compare's verdicts on a guest's report: TAP, byte for byte, and its status. vm/check
// takes its checks over as they stand, so a verdict lost or misread here is one check-vm never
// makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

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

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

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
    char dir_[32] = "/tmp/korvane-compare.XXXXXX";
    std::string expected_, console_;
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

INSTANTIATE_TEST_SUITE_P(Report, CompareExpect, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What it cannot read gives no verdict at all, and status 2, for the caller to count as a
// failure of its own.
TEST(CompareUnreadable, NoVerdictAndStatusTwo) {
    struct {
        std::vector<std::string> args;
        const char *err;
    } table[] = {
        {{"expect", "boot", "/nonexistent/expected", "/dev/null"},
         "korvane-vm-compare: cannot read /nonexistent/expected\n"},
        {{"expect", "boot", "/dev/null", "/nonexistent/console"},
         "korvane-vm-compare: cannot read /nonexistent/console\n"},
        {{"sim", "/bin/false", "/bin/false", "/nonexistent/cases", "/dev/null"},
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

} // namespace
