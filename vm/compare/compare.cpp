// Reads what the test guest reported on its serial line and what its kernel
// wrote on the console, and holds them against what is expected:
//
//   korvane-vm-compare expect BOOT EXPECTED REPORT
//       every section of the expected report, line for line (measures
//       within their ranges), and no section more or less;
//   korvane-vm-compare sim KORVANE CASES REPORT
//       every shared command line that the guest ran, against the same line
//       run under the simulator's library: stdout, stderr, status, final
//       tunables, flushes and what was left running, read from its Report;
//   korvane-vm-compare generated KORVANE RAW SEED LINES REPORT
//       the LINES command lines and the raw scripts that SEED makes, which
//       the guest ran, against the same runs under the simulator's library
//       (see generated.h);
//   korvane-vm-compare lines SEED FIRST COUNT
//       prints COUNT of the command lines SEED makes, from line FIRST on, as
//       korvane-vm-raw --lines does, so that the two can be held together.
//   korvane-vm-compare console BOOT CONSOLE REPORT
//       that the report ran to its end and the kernel then powered off, and
//       that the kernel's console holds no report of trouble (the first
//       names the check, with the section it came in; see console.h).
//   korvane-vm-compare trouble BOOT CONSOLE
//       only the last, for the console of a boot that QEMU crashed under.
//
// Prints its verdicts as TAP, a check per section or case with the
// differences as detail and the plan last, and ends with status 1 on any
// difference, 2 when it cannot read what it compares.
#include <cstddef>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "vm/common/cases.h"
#include "vm/common/line.h"
#include "vm/common/report.h"
#include "vm/compare/console.h"
#include "vm/compare/generated.h"
#include "vm/compare/replay.h"
#include "vm/compare/verdicts.h"

namespace {

int expect(const std::string &boot, const std::string &expected_path,
           const std::string &console_path) {
    std::vector<report_section> expected = parse_report(read_input(expected_path), false);
    std::vector<report_section> actual = parse_report(read_input(console_path), true);
    std::vector<bool> used(actual.size(), false);
    tap_report tap;
    for (const report_section &e : expected) {
        size_t i = 0;
        while (i < actual.size() && (used[i] || actual[i].name != e.name)) {
            i++;
        }
        if (i == actual.size()) {
            tap.check(false, boot + ": " + e.name + " (not reported)");
            continue;
        }
        used[i] = true;
        std::vector<std::string> diffs = section_differences(e, actual[i]);
        tap.check(diffs.empty(), boot + ": " + e.name, diffs);
    }
    for (size_t i = 0; i < actual.size(); i++) {
        if (!used[i]) {
            tap.check(false, boot + ": " +
                                 (actual[i].name.empty() ? "(no section)" : actual[i].name) +
                                 " (not expected)");
        }
    }
    return tap.done();
}

int sim(const std::string &program, const std::string &cases_path,
        const std::string &console_path) {
    std::vector<command_case> all, cases;
    std::string error;
    if (!parse_cases(read_input(cases_path), all, error)) {
        std::cerr << "korvane-vm-compare: bad case line: " << error << "\n";
        return 2;
    }
    std::vector<report_section> actual = parse_report(read_input(console_path), true);
    // As the guest runs them: argv[0] "korvane", found on PATH, as root or as an ordinary user.
    guest_environment(program);
    std::vector<replay> runs;
    for (const command_case &c : all) {
        caller who = caller::root;
        if (!case_in_boot(c, "commands")) {
            continue;
        }
        if (!caller_named(c.who, who)) {
            std::cerr << "korvane-vm-compare: no caller named " << c.who << "\n";
            return 2;
        }
        cases.push_back(c);
        std::vector<std::string> argv{"korvane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        runs.push_back(
            {run_as(who, argv), [](const replayed &r) { return command_lines_of(r, true); }});
    }
    std::vector<std::vector<std::string>> simulated = replay_all(runs, jobs());
    tap_report tap;
    for (size_t i = 0; i < cases.size(); i++) {
        const command_case &c = cases[i];
        const report_section *vm = find_section(actual, "case " + c.name);
        if (!vm) {
            tap.check(false, "sim: case " + c.name + " (the guest did not report it)");
            continue;
        }
        std::vector<std::string> lines{command_line(c.who, c.args)};
        lines.insert(lines.end(), simulated[i].begin(), simulated[i].end());
        tap.check(vm->lines == lines, "sim: case " + c.name, line_differences(vm->lines, lines));
    }
    return tap.done();
}

// A check that the console holds no report of trouble, the first named in it;
// and, unless the boot may have ended before the kernel wrote a line, that it
// holds some.
void check_trouble(tap_report &tap, const std::string &boot, const console_reading &c,
                   bool may_be_empty) {
    if (c.lines == 0 && !may_be_empty) {
        tap.check(false, boot + ": the kernel's console is empty");
    } else if (c.trouble.empty()) {
        tap.check(true,
                  boot + ": no kernel warnings in " + std::to_string(c.lines) + " console lines");
    } else {
        constexpr size_t shown = 20;
        std::vector<std::string> more(
            c.trouble.begin() + 1,
            c.trouble.begin() + static_cast<std::ptrdiff_t>(std::min(c.trouble.size(), shown)));
        if (c.trouble.size() > shown) {
            more.push_back("and " + std::to_string(c.trouble.size() - shown) + " more");
        }
        tap.check(false, boot + ": kernel trouble: " + c.trouble[0], more);
    }
}

int console(const std::string &boot, const std::string &console_path,
            const std::string &report_path) {
    console_reading c = read_console(read_input(console_path));
    std::vector<report_section> report = parse_report(read_input(report_path), true);
    tap_report tap;
    std::vector<std::string> why;
    if (report.empty()) {
        why.push_back("the guest reported nothing");
    } else if (report.back().name != "done") {
        why.push_back("the report stops in section " + quote(report.back().name));
    }
    if (!c.reached_end) {
        why.push_back("the console never shows the guest's last section");
    } else if (!c.powered_off) {
        why.push_back("the kernel did not power off after the guest's last section");
    }
    tap.check(why.empty(), boot + ": reported to its end, then powered off", why);
    check_trouble(tap, boot, c, false);
    return tap.done();
}

// The console of a boot that never ran to its end (QEMU crashed under it):
// only its reports of trouble.
int trouble(const std::string &boot, const std::string &console_path) {
    console_reading c = read_console(read_input(console_path));
    tap_report tap;
    check_trouble(tap, boot, c, true);
    return tap.done();
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 4 && a[0] == "expect") {
            return expect(a[1], a[2], a[3]);
        }
        if (a.size() == 4 && a[0] == "sim") {
            return sim(a[1], a[2], a[3]);
        }
        if (a.size() == 6 && a[0] == "generated") {
            return compare_generated(a[1], a[2], a[3], a[4], a[5]);
        }
        if (a.size() == 4 && a[0] == "lines") {
            return list_lines(a[1], a[2], a[3]);
        }
        if (a.size() == 4 && a[0] == "console") {
            return console(a[1], a[2], a[3]);
        }
        if (a.size() == 3 && a[0] == "trouble") {
            return trouble(a[1], a[2]);
        }
    } catch (const std::exception &e) {
        std::cerr << "korvane-vm-compare: " << e.what() << "\n";
        return 2;
    }
    std::cerr << "usage: korvane-vm-compare expect BOOT EXPECTED REPORT\n"
                 "       korvane-vm-compare sim KORVANE CASES REPORT\n"
                 "       korvane-vm-compare console BOOT CONSOLE REPORT\n"
                 "       korvane-vm-compare trouble BOOT CONSOLE\n"
                 "       korvane-vm-compare generated KORVANE RAW SEED LINES REPORT\n"
                 "       korvane-vm-compare lines SEED FIRST COUNT\n";
    return 2;
}
