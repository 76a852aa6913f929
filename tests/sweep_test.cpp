// Many generated command lines, run through the shipped binary under the
// simulated kernel and checked against a small model of what each must do.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/simrun.h"
#include "tests/support/texts.h"

namespace {

using Tunables = std::array<int32_t, ksim::tunable_count>;

struct Expected {
    std::string out, err; // err without the option parser's own diagnostics
    int status = 0;
    Tunables tunables = ksim::default_tunables;
};

int32_t clamp32(const char *text) {
    long long n = strtoll(text, nullptr, 10);
    return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : (int32_t)n;
}

std::string printf_string(const char *format, auto... args) {
    char buf[256];
    snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// What the program must do with argv when reads from code refused_read on and
// writes of refused_write are refused with errno err, run by an ordinary user.
Expected model(std::vector<std::string> argv, int32_t refused_read, int32_t refused_write,
               int err) {
    Expected e;
    std::vector<char *> av;
    av.reserve(argv.size() + 1);
    for (std::string &a : argv) {
        av.push_back(a.data());
    }
    av.push_back(nullptr);
    // The same parser the program uses, quiet, from a fresh start.
    optind = 0;
    opterr = 0;
    bool listed = false;
    int32_t holder = 0;
    int c;
    while ((c = getopt((int)argv.size(), av.data(), "-dhs:f:1:2:3:4:5:6:7:8:0:")) != -1) {
        if (c == 1) {
            continue; // a word that is not an option
        }
        if (c == 'd') {
            listed = true;
            e.out += version_line;
            for (int i = 0; i < ksim::tunable_count; i++) {
                int32_t code = 2 * i + 2;
                bool refused = code >= refused_read;
                if (!refused) {
                    holder = e.tunables[i];
                }
                e.out += printf_string("%d: %5d %s\n", i, holder, tunable_descriptions[i].c_str());
                if (refused) {
                    e.err += printf_string("tessimar:(%d) korvane(%08x,&d)=-1 %d\n", i, code, err);
                    break;
                }
            }
        } else if (c >= '0' && c <= '8') {
            int i = c - '0';
            int32_t value = clamp32(optarg);
            if (2 * i + 3 == refused_write) {
                e.err += printf_string("tessimar: korvane(%d,%d)=-1 %d\n", 2 * i + 3, value, err);
                e.status = 1;
                return e;
            }
            e.tunables[i] = value;
        } else if (c != 's' && c != 'f') {
            e.err += usage_for(argv[0]);
            e.status = 1;
            return e;
        }
    }
    if (!listed) {
        e.err += not_superuser(argv[0]);
    }
    return e;
}

const char *const numbers[] = {
    "0",
    "60",
    "-1",
    " +42xyz",
    "abc",
    "",
    "  7",
    "\t-3",
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "99999999999999999999",
    "+",
    "-",
    "12abc",
    "0x1f",
    "007",
    " ",
    "-0",
};
const char *const words[] = {"word", "-9", "-x", "-", "--", "-dd", "-hd", "--foo", "-d9", "x-d"};

std::vector<std::string> command_line(std::mt19937 &rng, const std::string &argv0) {
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    auto number = [&]() -> std::string {
        if (pick(4) == 0) {
            return std::to_string((int32_t)rng());
        }
        return numbers[pick(std::size(numbers))];
    };
    std::vector<std::string> argv = {argv0};
    int n = pick(9);
    for (int k = 0; k < n; k++) {
        switch (pick(12)) {
        case 0:
        case 1:
            argv.push_back("-d");
            break;
        case 2:
        case 3:
        case 4:
            argv.push_back("-" + std::to_string(pick(9)));
            argv.push_back(number());
            break;
        case 5:
            argv.push_back("-" + std::to_string(pick(9)) + number()); // attached
            break;
        case 6:
            argv.push_back(pick(2) ? "-s" : "-f");
            argv.push_back(number());
            break;
        case 7:
            argv.push_back(words[pick(std::size(words))]);
            break;
        case 8:
            argv.push_back("-d" + std::to_string(pick(9))); // -d, then a digit taking the next word
            argv.push_back(number());
            break;
        case 9:
            if (pick(4) == 0) {
                argv.push_back("-h");
            }
            break;
        default:
            argv.push_back(number());
            break;
        }
    }
    if (pick(6) == 0) {
        const char *needs[] = {"-s", "-f", "-0", "-8"};
        argv.push_back(needs[pick(4)]); // its argument is missing
    }
    return argv;
}

// Drops the lines the option parser writes itself.
std::string without_parser_lines(const std::string &err, const std::string &argv0) {
    std::regex parser("^" + std::regex_replace(argv0, std::regex(R"([/.])"), R"(\$&)") +
                      ": (invalid option -- '.'|option requires an argument -- '.')$");
    std::istringstream in(err);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, parser)) {
            kept += line + "\n";
        }
    }
    return kept;
}

std::string shown(const std::vector<std::string> &argv) {
    std::string s;
    for (const std::string &a : argv) {
        s += " '" + a + "'";
    }
    return s;
}

// The sweep's size and seed: KORVANE_SWEEP_LINES lines in all (split among the
// shards), generated from KORVANE_SWEEP_SEED; KORVANE_SWEEP_LINE runs that one
// line alone. Every line has a generator of its own, so a failure can be run
// again by its seed and number.
long env_number(const char *name, long fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : fallback;
}

constexpr int shards = 8;

class Sweep : public testing::TestWithParam<int> {};

TEST_P(Sweep, GeneratedCommandLinesDoWhatTheyMust) {
    const long total = env_number("KORVANE_SWEEP_LINES", 320);
    const unsigned seed = (unsigned)env_number("KORVANE_SWEEP_SEED", 0x6b76);
    const long only = env_number("KORVANE_SWEEP_LINE", -1);
    const int errnos[] = {EPERM, EINVAL, EIO};
    for (long k = GetParam(); k < total; k += shards) {
        if (only >= 0 && k != only) {
            continue;
        }
        std::seed_seq line_seed{seed, (unsigned)k};
        std::mt19937 rng(line_seed);
        std::vector<std::string> argv = command_line(rng, KORVANE_BIN);
        int32_t refused_read = rng() % 3 == 0 ? 2 + 2 * (int32_t)(rng() % 9) : INT32_MAX;
        int32_t refused_write = rng() % 3 == 0 ? 3 + 2 * (int32_t)(rng() % 9) : -1;
        int err = errnos[rng() % 3];
        ksim::Config config;
        config.argv = argv;
        config.euid = 1000;
        config.any_caller = true; // its reads and writes are answered unless refused below
        for (int32_t code = refused_read; code <= 18; code += 2) {
            config.rules.push_back(ksim::refuse(code, err));
        }
        if (refused_write >= 0) {
            config.rules.push_back(ksim::refuse(refused_write, err));
        }
        SimRun r = run_sim(config);
        Expected e = model(argv, refused_read, refused_write, err);
        SCOPED_TRACE("command line:" + shown(argv) + " refused read from " +
                     std::to_string(refused_read) + ", write " + std::to_string(refused_write) +
                     "\nagain: KORVANE_SWEEP_SEED=" + std::to_string(seed) +
                     " KORVANE_SWEEP_LINES=" + std::to_string(total) +
                     " KORVANE_SWEEP_LINE=" + std::to_string(k));
        EXPECT_EQ(r.report.status, e.status);
        EXPECT_EQ(r.out, e.out);
        EXPECT_EQ(without_parser_lines(r.err, KORVANE_BIN), e.err);
        EXPECT_EQ(r.report.tunables, e.tunables);
        ASSERT_EQ(r.report.processes.size(), 1u);
        EXPECT_EQ(r.report.processes[0].fate, ksim::Fate::exited);
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Sweep, testing::Range(0, shards));

} // namespace
