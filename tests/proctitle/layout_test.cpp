// The title writer over argument areas laid out in a buffer, with guard bytes
// on both sides and the whole byte image compared after every call.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "proctitle/proctitle.h"
#include "tests/support/cases.h"

using namespace std::string_literals;

namespace {

using ktest::PrintTo;

const std::string guard(16, '\xa5');

std::string zeros(size_t n) {
    return std::string(n, '\0');
}

// One run of bytes in memory order: an argument or environment string (laid
// out with its terminating zero, its pointer put in the given slot or the next
// free one), or other bytes that no pointer refers to.
struct Piece {
    enum Kind { arg, env, other } kind;
    std::string bytes;
    int slot;
};

Piece A(std::string s, int slot = -1) {
    return {Piece::arg, std::move(s), slot};
}
Piece E(std::string s, int slot = -1) {
    return {Piece::env, std::move(s), slot};
}
Piece raw(std::string bytes) {
    return {Piece::other, std::move(bytes), -1};
}

// A laid-out area: guard, pieces, guard in buf; the pointer arrays end with a
// null entry. Offsets are into buf; an empty offset stands for a null pointer.
struct Memory {
    std::vector<char> buf;
    std::vector<char *> argv, envp;
    std::vector<std::optional<size_t>> argv_off, env_off;
    int argc = 0;

    std::string bytes() const {
        return std::string(buf.begin(), buf.end());
    }
};

Memory lay_out(const std::vector<Piece> &pieces, int argc = -1) {
    Memory m;
    std::string image = guard;
    for (const Piece &p : pieces) {
        if (p.kind == Piece::other) {
            image += p.bytes;
            continue;
        }
        auto &offs = p.kind == Piece::arg ? m.argv_off : m.env_off;
        size_t slot = p.slot >= 0 ? (size_t)p.slot : offs.size();
        if (offs.size() <= slot) {
            offs.resize(slot + 1);
        }
        offs[slot] = image.size();
        image += p.bytes;
        image += '\0';
    }
    image += guard;
    m.argc = argc >= 0 ? argc : (int)m.argv_off.size();
    if ((int)m.argv_off.size() < m.argc) {
        m.argv_off.resize(m.argc);
    }
    m.buf.assign(image.begin(), image.end());
    for (auto [offs, ptrs] : {std::pair{&m.argv_off, &m.argv}, std::pair{&m.env_off, &m.envp}}) {
        for (const auto &o : *offs) {
            ptrs->push_back(o ? m.buf.data() + *o : nullptr);
        }
        ptrs->push_back(nullptr);
    }
    return m;
}

struct Case {
    const char *name;
    std::vector<Piece> layout;
    std::vector<std::string> titles;
    std::vector<std::string> images; // the bytes between the guards after each title
    int argc = -1;                   // -1: the number of arguments laid out
    bool no_environment = false;     // the list itself null, as clearenv() leaves it
};

const Case cases[] = {
    {.name = "shorter_than_argv0",
     .layout = {A("/usr/sbin/korvane"), A("-s"), A("9"), E("A=1")},
     .titles = {"update (sync)"},
     .images = {"update (sync)"s + zeros(5) +
                "-s\0"
                "9\0"
                "A=1\0"s}},
    {.name = "exactly_argv0",
     .layout = {A("/usr/sbin/korvan"), A("-d"), E("A=1")},
     .titles = {"korvane (daemon)"},
     .images = {"korvane (daemon)\0"
                "-d\0"
                "A=1\0"s}},
    {.name = "longer_all_adjacent",
     .layout = {A("korvane"), A("-f"), A("3"), E("HOME=/"), E("TERM=linux")},
     .titles = {"korvane (daemon)"},
     .images = {"korvane (daemon)"s + zeros(15)}},
    // argv[1] lies elsewhere; argv[2] continues argv[0] and the environment follows.
    {.name = "gap_after_argv0_then_argv2",
     .layout = {A("korvane", 0), A("-s", 2), A("5", 3), E("A=1"), raw("##"), A("-x", 1)},
     .titles = {"update (korvane)"},
     .images = {"update (korvane)\0"
                "##"
                "-x\0"s}},
    {.name = "no_adjacent_string",
     .layout = {A("abcd"), raw("#"), A("-d"), raw("#"), E("A=1")},
     .titles = {"korvane (daemon)"},
     .images = {"korv\0"
                "#-d\0"
                "#A=1\0"s}},
    // The string after the arguments is not in the (empty) list, so it stays.
    {.name = "empty_environment",
     .layout = {A("korvane"), A("--flush"), A("5"), raw("HOME=/\0"s)},
     .titles = {"korvane (daemon)"},
     .images = {"korvane (daemon)"s + zeros(2) + "HOME=/\0"s}},
    {.name = "no_environment_list",
     .layout = {A("korvane"), A("--flush"), A("5"), raw("HOME=/\0"s)},
     .titles = {"korvane (daemon)"},
     .images = {"korvane (daemon)"s + zeros(2) + "HOME=/\0"s},
     .no_environment = true},
    {.name = "empty_strings",
     .layout = {A("korvane"), A(""), A(""), A("-d"), E(""), E("PATH=/bin")},
     .titles = {"korvane (daemon)"},
     .images = {"korvane (daemon)"s + zeros(8)}},
    // What the kernel hands a program started with no arguments at all.
    {.name = "empty_argv0",
     .layout = {A(""), E("A=1")},
     .titles = {"ab"},
     .images = {"ab"s + zeros(3)}},
    {.name = "empty_title",
     .layout = {A("korvane"), A("-d")},
     .titles = {""},
     .images = {zeros(8) + "-d\0"s}},
    {.name = "longer_than_area",
     .layout = {A("korvane"), A("-d"), E("A=1")},
     .titles = {"update (korvane) and more"},
     .images = {"update (korvan\0"s}},
    {.name = "as_long_as_area",
     .layout = {A("update"), A("-s"), A("60"), E("X=")},
     .titles = {"korvane (daemon)"},
     .images = {"korvane (daemon\0"s}},
    {.name = "argc_zero",
     .layout = {A("korvane"), E("A=1")},
     .titles = {"korvane (daemon)"},
     .images = {"korvane\0"
                "A=1\0"s},
     .argc = 0},
    {.name = "argv0_null",
     .layout = {E("A=1")},
     .titles = {"korvane (daemon)"},
     .images = {"A=1\0"s},
     .argc = 1},
    // The daemons' own sequences: the second call fits in the first title.
    {.name = "daemon_then_sync",
     .layout = {A("korvane"), E("HOME=/"), E("TERM=linux")},
     .titles = {"korvane (daemon)", "update (sync)"},
     .images = {"korvane (daemon)"s + zeros(10), "update (sync)"s + zeros(13)}},
    {.name = "update_then_sync",
     .layout = {A("korvane"), A("-f"), A("1"), E("HOME=/root")},
     .titles = {"update (korvane)", "update (sync)"},
     .images = {"update (korvane)"s + zeros(8), "update (sync)"s + zeros(11)}},
    // After a short title argv[1] no longer follows argv[0]: the area shrinks.
    {.name = "area_shrinks_after_short_title",
     .layout = {A("/usr/sbin/korvane"), A("-d"), E("A=1")},
     .titles = {"update (sync)", "korvane (daemon)"},
     .images = {"update (sync)"s + zeros(5) +
                    "-d\0"
                    "A=1\0"s,
                "korvane (daem"s + zeros(5) +
                    "-d\0"
                    "A=1\0"s}},
    // One pass in argument order: argv[1] follows argv[2], but only after argv[1] was looked at.
    {.name = "arguments_out_of_order",
     .layout = {A("korvane", 0), A("-s", 2), A("-f", 1), E("A=1")},
     .titles = {"korvane (daemon)"},
     .images = {"korvane (d\0"
                "-f\0"
                "A=1\0"s}},
    {.name = "environment_gap_skipped",
     .layout = {A("korvane"), E("A=1", 0), E("C=3", 2), raw("#"), E("B=2", 1)},
     .titles = {"update (sync)"},
     .images = {"update (sync)"s + zeros(3) + "#B=2\0"s}},
    // environ[1] follows the arguments, but the list is looked at only through environ[0].
    {.name = "first_environment_string_elsewhere",
     .layout = {A("kv-prog"), E("B=2", 1), raw("#"), E("A=1", 0)},
     .titles = {"update (sync)"},
     .images = {"update \0"
                "B=2\0"
                "#A=1\0"s}},
};

class Layouts : public testing::TestWithParam<Case> {};

TEST_P(Layouts, ImageAfterEachTitle) {
    const Case &c = GetParam();
    ASSERT_EQ(c.titles.size(), c.images.size());
    Memory m = lay_out(c.layout, c.argc);
    const auto argv = m.argv, envp = m.envp;
    for (size_t i = 0; i < c.titles.size(); i++) {
        SCOPED_TRACE("title \"" + c.titles[i] + "\"");
        set_process_title_env(m.argv.data(), m.argc, c.no_environment ? nullptr : m.envp.data(),
                              c.titles[i].c_str());
        EXPECT_EQ(m.bytes(), guard + c.images[i] + guard);
        EXPECT_EQ(m.argv, argv);
        EXPECT_EQ(m.envp, envp);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Layouts, testing::ValuesIn(cases), ktest::case_name);

// The area an independent reading of the rules gives for the image as it is
// now: [argv[0], end], extended by each string in list order that begins
// right after it. Returns its size in bytes.
size_t model_area(const std::string &image, const Memory &m) {
    auto end_of = [&](size_t off) { return image.find('\0', off); };
    size_t start = *m.argv_off[0], end = end_of(start);
    for (int k = 1; k < m.argc; k++) {
        if (m.argv_off[k] == end + 1) {
            end = end_of(end + 1);
        }
    }
    if (!m.env_off.empty() && m.env_off[0] == end + 1) {
        for (const auto &o : m.env_off) {
            if (o == end + 1) {
                end = end_of(end + 1);
            }
        }
    }
    return end - start + 1;
}

// What the call must leave: argv[0]'s own bytes replaced when the title fits
// there, else the whole area cleared and the title, cut to leave the last
// byte zero, at its start.
void model_title(std::string &image, const Memory &m, const std::string &title) {
    size_t start = *m.argv_off[0];
    size_t a = image.find('\0', start) - start;
    size_t n = title.size() <= a ? a + 1 : model_area(image, m);
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(start), n, '\0');
    image.replace(start, std::min(title.size(), n - 1), title, 0, n - 1);
}

// Many layouts: strings of random lengths in list order, some after a gap of
// stray bytes, some arguments and environment strings laid out elsewhere
// (after the rest, out of reach), and several titles in turn.
TEST(RandomLayouts, OnlyTheAreaChanges) {
    const uint32_t seed = 0x6b76u;
    std::mt19937 rng(seed); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same layouts every run
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto text = [&](int len) {
        std::string s;
        for (int i = 0; i < len; i++) {
            s += "abcdefghijklmnopqrstuvwxyz ()=-/"[pick(0, 31)];
        }
        return s;
    };
    const char *own_titles[] = {"korvane (daemon)", "update (korvane)", "update (sync)"};

    for (int round = 0; round < 3000 && !HasFailure(); round++) {
        std::vector<Piece> pieces, elsewhere;
        size_t first_area = 0; // grows while the strings follow on
        bool follows_on = true;
        bool env0_elsewhere = false;
        std::string description;
        auto add = [&](Piece::Kind kind, int slot, bool is_argv0) {
            std::string s = text(pick(0, 3) == 0 ? 0 : pick(1, 12));
            if (!is_argv0 && pick(0, 9) == 0) {
                elsewhere.push_back({kind, s, slot});
                description += kind == Piece::arg ? " a-far" : " e-far";
                env0_elsewhere |= kind == Piece::env && slot == 0;
                return;
            }
            if (!is_argv0 && pick(0, 3) == 0) {
                int gap = pick(1, 3);
                std::string stray;
                for (int i = 0; i < gap; i++) {
                    stray += (char)pick(1, 255);
                }
                pieces.push_back(raw(stray));
                follows_on = false;
                description += " gap" + std::to_string(gap);
            }
            if (kind == Piece::env && env0_elsewhere) {
                follows_on = false;
            }
            pieces.push_back({kind, s, slot});
            description += (kind == Piece::arg ? " a" : " e") + std::to_string(s.size());
            if (follows_on) {
                first_area += s.size() + 1;
            }
        };
        int argc = pick(1, 6), envc = pick(0, 6);
        for (int k = 0; k < argc; k++) {
            add(Piece::arg, k, k == 0);
        }
        for (int k = 0; k < envc; k++) {
            add(Piece::env, k, false);
        }
        pieces.push_back(raw("#"));
        pieces.insert(pieces.end(), elsewhere.begin(), elsewhere.end());

        Memory m = lay_out(pieces);
        const std::string original = m.bytes();
        const auto argv = m.argv, envp = m.envp;
        const size_t start = *m.argv_off[0];
        std::string expected = original;
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ":" +
                     description);
        ASSERT_EQ(model_area(expected, m), first_area);

        for (int call = pick(1, 4); call > 0 && !HasFailure(); call--) {
            size_t a = strlen(m.argv[0]);
            size_t n = model_area(expected, m);
            std::string title;
            switch (pick(0, 3)) {
            case 0:
                title = own_titles[pick(0, 2)];
                break;
            case 1:
                title = text(pick(0, (int)a + 1));
                break;
            case 2:
                title = text(std::max(0, (int)n + pick(-2, 2)));
                break;
            default:
                title = text(pick(0, (int)first_area + 8));
            }
            SCOPED_TRACE("title of " + std::to_string(title.size()));
            set_process_title_env(m.argv.data(), m.argc, m.envp.data(), title.c_str());
            model_title(expected, m, title);

            std::string now = m.bytes();
            EXPECT_EQ(now, expected);
            EXPECT_EQ(now.substr(0, start), original.substr(0, start));
            EXPECT_EQ(now.substr(start + first_area), original.substr(start + first_area));
            // The next call measures argv[0] as this title, or as its cut.
            size_t shown = title.size() <= a ? title.size() : std::min(title.size(), n - 1);
            EXPECT_EQ(std::string(m.argv[0]), title.substr(0, shown));
            EXPECT_EQ(m.argv, argv);
            EXPECT_EQ(m.envp, envp);
        }
    }
}

} // namespace
