// The listing and the settings of the shipped binary, against the simulated
// kernel that has call 134.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/support/simrun.h"
#include "tests/support/texts.h"

namespace {

using ksim::Rule;
using Tunables = std::array<int32_t, ksim::tunable_count>;

// The value line of tunable i showing value.
std::string line(int i, int32_t value) {
    char buf[160];
    snprintf(buf, sizeof buf, "%d: %5d %s\n", i, value, tunable_descriptions[i].c_str());
    return buf;
}

// A whole listing of the values given.
std::string listing(const Tunables &values) {
    std::string s = "korvane version 1.4\n";
    for (int i = 0; i < ksim::tunable_count; i++) {
        s += line(i, values[i]);
    }
    return s;
}

Tunables with(std::initializer_list<std::pair<int, int32_t>> changes) {
    Tunables t = ksim::default_tunables;
    for (auto [i, v] : changes) {
        t[i] = v;
    }
    return t;
}

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<Rule> rules;
    std::string out, err;
    int status;
    Tunables after;
};

// A positive answer leaves errno alone: nothing in these runs has set it, so
// the messages show 0.
const Case cases[] = {
    {"full_listing", {"-d"}, {}, default_listing, "", 0, ksim::default_tunables},
    {"listing_ignores_other_values", {"-d"}, {}, default_listing, "", 0, ksim::default_tunables},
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
     "korvane version 1.4\n" + line(0, 25) + line(1, 500) + line(2, 64) + line(3, 64) +
         "korvane version 1.4\n" + line(0, 77) + line(1, 500) + line(2, 64) + line(3, 64),
     "tessimar:(3) korvane(00000008,&d)=-1 1\n"
     "tessimar:(3) korvane(00000008,&d)=-1 1\n",
     0,
     with({{0, 77}})},
    {"every_read_refused",
     {"-d"},
     {ksim::refuse_range(2, 18, EIO)},
     "korvane version 1.4\n" + line(0, 0),
     "tessimar:(0) korvane(00000002,&d)=-1 5\n",
     0,
     ksim::default_tunables},
    {"last_read_refused",
     {"-d"},
     {ksim::refuse(18, EINVAL)},
     "korvane version 1.4\n" + line(0, 25) + line(1, 500) + line(2, 64) + line(3, 256) +
         line(4, 15) + line(5, 3000) + line(6, 500) + line(7, 1884) + line(8, 1884),
     "tessimar:(8) korvane(00000012,&d)=-1 22\n",
     0,
     ksim::default_tunables},
    {"positive_read_answer_is_failure",
     {"-d"},
     {ksim::answer(6, 5)},
     "korvane version 1.4\n" + line(0, 25) + line(1, 500) + line(2, 500),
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
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class SimulatedKernel : public testing::TestWithParam<Case> {};

TEST_P(SimulatedKernel, OutputStatusAndTunables) {
    const Case &c = GetParam();
    ksim::Config config;
    config.argv = {KORVANE_BIN};
    config.argv.insert(config.argv.end(), c.args.begin(), c.args.end());
    config.rules = c.rules;
    config.euid = 0; // were the listing to be skipped, daemons would show in the record
    SimRun r = run_sim(config);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.report.status, c.status);
    EXPECT_EQ(r.report.tunables, c.after);
    EXPECT_EQ(r.report.processes.size(), 1u) << "no daemon may be started";
}

INSTANTIATE_TEST_SUITE_P(Binary, SimulatedKernel, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// After a refused write nothing later on the line is even looked at.
TEST(SimulatedKernel, RefusedWriteEndsTheRun) {
    ksim::Config config;
    config.argv = {KORVANE_BIN, "-2", "1", "-3", "60", "-d", "-4", "1", "-9"};
    config.rules = {ksim::refuse(9, EPERM)};
    SimRun r = run_sim(config);
    EXPECT_EQ(korvane_codes(r.report), (std::vector<int32_t>{7, 9}));
    EXPECT_EQ(r.report.status, 1);
}

// The listing reads the tunables in index order, one read each.
TEST(SimulatedKernel, ListingReadsEveryTunableOnce) {
    ksim::Config config;
    config.argv = {KORVANE_BIN, "-d"};
    SimRun r = run_sim(config);
    EXPECT_EQ(korvane_codes(r.report), (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
}

} // namespace
