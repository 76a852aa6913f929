// The host's side of the report (vm/common/line.h): a console read back
// into its sections, each opened by a line "== NAME", and held against what
// is expected. Values that depend on timing come as "measure NAME N", which
// the host checks against a range; everything else must match exactly.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "vm/common/line.h"

// A report read back: its sections, each a "== NAME" line and the lines
// under it, without the prefix and the carriage returns of the serial line.
struct report_section {
    std::string name;
    std::vector<std::string> lines;
};

// Takes the report lines out of a console log (or, with prefixed false, a
// file of expected lines, where # starts a comment line). Text before the
// first section header lands in a section without a name.
inline std::vector<report_section> parse_report(const std::string &text, bool prefixed) {
    std::vector<report_section> sections;
    const std::string prefix = report_prefix;
    for (std::string line : split_lines(text)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (prefixed) {
            if (line.rfind(prefix, 0) != 0) {
                continue;
            }
            line = line.substr(prefix.size());
        } else if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.rfind("== ", 0) == 0) {
            sections.push_back({line.substr(3), {}});
        } else {
            if (sections.empty()) {
                sections.push_back({"", {}});
            }
            sections.back().lines.push_back(line);
        }
    }
    return sections;
}

// An expected line matches the same text, or, when it reads
// "measure NAME LO..HI", a line "measure NAME N" with LO <= N <= HI.
inline bool line_matches(const std::string &expected, const std::string &actual) {
    if (expected == actual) {
        return true;
    }
    size_t range = expected.rfind(' ');
    size_t dots = expected.find("..", range == std::string::npos ? 0 : range);
    if (expected.rfind("measure ", 0) != 0 || range == std::string::npos ||
        dots == std::string::npos || actual.compare(0, range + 1, expected, 0, range + 1) != 0) {
        return false;
    }
    auto number = [](const std::string &s, long long &n) {
        size_t used = 0;
        try {
            n = std::stoll(s, &used);
        } catch (...) {
            return false;
        }
        return used == s.size();
    };
    long long lo, hi, n;
    return number(expected.substr(range + 1, dots - range - 1), lo) &&
           number(expected.substr(dots + 2), hi) && number(actual.substr(range + 1), n) &&
           lo <= n && n <= hi;
}

// The differences between an expected and an actual section, one text per
// difference; empty when they match line for line.
inline std::vector<std::string> section_differences(const report_section &expected,
                                                    const report_section &actual) {
    std::vector<std::string> out;
    size_t n = std::max(expected.lines.size(), actual.lines.size());
    for (size_t i = 0; i < n; i++) {
        const std::string *e = i < expected.lines.size() ? &expected.lines[i] : nullptr;
        const std::string *a = i < actual.lines.size() ? &actual.lines[i] : nullptr;
        if (e && a && line_matches(*e, *a)) {
            continue;
        }
        out.push_back("expected: " + (e ? *e : std::string("(no line)")));
        out.push_back("actual:   " + (a ? *a : std::string("(no line)")));
    }
    return out;
}
