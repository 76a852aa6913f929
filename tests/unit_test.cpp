/*
 * Checks the helpers that need no running kernel call: the mapping between tunables and function
 * codes, the description table, the turning of raw results into errno, and number parsing. The
 * tests share no fixture and can run in any order. Those that look at errno set it themselves just
 * before the call. Table rows pair an input with its expected outcome, and SCOPED_TRACE names the
 * row that failed.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "kernel/korvane.h"
#include "tests/support/texts.h"

// Codes come in pairs after the two fixed ones, 0 and 1: tunable 3 is read with 8 and written with
// 9, and both must map back to 3.
TEST(FunctionCodes, ReadAndWriteCodesOfEveryTunable) {
    for (int32_t i = 0; i < 9; i++) {
        SCOPED_TRACE("tunable " + std::to_string(i));
        EXPECT_EQ(korvane_read_code(i), 2 * i + 2);
        EXPECT_EQ(korvane_write_code(i), 2 * i + 3);
        EXPECT_EQ(korvane_tunable(korvane_read_code(i)), i);
        EXPECT_EQ(korvane_tunable(korvane_write_code(i)), i);
    }
    EXPECT_EQ(korvane_read_code(0), 2);
    EXPECT_EQ(korvane_write_code(0), 3);
    EXPECT_EQ(korvane_read_code(8), 18);
    EXPECT_EQ(korvane_write_code(8), 19);
    EXPECT_EQ(korvane_code_daemon, 0);
    EXPECT_EQ(korvane_code_flush, 1);
}

TEST(ParamDescriptions, VersionThenNineDescriptionsThenEndMarker) {
    EXPECT_STREQ(param_descriptions[0], "1.4");
    EXPECT_STREQ(program_version, "1.4");
    std::vector<std::string> walked;
    // Starts at 1 to skip the version; the null entry is the only thing that ends this walk.
    for (const char *const *d = param_descriptions + 1; *d != nullptr; d++) {
        walked.push_back(*d);
    }
    EXPECT_EQ(walked, tunable_descriptions);
}

TEST(ResultConvention, NegativeBecomesErrnoOthersPassUnchanged) {
    const struct Case {
        int32_t raw, result, err;
    } cases[] = {
        {0, 0, 12345},                    // errno left as it was
        {-1, -1, EPERM},                  // EPERM
        {-22, -1, EINVAL},                // EINVAL
        {-38, -1, ENOSYS}, {1, 1, 12345}, // a positive result is passed on, errno untouched
        {7, 7, 12345},     {INT32_MIN, -1, INT32_MIN}, // no positive counterpart: wraps to itself
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kernel result " + std::to_string(c.raw));
        // Set anew for each row, as an earlier row may have changed it; finding 12345 afterwards
        // proves that errno was not touched.
        errno = 12345;
        EXPECT_EQ(korvane_result(c.raw), c.result);
        EXPECT_EQ(errno, c.err);
    }
}

#if !defined(__i386__)
TEST(ResultConvention, HostBuildReportsTheCallMissing) {
    int32_t value = 99;
    errno = 0;
    EXPECT_EQ(korvane(korvane_read_code(0), (intptr_t)&value), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(value, 99);
}
#endif

// Leading blanks and one sign are accepted, then digits up to the first other character, so "0x10"
// stops at the x and gives 0. Values out of range stick at the nearer limit instead of wrapping.
TEST(ConvertNumber, AsStrtolBaseTenClampedToThirtyTwoBits) {
    const struct Case {
        const char *text;
        int32_t value;
    } cases[] = {
        {"60", 60},
        {"abc", 0},
        {"", 0},
        {" +42xyz", 42},
        {"\t\n -7", -7},
        {"-1", -1},
        {"12 34", 12},
        {"0x10", 0},
        {"007", 7},
        {"+", 0},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", -2147483647 - 1},
        {"-99999999999999999999999", -2147483647 - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE('"' + std::string(c.text) + '"');
        EXPECT_EQ(convert_number(c.text), c.value);
    }
}
