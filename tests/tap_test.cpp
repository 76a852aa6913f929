// The checking scripts' TAP library: what a script prints through it, byte for byte, its status,
// and how prove's own parser (TAP::Parser, from perl) reads that: a fault here lets a check that
// failed pass in CI, or a report cut short count as whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/cases.h"
#include "tests/support/run.h"

namespace {

using ktest::PrintTo;

// The line that sources the library.
const std::string source_library = ". " KORVANE_TAP_SH "\n";

// Runs body in sh with the library sourced.
RunResult run_script(const std::string &body) {
    return run_program("/bin/sh", {"sh", "-c", source_library + body});
}

// How TAP::Parser, which prove reads with, takes the TAP text: the numbers of the checks it
// counts as passed (a failing TODO among them) and failed, the plan, and what it found amiss.
const char parser_view[] = R"(
use TAP::Parser;
local $/;
my $p = TAP::Parser->new({tap => scalar <STDIN>});
my @bail;
while (my $r = $p->next) { push @bail, $r->explanation if $r->is_bailout }
print "passed: @{[$p->passed]}\n";
print "failed: @{[$p->failed]}\n";
print "plan: @{[$p->plan // '']}\n";
print "good plan: @{[$p->is_good_plan ? 'yes' : 'no']}\n";
print "bail out: @bail\n" if @bail;
print "parse error: $_\n" for $p->parse_errors;
)";

std::string parsed(const std::string &tap) {
    Started perl("/usr/bin/perl", {"perl", "-e", parser_view}, {.input = true});
    EXPECT_TRUE(perl.send(tap));
    RunResult r = perl.finish();
    EXPECT_EQ(r.status, 0) << "perl with TAP::Parser did not run (apt-get install perl): " << r.err;
    return r.out;
}

struct Case {
    const char *name;
    const char *body;   // the script after the library is sourced
    const char *out;    // its standard output
    int status;         // its exit status
    const char *parser; // how TAP::Parser reads out
    const char *err = "";
};

const Case cases[] = {
    {"passes", "tap_ok first\ntap_ok second\ntap_done\n",
     "ok 1 - first\nok 2 - second\n1..2\n# all 2 passed\n", 0,
     "passed: 1 2\nfailed: \nplan: 1..2\ngood plan: yes\n"},
    {"failure_and_detail",
     "tap_ok first\ntap_not_ok second\ntap_diag one two\nprintf 'line a\\n  line b' | tap_diag\n"
     "tap_done\n",
     "ok 1 - first\nnot ok 2 - second\n# one two\n# line a\n#   line b\n1..2\n"
     "# 1 passed, 1 failed: 2\n",
     1, "passed: 1\nfailed: 2\nplan: 1..2\ngood plan: yes\n"},
    {"nothing_ran_is_a_failure", "tap_done\n",
     "not ok 1 - no check ran\n1..1\n# 0 passed, 1 failed: 1\n", 1,
     "passed: \nfailed: 1\nplan: 1..1\ngood plan: yes\n"},
    // Unescaped, the first would read as a TODO, which passes whatever its ok says.
    {"descriptions_hold_no_directive",
     "tap_not_ok 'broke # TODO not really'\ntap_ok 'two\nlines \\ and # SKIP'\ntap_done\n",
     "not ok 1 - broke \\# TODO not really\nok 2 - two lines \\\\ and \\# SKIP\n1..2\n"
     "# 1 passed, 1 failed: 1\n",
     1, "passed: 2\nfailed: 1\nplan: 1..2\ngood plan: yes\n"},
    {"check_runs_a_command",
     "tap_check 'it holds' test 1 = 1\n"
     "tap_check 'it breaks' sh -c 'echo out; echo err >&2; exit 3'\ntap_done\n",
     "ok 1 - it holds\nnot ok 2 - it breaks\n# out\n# err\n"
     "# status 3: sh -c echo out; echo err >&2; exit 3\n1..2\n# 1 passed, 1 failed: 2\n",
     1, "passed: 1\nfailed: 2\nplan: 1..2\ngood plan: yes\n"},
    {"relay_numbers_on",
     "tap_ok before\ntap_relay inner 1 <<'EOF'\nok 1 - a\n# note\nnot ok 2 - b \\# c\nok - d\n"
     "stray line\n1..3\nEOF\ntap_done\n",
     "ok 1 - before\nok 2 - a\n# note\nnot ok 3 - b \\# c\nok 4 - d\n# stray line\n1..4\n"
     "# 3 passed, 1 failed: 3\n",
     1, "passed: 1 2 4\nfailed: 3\nplan: 1..4\ngood plan: yes\n"},
    {"relay_obeys_no_directive",
     "tap_relay inner 0 <<'EOF'\nnot ok 1 - flaky # TODO\nok 2 # SKIP no disk\n1..2\nEOF\n"
     "tap_done\n",
     "not ok 1 - flaky \\# TODO\nok 2 - \\# SKIP no disk\n1..2\n# 1 passed, 1 failed: 1\n", 1,
     "passed: 2\nfailed: 1\nplan: 1..2\ngood plan: yes\n"},
    {"relay_cut_short", "tap_relay inner 139 <<'EOF'\nok 1 - a\nEOF\ntap_done\n",
     "ok 1 - a\nnot ok 2 - inner: no plan, the report was cut short (status 139)\n1..2\n"
     "# 1 passed, 1 failed: 2\n",
     1, "passed: 1\nfailed: 2\nplan: 1..2\ngood plan: yes\n"},
    {"relay_of_nothing", "tap_relay inner 2 </dev/null\ntap_done\n",
     "not ok 1 - inner: no check reported (status 2)\n1..1\n# 0 passed, 1 failed: 1\n", 1,
     "passed: \nfailed: 1\nplan: 1..1\ngood plan: yes\n"},
    {"relay_plan_not_filled", "tap_relay inner 0 <<'EOF'\nok 1 - a\n1..2\nEOF\ntap_done\n",
     "ok 1 - a\nnot ok 2 - inner: planned 2 checks, reported 1\n1..2\n# 1 passed, 1 failed: 2\n", 1,
     "passed: 1\nfailed: 2\nplan: 1..2\ngood plan: yes\n"},
    {"relay_status_without_failure", "tap_relay inner 1 <<'EOF'\nok 1 - a\n1..1\nEOF\ntap_done\n",
     "ok 1 - a\nnot ok 2 - inner: ended with status 1, though no check failed\n1..2\n"
     "# 1 passed, 1 failed: 2\n",
     1, "passed: 1\nfailed: 2\nplan: 1..2\ngood plan: yes\n"},
    {"run_takes_a_command_over",
     "tap_run inner sh -c 'echo \"ok 1 - inside\"; echo 1..1'\n"
     "tap_run missing sh -c 'echo cannot >&2; exit 2'\ntap_done\n",
     "ok 1 - inside\nnot ok 2 - missing: no check reported (status 2): cannot\n# cannot\n1..2\n"
     "# 1 passed, 1 failed: 2\n",
     1, "passed: 1\nfailed: 2\nplan: 1..2\ngood plan: yes\n", ""},
    // A machine's checks relayed under its name; a relay that fails carries the name too.
    {"prefix_names_every_check",
     "TAP_PREFIX=vm; export TAP_PREFIX\ntap_ok two words\ntap_check 'it holds' true\n"
     "tap_relay 'its report' 0 <<'EOF'\nnot ok 1 - inner\nEOF\nunset TAP_PREFIX\ntap_ok plain\n"
     "tap_done\n",
     "ok 1 - vm: two words\nok 2 - vm: it holds\nnot ok 3 - vm: inner\n"
     "not ok 4 - vm: its report: no plan, the report was cut short (status 0)\nok 5 - plain\n1..5\n"
     "# 3 passed, 2 failed: 3 4\n",
     1, "passed: 1 2 5\nfailed: 3 4\nplan: 1..5\ngood plan: yes\n"},
    {"bail_out_ends_the_script", "tap_ok a\ntap_bail 'no kernel # yet'\ntap_ok never\n",
     "ok 1 - a\nBail out! no kernel \\# yet\n", 1,
     "passed: 1\nfailed: \nplan: \ngood plan: no\nbail out: no kernel \\# yet\n"
     "parse error: No plan found in TAP output\n"},
    // Every check's name, a relayed one's and a relay's own failure too, from the script or
    // the environment, escaped with the rest; unset, none.
    {"prefix_names_the_checks",
     "TAP_PREFIX='on i386'\ntap_ok a\ntap_relay inner 0 <<'EOF'\nnot ok 1 - b\nEOF\n"
     "TAP_PREFIX=\ntap_ok c\n"
     "TAP_PREFIX='m #1' sh -c '. " KORVANE_TAP_SH "; tap_not_ok d; tap_done' || echo $?\n",
     "ok 1 - on i386: a\nnot ok 2 - on i386: b\n"
     "not ok 3 - on i386: inner: no plan, the report was cut short (status 0)\nok 4 - c\n"
     "not ok 1 - m \\#1: d\n1..1\n# 0 passed, 1 failed: 1\n1\n",
     0, nullptr},
    {"lines_go_where_the_script_says",
     "tap_print() { printf 'guest: %s\\n' \"$1\"; }\ntap_ok a\ntap_done\n",
     "guest: ok 1 - a\nguest: 1..1\nguest: # all 1 passed\n", 0, nullptr},
};

class Tap : public testing::TestWithParam<Case> {};

TEST_P(Tap, PrintsExactlyAndReadsAsMeant) {
    const Case &c = GetParam();
    RunResult r = run_script(c.body);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (c.parser) {
        EXPECT_EQ(parsed(r.out), c.parser);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, Tap, testing::ValuesIn(cases), ktest::case_name);

// prove itself, on a script that uses the library: its verdict and its status.
TEST(Tap, ProveReadsTheVerdict) {
    char dir[] = "/tmp/korvane-tap.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/check";
    const struct {
        const char *body, *result;
        int status;
    } table[] = {
        {"tap_ok a\ntap_ok b\ntap_done\n", "Result: PASS\n", 0},
        {"tap_ok a\ntap_not_ok b\ntap_done\n", "Result: FAIL\n", 1},
        {"tap_ok a\nexit 0\n", "Result: FAIL\n", 1},
    };
    for (const auto &row : table) {
        std::ofstream(script) << source_library << row.body;
        RunResult r = run_program("/usr/bin/prove", {"prove", "--exec", "sh", script});
        size_t last = r.out.rfind('\n', r.out.size() - 2);
        EXPECT_EQ(r.out.substr(last == std::string::npos ? 0 : last + 1), row.result)
            << row.body << r.out << r.err;
        EXPECT_EQ(r.status, row.status) << row.body;
    }
    unlink(script.c_str());
    rmdir(dir);
}

} // namespace
