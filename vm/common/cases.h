// The shared case list, vm/cases, which the guest runs and the host expects:
// its command lines, and the report lines that name a command and count what
// it left.
#pragma once

#include <string>
#include <vector>

#include "vm/common/line.h"

// One command line of the shared case list: NAME WHO BOOTS ARG..., where WHO
// is root or user, BOOTS a comma-separated list of the boots that run it, and
// each word is plain or quoted as quote() writes it.
struct command_case {
    std::string name;
    std::string who;
    std::string boots;
    std::vector<std::string> args;
};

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
