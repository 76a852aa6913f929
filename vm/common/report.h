// The line form in which the guest reports and the host reads: every report
// line on the serial console starts with report_prefix; texts travel quoted,
// with every byte outside printable ASCII, the quote and the backslash
// escaped, so that output with line feeds, blanks at the end or zero bytes
// arrives intact on one line. A report is a run of sections, each opened by
// a line "== NAME". Values that depend on timing are reported as
// "measure NAME N", which the host checks against a range; everything else
// must match exactly. The guest writes with say, section and measure; the
// host reads with parse_report and compares with section_differences.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

inline constexpr const char report_prefix[] = "@vm ";

// ---- Writing (the guest) ----

// Where the guest's report goes: its serial console.
inline int report_fd = -1;

// One report line, whole, as far as the console takes it.
inline void say(const std::string &line) {
    std::string whole = report_prefix + line + "\n";
    for (size_t done = 0; done < whole.size();) {
        ssize_t n = write(report_fd, whole.data() + done, whole.size() - done);
        if (n <= 0) {
            return;
        }
        done += (size_t)n;
    }
}

// The kernel's log (/dev/kmsg), where each section is marked as it opens, so
// that the kernel's console says in which one its messages came.
inline int kmsg_fd = -1;

// Opens the section NAME.
inline void section(const std::string &name) {
    if (kmsg_fd >= 0) {
        std::string mark = "korvane-vm: == " + name + "\n";
        (void)!write(kmsg_fd, mark.data(), mark.size());
    }
    say("== " + name);
}

// A value that depends on timing, for the host to hold against a range.
inline void measure(const std::string &name, long long value) {
    say("measure " + name + " " + std::to_string(value));
}

// ---- Quoted texts and the case list (both sides) ----

inline std::string quote(const std::string &bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f && c != '"') {
            out += (char)c;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + "\"";
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Undoes quote() on text that starts at pos with its opening quote; on
// success leaves pos after the closing quote. Refuses anything quote() would
// not have written.
inline bool unquote(const std::string &text, size_t &pos, std::string &bytes) {
    if (pos >= text.size() || text[pos] != '"') {
        return false;
    }
    bytes.clear();
    for (size_t i = pos + 1; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c != '\\') {
            bytes += c;
            continue;
        }
        if (++i >= text.size()) {
            return false;
        }
        if (text[i] == '\\') {
            bytes += '\\';
        } else if (text[i] == 'n') {
            bytes += '\n';
        } else if (text[i] == 'x' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            bytes += (char)(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return false;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One command line of the shared case list: NAME WHO BOOTS ARG..., where WHO
// is root or user, BOOTS a comma-separated list of the boots that run it, and
// each word is plain or quoted as quote() writes it.
struct command_case {
    std::string name;
    std::string who;
    std::string boots;
    std::vector<std::string> args;
};

inline bool parse_words(const std::string &line, std::vector<std::string> &words) {
    words.clear();
    for (size_t pos = 0; pos < line.size();) {
        if (line[pos] == ' ') {
            pos++;
        } else if (line[pos] == '"') {
            std::string word;
            if (!unquote(line, pos, word) || (pos < line.size() && line[pos] != ' ')) {
                return false;
            }
            words.push_back(word);
        } else {
            size_t end = line.find(' ', pos);
            if (end == std::string::npos) {
                end = line.size();
            }
            words.push_back(line.substr(pos, end - pos));
            pos = end;
        }
    }
    return true;
}

// Reads the case list from its text; blank lines and lines starting with #
// are skipped. Returns false, with the bad line in error, on a malformed one.
inline bool parse_cases(const std::string &text, std::vector<command_case> &cases,
                        std::string &error) {
    for (const std::string &line : split_lines(text)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        if (!parse_words(line, fields) || fields.size() < 3 ||
            (fields[1] != "root" && fields[1] != "user")) {
            error = line;
            return false;
        }
        cases.push_back({fields[0], fields[1], fields[2], {fields.begin() + 3, fields.end()}});
    }
    return true;
}

inline bool case_in_boot(const command_case &c, const std::string &boot) {
    std::string list = "," + c.boots + ",";
    return list.find("," + boot + ",") != std::string::npos;
}

// The report line that counts the processes a command line left: "left none",
// "left 1 process", "left N processes".
inline std::string left_count_line(size_t n) {
    return n == 0   ? "left none"
           : n == 1 ? "left 1 process"
                    : "left " + std::to_string(n) + " processes";
}

// The report line that names a command line and who ran it: "command WHO ARG...", each
// argument quoted.
inline std::string command_line(const std::string &who, const std::vector<std::string> &args) {
    std::string line = "command " + who;
    for (const std::string &a : args) {
        line += " " + quote(a);
    }
    return line;
}

// ---- Reading (the host) ----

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
