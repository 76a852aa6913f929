// What the comparison's modes share: reading their inputs, their verdicts as TAP, and holding
// the guest's lines against the simulator's.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "trace/proc.h"
#include "vm/common/report.h"

// The bytes of a file; a file that cannot be read ends the comparison with status 2, which
// counts as a failure: no verdict without its input.
inline std::string read_input(const std::string &path) {
    bool ok = false;
    std::string text = ktrace::read_file(path, &ok);
    if (!ok) {
        std::cerr << "korvane-vm-compare: cannot read " << path << "\n";
        exit(2);
    }
    return text;
}

// The verdicts as TAP: numbered checks, each difference a "# " line under its
// check, and the plan once every check is in, so that a reader can tell a
// report cut short from a whole one.
struct tap_report {
    int count = 0;
    int failed = 0;

    void check(bool ok, const std::string &what, const std::vector<std::string> &details = {}) {
        count++;
        failed += !ok;
        std::cout << (ok ? "ok " : "not ok ") << count << " - " << description(what) << "\n";
        for (const std::string &d : details) {
            std::cout << "# " << d << "\n";
        }
    }

    // Prints the plan; the exit status of the comparison.
    int done() const {
        std::cout << "1.." << count << "\n";
        return failed ? 1 : 0;
    }

    // One line, with # and \ escaped, so that no text of the guest's reads as
    // a directive (a TODO would pass a failed check).
    static std::string description(const std::string &text) {
        std::string out;
        for (char c : text) {
            if (c == '#' || c == '\\') {
                out += '\\';
            }
            out += c == '\n' ? ' ' : c;
        }
        return out;
    }
};

// The last section of the report named name, or null.
inline const report_section *find_section(const std::vector<report_section> &report,
                                          const std::string &name) {
    const report_section *found = nullptr;
    for (const report_section &s : report) {
        found = s.name == name ? &s : found;
    }
    return found;
}

// Where the guest's lines and the simulator's differ, a pair of detail lines for each line that
// does ("kernel:" and "simulator:").
inline std::vector<std::string> line_differences(const std::vector<std::string> &kernel,
                                                 const std::vector<std::string> &simulator) {
    std::vector<std::string> diffs;
    size_t n = std::max(kernel.size(), simulator.size());
    for (size_t i = 0; i < n; i++) {
        std::string k = i < kernel.size() ? kernel[i] : "(no line)";
        std::string s = i < simulator.size() ? simulator[i] : "(no line)";
        if (k != s) {
            diffs.push_back("kernel:    " + k);
            diffs.push_back("simulator: " + s);
        }
    }
    return diffs;
}
