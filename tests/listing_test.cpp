// The listing and the settings of the shipped binary, against the simulated
// kernel that has call 134.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/support/cases.h"
#include "tests/support/simrun.h"
#include "tests/support/texts.h"

namespace {

using ktest::PrintTo;

using ksim::Rule;
using Tunables = std::array<int32_t, ksim::tunable_count>;

Tunables with(std::initializer_list<std::pair<int, int32_t>> changes) {
    Tunables t = ksim::default_tunables;
    for (auto [i, v] : changes) {
        t[i] = v;
    }
    return t;
}

// An ordinary user whose calls the kernel answers as the superuser's.
constexpr bool any_caller = true;

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<Rule> rules;
    std::string out, err;
    int status;
    Tunables after;
    uint32_t euid = superuser;
    bool any_caller = false;
};

// A positive answer leaves errno alone: nothing in these runs has set it, so
// the messages show 0.
const Case cases[] = {
    {"full_listing", {"-d"}, {}, default_listing, "", 0, ksim::default_tunables},
    {"listing_ignores_the_delays",
     {"-s", "7", "-d", "-f", "1"},
     {},
     default_listing,
     "",
     0,
     ksim::default_tunables},
    {"set_then_list", {"-3", "60", "-d"}, {}, listing(with({{3, 60}})), "", 0, with({{3, 60}})},
    {"list_then_set", {"-d", "-3", "60"}, {}, default_listing, "", 0, with({{3, 60}})},
    {"list_twice",
     {"-d", "-d"},
     {},
     default_listing + default_listing,
     "",
     0,
     ksim::default_tunables},
    {"settings_take_effect",
     {"-0", "10", "-1", "-20", "-4", "abc", "-8", "99999999999", "-5", " +7x", "-d"},
     {},
     listing(with({{0, 10}, {1, -20}, {4, 0}, {8, 2147483647}, {5, 7}})),
     "",
     0,
     with({{0, 10}, {1, -20}, {4, 0}, {8, 2147483647}, {5, 7}})},
    {"later_setting_wins",
     {"-6", "1", "-6", "2", "-d"},
     {},
     listing(with({{6, 2}})),
     "",
     0,
     with({{6, 2}})},
    {"read_refused_midway",
     {"-d", "-0", "77", "-d"},
     {ksim::refuse_range(8, 18, EPERM)},
     version_line + listing_line(0, 25) + listing_line(1, 500) + listing_line(2, 64) +
         listing_line(3, 64) + version_line + listing_line(0, 77) + listing_line(1, 500) +
         listing_line(2, 64) + listing_line(3, 64),
     "tessimar:(3) korvane(00000008,&d)=-1 1\n"
     "tessimar:(3) korvane(00000008,&d)=-1 1\n",
     0,
     with({{0, 77}})},
    {"every_read_refused",
     {"-d"},
     {ksim::refuse_range(2, 18, EIO)},
     version_line + listing_line(0, 0),
     "tessimar:(0) korvane(00000002,&d)=-1 5\n",
     0,
     ksim::default_tunables},
    {"last_read_refused",
     {"-d"},
     {ksim::refuse(18, EINVAL)},
     version_line + listing_line(0, 25) + listing_line(1, 500) + listing_line(2, 64) +
         listing_line(3, 256) + listing_line(4, 15) + listing_line(5, 3000) + listing_line(6, 500) +
         listing_line(7, 1884) + listing_line(8, 1884),
     "tessimar:(8) korvane(00000012,&d)=-1 22\n",
     0,
     ksim::default_tunables},
    {"positive_read_answer_is_failure",
     {"-d"},
     {ksim::answer(6, 5)},
     version_line + listing_line(0, 25) + listing_line(1, 500) + listing_line(2, 500),
     "tessimar:(2) korvane(00000006,&d)=5 0\n",
     0,
     ksim::default_tunables},
    {"refused_write",
     {"-1", "9", "-3", "60", "-d", "-4", "1"},
     {ksim::refuse(9, EPERM)},
     "",
     "tessimar: korvane(9,60)=-1 1\n",
     1,
     with({{1, 9}})},
    {"refused_write_of_tunable_0",
     {"-0", "-5", "-d"},
     {ksim::refuse(3, EINVAL)},
     "",
     "tessimar: korvane(3,-5)=-1 22\n",
     1,
     ksim::default_tunables},
    {"most_negative_answer", // its negation does not fit, and wraps
     {"-8", "7"},
     {ksim::answer(19, INT32_MIN)},
     "",
     "tessimar: korvane(19,7)=-1 -2147483648\n",
     1,
     ksim::default_tunables},
    {"positive_write_answer_is_failure",
     {"-d", "-7", "12", "-2", "3"},
     {ksim::answer(17, 1)},
     default_listing,
     "tessimar: korvane(17,12)=1 0\n",
     1,
     ksim::default_tunables},
    // An ordinary user: the kernel refuses every call, the listing stops at its first read and
    // a setting ends the run.
    {"ordinary_user_listing",
     {"-d"},
     {},
     version_line + listing_line(0, 0),
     "tessimar:(0) korvane(00000002,&d)=-1 1\n",
     0,
     ksim::default_tunables,
     ordinary_user},
    {"ordinary_user_setting",
     {"-3", "60", "-d"},
     {},
     "",
     "tessimar: korvane(9,60)=-1 1\n",
     1,
     ksim::default_tunables,
     ordinary_user},
    {"ordinary_user_listing_then_setting",
     {"-d", "-0", "5"},
     {},
     version_line + listing_line(0, 0),
     "tessimar:(0) korvane(00000002,&d)=-1 1\n"
     "tessimar: korvane(3,5)=-1 1\n",
     1,
     ksim::default_tunables,
     ordinary_user},
    // An ordinary user answered as the superuser is: the listing and the settings are the same.
    {"answered_ordinary_user_sets_then_lists",
     {"-3", "60", "-d"},
     {},
     listing(with({{3, 60}})),
     "",
     0,
     with({{3, 60}}),
     ordinary_user,
     any_caller},
    {"answered_ordinary_user_refused_by_a_rule",
     {"-d", "-4", "1"},
     {ksim::refuse(11, EPERM)},
     default_listing,
     "tessimar: korvane(11,1)=-1 1\n",
     1,
     ksim::default_tunables,
     ordinary_user,
     any_caller},
};

class SimulatedKernel : public testing::TestWithParam<Case> {};

TEST_P(SimulatedKernel, OutputStatusAndTunables) {
    const Case &c = GetParam();
    // Were the listing skipped, the superuser's daemons would show in the record.
    ksim::Config config = korvane_config(c.args, c.euid);
    config.rules = c.rules;
    config.any_caller = c.any_caller;
    SimRun r = run_sim(config);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.report.status, c.status);
    EXPECT_EQ(r.report.tunables, c.after);
    EXPECT_EQ(r.report.processes.size(), 1u) << "no daemon may be started";
}

INSTANTIATE_TEST_SUITE_P(Binary, SimulatedKernel, testing::ValuesIn(cases), ktest::case_name);

// After a refused write nothing later on the line is even looked at.
TEST(SimulatedKernel, RefusedWriteEndsTheRun) {
    ksim::Config config = korvane_config({"-2", "1", "-3", "60", "-d", "-4", "1", "-9"});
    config.rules = {ksim::refuse(9, EPERM)};
    SimRun r = run_sim(config);
    EXPECT_EQ(korvane_codes(r.report), (std::vector<int32_t>{7, 9}));
    EXPECT_EQ(r.report.status, 1);
}

// The listing reads the tunables in index order, one read each.
TEST(SimulatedKernel, ListingReadsEveryTunableOnce) {
    SimRun r = run_sim(korvane_config({"-d"}));
    EXPECT_EQ(korvane_codes(r.report), (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
}

} // namespace
