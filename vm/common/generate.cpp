// The checks made from a seed: command lines and raw scripts (see generate.h).
#include "vm/common/generate.h"

#include <limits.h>
#include <stdlib.h>

#include <iterator>

#include "kernel/korvane.h"
#include "vm/common/cases.h"

namespace {

// splitmix64: the same numbers from the same seed on every machine and word size.
struct numbers {
    uint64_t state;

    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // 0 .. n-1.
    uint32_t below(uint32_t n) {
        return (uint32_t)(next() % n);
    }
    // True once in n.
    bool one_in(uint32_t n) {
        return below(n) == 0;
    }
    int32_t any32() {
        return (int32_t)(uint32_t)next();
    }
    template <typename T, size_t n> const T &among(const T (&choices)[n]) {
        return choices[below((uint32_t)n)];
    }
};

// The numbers of one stream of a seed: each line and each script has its own.
numbers stream(uint64_t seed, uint64_t kind, uint64_t number) {
    numbers n{seed};
    n.state ^= n.next() + kind * 0xd1b54a32d192ed03ULL;
    n.state ^= n.next() + number * 0x8cb92ba72f3d8dd7ULL;
    n.next();
    return n;
}

// The decimal text of v, the same from every C library.
std::string decimal(long long v) {
    bool negative = v < 0;
    unsigned long long u = negative ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    std::string digits;
    do {
        digits.insert(digits.begin(), (char)('0' + u % 10));
        u /= 10;
    } while (u != 0);
    return negative ? "-" + digits : digits;
}

// A value for an option, as strtol will read it: numbers, the 32-bit edges and beyond them,
// and text that is only partly a number or not one at all.
std::string option_value(numbers &n) {
    static const char *const edges[] = {
        "0",           "-0",          "2147483647",           "2147483648",
        "-2147483648", "-2147483649", "4294967295",           "4294967296",
        "-4294967296", "007",         "18446744073709551616", "-99999999999999999999",
    };
    static const char *const not_numbers[] = {"",   " ",  "abc",      "+", "-",
                                              "\t", "x1", "\xc3\xa9", "."};
    static const char *const tails[] = {"", "", "x", " ", "abc", "0x", "\n", "e5", "-1"};
    static const char *const options[] = {"-d", "-3", "-h", "--", "-s", "-x"};
    switch (n.below(10)) {
    case 0:
    case 1:
        return decimal(n.any32());
    case 2:
    case 3:
        return decimal((long long)n.below(130) - 30);
    case 4:
    case 5:
        return n.among(edges);
    case 6:
        return n.among(not_numbers);
    case 7: { // blanks, a sign, digits, a tail
        std::string s(n.below(3), n.one_in(2) ? ' ' : '\t');
        s += n.one_in(2) ? (n.one_in(2) ? "+" : "-") : "";
        s += decimal(n.below(100000));
        return s + n.among(tails);
    }
    case 8:
        return n.among(options); // taken as the value all the same
    default:
        return decimal((long long)n.any32() * (long long)n.below(5));
    }
}

// One word or option with its value, added to args.
void add_item(numbers &n, std::vector<std::string> &args) {
    static const char *const unknown[] = {"-9", "-x", "-D", "-?", "-:", "-e", "--d", "--help"};
    static const char *const words[] = {"word", "korvane", "1", "", " ", "d", "x-d", "=", "\xff"};
    static const char *const clusters[] = {"-dd", "-dh", "-hd", "-ddd"};
    std::string digit(1, (char)('0' + n.below(9)));
    uint32_t w = n.below(100);
    if (w < 16) {
        args.push_back("-d");
    } else if (w < 40) {
        args.push_back("-" + digit);
        args.push_back(option_value(n));
    } else if (w < 48) {
        args.push_back("-" + digit + option_value(n)); // attached; an empty value takes the next
    } else if (w < 58) {
        args.push_back(n.one_in(2) ? "-s" : "-f");
        args.push_back(option_value(n));
    } else if (w < 62) {
        args.push_back((n.one_in(2) ? "-s" : "-f") + option_value(n));
    } else if (w < 66) {
        args.push_back("-d" + digit); // the digit takes the next word
        args.push_back(option_value(n));
    } else if (w < 70) {
        args.push_back(n.among(clusters));
    } else if (w < 72) {
        args.push_back("-h");
    } else if (w < 78) {
        args.push_back(n.among(unknown));
    } else if (w < 81) {
        args.push_back("--"); // the end of the options
    } else if (w < 84) {
        args.push_back("-"); // a word, not an option
    } else {
        args.push_back(n.among(words));
    }
}

raw_step call_step(int32_t code, data_kind kind, int32_t value) {
    raw_step s;
    s.call = raw_call{code, kind, value};
    return s;
}

// A held daemon's step; its flags, among "restart", "again", "waits" and "jumps".
raw_step daemon_step(const std::string &flags, std::vector<daemon_act> acts) {
    raw_step s;
    s.daemon = true;
    auto has = [&](const char *flag) { return flags.find(flag) != std::string::npos; };
    s.held =
        daemon_scene{has("restart"), has("again"), has("waits"), has("jumps"), std::move(acts)};
    return s;
}

// A data word for code: an address for a read, mostly a good one; a value for anything else.
raw_call data_for(numbers &n, int32_t code) {
    if (korvane_is_read(code) && n.below(3) != 0) {
        static const data_kind kinds[] = {
            data_kind::good,     data_kind::good,     data_kind::good,      data_kind::null,
            data_kind::page_end, data_kind::page_end, data_kind::read_only, data_kind::no_access,
            data_kind::unmapped, data_kind::high,     data_kind::top};
        data_kind kind = n.among(kinds);
        return raw_call{code, kind, kind == data_kind::page_end ? (int32_t)(1 + n.below(4)) : 0};
    }
    // A read's own value is an address below 64 KiB, which nothing maps: a random one might be
    // mapped on one machine and not on another.
    if (korvane_is_read(code)) {
        return raw_call{code, data_kind::value, (int32_t)n.below(0x10000)};
    }
    return raw_call{code, data_kind::value, n.one_in(2) ? n.any32() : (int32_t)n.below(1000)};
}

int32_t code_for(numbers &n) {
    static const int32_t odd[] = {-2, -1, 20, 21, 22, 134, INT32_MIN, INT32_MAX, 0x10002, -18};
    uint32_t w = n.below(20);
    if (w < 14) {
        return korvane_read_code(0) +
               (int32_t)n.below(korvane_first_unknown_code - korvane_read_code(0));
    }
    if (w < 16) {
        return 1;
    }
    if (w < 17) {
        return 0;
    }
    return n.one_in(3) ? n.any32() : n.among(odd);
}

} // namespace

const char *caller_name(caller who) {
    switch (who) {
    case caller::root:
        return "root";
    case caller::user:
        return "user";
    case caller::root_without_admin:
        return "root-without-admin";
    case caller::user_with_admin:
        return "user-with-admin";
    }
    return "?";
}

bool caller_named(const std::string &name, caller &who) {
    for (caller c : every_caller) {
        if (name == caller_name(c)) {
            who = c;
            return true;
        }
    }
    return false;
}

uint32_t caller_uid(caller who) {
    return who == caller::root || who == caller::root_without_admin ? 0 : ordinary_uid;
}

bool caller_admin(caller who) {
    return who == caller::root || who == caller::user_with_admin;
}

generated_line generate_line(uint64_t seed, long number) {
    numbers n = stream(seed, 1, (uint64_t)number);
    generated_line line;
    line.number = number;
    uint32_t w = n.below(20);
    line.who = w < 8    ? caller::root
               : w < 14 ? caller::user
               : w < 17 ? caller::root_without_admin
                        : caller::user_with_admin;
    for (uint32_t items = n.below(9); items > 0; items--) {
        add_item(n, line.args);
    }
    if (n.one_in(8)) {
        static const char *const wanting[] = {"-0", "-4", "-8", "-s", "-f", "-d7"};
        line.args.push_back(n.among(wanting)); // its value is missing
    }
    return line;
}

std::string listed(const generated_line &line) {
    return "line " + decimal(line.number) + " " + command_line(caller_name(line.who), line.args);
}

std::vector<raw_step> generate_raw(uint64_t seed, caller who) {
    numbers n = stream(seed, 2, (uint64_t)who);
    std::vector<raw_step> steps;
    // Every code and the first two unknown ones, each with the data word it takes; code 0 is a
    // claim of the daemon's place.
    std::vector<int32_t> codes{INT32_MIN, -1};
    for (int32_t code = 0; code <= korvane_first_unknown_code + 1; code++) {
        codes.push_back(code);
    }
    codes.insert(codes.end(), {134, INT32_MAX});
    for (int32_t code : codes) {
        bool plain = code == 0 || code == 1;
        steps.push_back(korvane_is_read(code)
                            ? call_step(code, data_kind::good, 0)
                            : call_step(code, data_kind::value, plain ? 0 : n.any32()));
    }
    // The edges of a read's address, for the first tunable, the last and one between.
    for (int32_t code : {korvane_read_code(0), korvane_read_code(korvane_tunable_count - 1),
                         korvane_read_code((int32_t)n.below(korvane_tunable_count))}) {
        for (data_kind kind : {data_kind::null, data_kind::read_only, data_kind::no_access,
                               data_kind::unmapped, data_kind::high, data_kind::top}) {
            steps.push_back(call_step(code, kind, 0));
        }
        for (int32_t before = 1; before <= 4; before++) {
            steps.push_back(call_step(code, data_kind::page_end, before));
        }
    }
    for (int i = 0; i < 40; i++) {
        raw_step s;
        s.call = data_for(n, code_for(n));
        steps.push_back(s);
    }
    // Held daemons: the ways in and out that matter, then random ones.
    using a = daemon_act;
    steps.push_back(daemon_step("", {a::claim, a::usr1, a::claim, a::flush, a::kill}));
    steps.push_back(daemon_step("restart again", {a::usr1, a::claim, a::usr2, a::usr1, a::term}));
    steps.push_back(daemon_step("again", {a::usr1, a::usr2, a::stop, a::cont, a::intr}));
    steps.push_back(daemon_step("", {a::stop, a::claim, a::usr1, a::cont, a::claim, a::intr}));
    steps.push_back(daemon_step("restart", {a::hangup, a::stop, a::kill}));
    steps.push_back(daemon_step("", {a::stop, a::term}));
    // Out of the call in a handler, or back in its program after one, the daemon has given
    // its place up; stopped there, it keeps it.
    steps.push_back(daemon_step("waits", {a::usr1, a::take, a::release, a::claim, a::term}));
    steps.push_back(daemon_step("waits again", {a::usr1, a::release, a::claim, a::term}));
    steps.push_back(
        daemon_step("waits", {a::usr1, a::stop, a::take, a::cont, a::release, a::kill}));
    steps.push_back(daemon_step("jumps", {a::usr1, a::take, a::release, a::kill}));
    steps.push_back(daemon_step("jumps restart", {a::usr1, a::release, a::claim, a::intr}));
    static const daemon_act meanwhile[] = {a::usr1,  a::usr2, a::hangup, a::stop,    a::cont,
                                           a::claim, a::take, a::flush,  a::release, a::read};
    static const daemon_act endings[] = {a::term, a::intr, a::kill};
    static const char *const flags[] = {"",      "restart",     "again", "restart again",
                                        "waits", "waits again", "jumps", "jumps restart"};
    for (int i = 0; i < 8; i++) {
        std::vector<daemon_act> acts;
        for (uint32_t k = 1 + n.below(6); k > 0; k--) {
            acts.push_back(n.among(meanwhile));
        }
        acts.push_back(n.among(endings));
        steps.push_back(daemon_step(n.among(flags), acts));
    }
    return steps;
}

const char *act_name(daemon_act act) {
    static const char *const names[] = {"usr1",  "usr2", "hangup",  "stop",  "cont",
                                        "claim", "take", "release", "flush", "read",
                                        "term",  "intr", "kill"};
    static_assert(std::size(names) == (size_t)daemon_act::kill + 1, "a name for every act");
    return names[(int)act];
}

std::string describe(const raw_step &step) {
    if (step.daemon) {
        std::string s = "daemon";
        s += step.held.restart ? " restart" : "";
        s += step.held.again ? " again" : "";
        s += step.held.waits ? " waits" : "";
        s += step.held.jumps ? " jumps" : "";
        s += ":";
        for (daemon_act act : step.held.acts) {
            s += " " + std::string(act_name(act));
        }
        return s;
    }
    static const char *const kinds[] = {"value",     "good",     "null", "page-end", "read-only",
                                        "no-access", "unmapped", "high", "top"};
    static_assert(std::size(kinds) == (size_t)data_kind::top + 1, "a name for every kind");
    const raw_call &c = step.call;
    std::string s = "call " + decimal(c.code) + " " + kinds[(int)c.kind];
    if (c.kind == data_kind::value || c.kind == data_kind::page_end) {
        s += " " + decimal(c.value);
    }
    return s;
}

bool whole_number(const std::string &text, uint64_t &value) {
    char *end = nullptr;
    value = strtoull(text.c_str(), &end, 10);
    return !text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0';
}
