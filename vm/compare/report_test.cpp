// The report's line form, as the guest writes it and the host reads it back:
// a fault here would let check-vm pass on output it never compared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/common/cases.h"
#include "vm/common/line.h"
#include "vm/common/report.h"

namespace {

TEST(ReportQuote, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    // The counter is an int because a char cannot hold 256, so a char counter would never end the
    // loop.
    for (int c = 0; c < 256; c++) {
        all += (char)c;
    }
    std::string quoted = quote(all + "\"\\ end ");
    // A quoted text has to stay on one report line, and the console ends its lines with \r\n, so
    // neither byte may appear raw.
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    EXPECT_EQ(quoted.find('\r'), std::string::npos);
    // unquote moves pos from the opening quote to just past the closing one; the later check
    // against quoted.size() shows that nothing was left unread.
    size_t pos = 0;
    std::string back;
    ASSERT_TRUE(unquote(quoted, pos, back));
    EXPECT_EQ(back, all + "\"\\ end ");
    EXPECT_EQ(pos, quoted.size());
    // A double quote becomes \x22 rather than \", so inside quoted text a bare double quote can
    // only be the closing one.
    EXPECT_EQ(quote("a \n\t\"\\"), R"("a \n\x09\x22\\")");
}

TEST(ReportQuote, RefusesWhatQuoteNeverWrites) {
    // In order: no closing quote, an unknown escape, one hex digit instead of two, digits that are
    // not hex, no opening quote, and a backslash with nothing after it.
    for (const char *bad : {R"("open)", R"("\q")", R"("\x4")", R"("\xZZ")", R"(plain)", R"("\)"}) {
        size_t pos = 0;
        std::string bytes;
        EXPECT_FALSE(unquote(bad, pos, bytes)) << bad;
    }
}

TEST(ReportCases, ReadsNamesUsersBootsAndQuotedWords) {
    // A case is a name, a user, a comma-separated list of boots, then its arguments. Runs of
    // spaces separate words, but a quoted word keeps its own: " 42x\x09" arrives with its leading
    // space and a real tab.
    std::vector<command_case> cases;
    std::string error;
    ASSERT_TRUE(parse_cases("# comment\n\n"
                            "a   root commands,stock -d\n"
                            "b user commands -5 \" 42x\\x09\" -d\n"
                            "c user stock\n",
                            cases, error));
    ASSERT_EQ(cases.size(), 3u);
    EXPECT_EQ(cases[0].args, (std::vector<std::string>{"-d"}));
    EXPECT_EQ(cases[1].who, "user");
    EXPECT_EQ(cases[1].args, (std::vector<std::string>{"-5", " 42x\t", "-d"}));
    EXPECT_TRUE(cases[2].args.empty());
    EXPECT_TRUE(case_in_boot(cases[0], "stock"));
    EXPECT_FALSE(case_in_boot(cases[1], "stock"));
    // A boot matches by its whole name, so a prefix of a listed one is not enough.
    EXPECT_FALSE(case_in_boot(cases[0], "stoc"));

    // An unknown user, a missing boot list, and text directly after a closing quote.
    for (const char *bad : {"x admin commands -d\n", "x root\n", "x root commands \"-d\"x\n"}) {
        cases.clear();
        EXPECT_FALSE(parse_cases(bad, cases, error)) << bad;
    }
}

TEST(ReportLines, MeasuresMatchTheirRangeAndNothingElse) {
    // Both ends of a range count: 4..6 takes 4 and 6 but not 3 or 7. The number must be whole,
    // with nothing after it, and may be negative. Outside a measure line, 4..6 is plain text, so
    // "status 5" does not match it.
    const struct {
        const char *expected, *actual;
        bool match;
    } table[] = {
        {"status exit 0", "status exit 0", true},
        {"status exit 0", "status exit 0 ", false},
        {"measure flushes 4..6", "measure flushes 4", true},
        {"measure flushes 4..6", "measure flushes 6", true},
        {"measure flushes 4..6", "measure flushes 3", false},
        {"measure flushes 4..6", "measure flushes 7", false},
        {"measure flushes 4..6", "measure flushes 5x", false},
        {"measure flushes 4..6", "measure flushes ", false},
        {"measure flushes 4..6", "measure syncs 5", false},
        {"measure flushes 0..0", "measure flushes 0", true},
        {"measure flushes -2..-1", "measure flushes -1", true},
        {"status 4..6", "status 5", false},
    };
    for (const auto &row : table) {
        EXPECT_EQ(line_matches(row.expected, row.actual), row.match)
            << row.expected << " / " << row.actual;
    }
}

TEST(ReportSections, ComeOffTheConsoleLineForLine) {
    // Kernel output is mixed in with the report, and only lines with the @vm prefix count. The
    // last line, cut off after the bare prefix, must add neither a section nor an empty line.
    std::string console = "Linux version 6.1\r\n"
                          "@vm == first\r\n"
                          "@vm a 1\r\n"
                          "[    1.0] kernel line\r\n"
                          "@vm == second\r\n"
                          "@vm b\r\n"
                          "@vm";
    std::vector<report_section> got = parse_report(console, true);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "first");
    EXPECT_EQ(got[0].lines, (std::vector<std::string>{"a 1"}));
    EXPECT_EQ(got[1].lines, (std::vector<std::string>{"b"}));

    // With false the text is read as an expectations file: no prefix, and # lines are skipped.
    std::vector<report_section> expected = parse_report("# note\n== first\na 1\nextra\n", false);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_TRUE(section_differences(expected[0], expected[0]).empty());
    // The expected section comes first. "a 1" agrees on both sides and is not listed; the shorter
    // side shows "(no line)", whichever it is.
    EXPECT_EQ(section_differences(expected[0], got[0]),
              (std::vector<std::string>{"expected: extra", "actual:   (no line)"}));
    EXPECT_EQ(section_differences(got[0], expected[0]),
              (std::vector<std::string>{"expected: (no line)", "actual:   extra"}));
}

} // namespace
