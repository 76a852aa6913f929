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
//   korvane-vm-compare console BOOT CONSOLE REPORT
//       that the report ran to its end and the kernel then powered off, and
//       that the kernel's console holds no report of trouble (the first
//       names the check, with the section it came in; see console.h).
//
// Prints its verdicts as TAP, a check per section or case with the
// differences as detail and the plan last, and ends with status 1 on any
// difference, 2 when it cannot read what it compares.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim.h"
#include "trace/proc.h"
#include "vm/common/report.h"
#include "vm/compare/console.h"

namespace {

// The bytes of a file; the comparison ends with status 2 if it cannot be read.
std::string read_file(const std::string &path) {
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

int expect(const std::string &boot, const std::string &expected_path,
           const std::string &console_path) {
    std::vector<report_section> expected = parse_report(read_file(expected_path), false);
    std::vector<report_section> actual = parse_report(read_file(console_path), true);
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

// What a run under the simulator printed, and what it recorded.
struct sim_run {
    std::string out, err;
    ksim::Report report;
    std::string failure; // why the simulator could not run it, if it could not
};

// Runs the program under the simulator the way the guest runs it: argv[0]
// "korvane", found on PATH (set by the caller), standard input from
// /dev/null, and the rights of root or of an ordinary user with euid 1000.
sim_run run_sim(const command_case &c, const std::string &scratch) {
    std::string out = scratch + ".out", err = scratch + ".err";
    ksim::Config config;
    config.argv = {"korvane"};
    config.argv.insert(config.argv.end(), c.args.begin(), c.args.end());
    config.euid = c.who == "user" ? 1000 : 0;
    config.stdin_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    config.stdout_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    config.stderr_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    sim_run r;
    if (config.stdin_fd < 0 || config.stdout_fd < 0 || config.stderr_fd < 0) {
        r.failure = "no scratch files in " + scratch;
    } else {
        try {
            r.report = ksim::run(config);
        } catch (const std::exception &e) {
            r.failure = e.what();
        }
    }
    for (int fd : {config.stdin_fd, config.stdout_fd, config.stderr_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    r.out = ktrace::read_file(out);
    r.err = ktrace::read_file(err);
    return r;
}

// "KEY N".
std::string numbered(const char *key, long long n) {
    std::string line = key;
    line += std::to_string(n);
    return line;
}

// How the started program ended, as the guest says it.
std::string status_line(const ksim::Process &p) {
    switch (p.fate) {
    case ksim::Fate::exited:
        return numbered("status exit ", p.status);
    case ksim::Fate::killed:
        return numbered("status signal ", p.status);
    default:
        return "status still running";
    }
}

// The lines the guest writes for a case, built from a simulator run.
report_section sim_section(const command_case &c, const sim_run &run) {
    report_section s{"case " + c.name, {}};
    std::string command = "command " + c.who;
    for (const std::string &a : c.args) {
        command += " " + quote(a);
    }
    s.lines.push_back(command);
    s.lines.push_back("stdout " + quote(run.out));
    s.lines.push_back("stderr " + quote(run.err));
    if (!run.failure.empty() || run.report.processes.empty()) {
        s.lines.push_back("status (the simulator could not run it: " + run.failure + ")");
        return s;
    }
    s.lines.push_back(status_line(run.report.processes.front()));
    std::string tunables = "tunables";
    for (int32_t v : run.report.tunables) {
        tunables += " " + std::to_string(v);
    }
    s.lines.push_back(tunables);
    s.lines.push_back(numbered("flushes +", run.report.flushes));
    long remaining =
        std::count_if(run.report.processes.begin(), run.report.processes.end(),
                      [](const ksim::Process &p) { return p.fate != ksim::Fate::exited; });
    s.lines.push_back(remaining ? numbered("left ", remaining) + " processes" : "left none");
    return s;
}

int sim(const std::string &program, const std::string &cases_path,
        const std::string &console_path) {
    std::vector<command_case> cases;
    std::string error;
    if (!parse_cases(read_file(cases_path), cases, error)) {
        std::cerr << "korvane-vm-compare: bad case line: " << error << "\n";
        return 2;
    }
    std::vector<report_section> actual = parse_report(read_file(console_path), true);
    // The program's environment, as the guest gives it: korvane found on PATH; and the
    // sanitizers' options, for a build that has them.
    std::string dir = program.substr(0, program.rfind('/'));
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char *value = getenv(name)) {
            kept.emplace_back(name, value);
        }
    }
    clearenv();
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    setenv("HOME", "/", 1);
    for (const auto &[name, value] : kept) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    char scratch[] = "/tmp/korvane-vm-sim.XXXXXX";
    if (!mkdtemp(scratch)) {
        std::cerr << "korvane-vm-compare: no scratch directory\n";
        return 2;
    }
    tap_report tap;
    for (const command_case &c : cases) {
        if (!case_in_boot(c, "commands")) {
            continue;
        }
        const report_section *vm = nullptr;
        for (const report_section &s : actual) {
            vm = s.name == "case " + c.name ? &s : vm;
        }
        if (!vm) {
            tap.check(false, "sim: case " + c.name + " (the guest did not report it)");
            continue;
        }
        report_section simulated = sim_section(c, run_sim(c, std::string(scratch) + "/run"));
        std::vector<std::string> diffs;
        size_t n = std::max(vm->lines.size(), simulated.lines.size());
        for (size_t i = 0; i < n; i++) {
            std::string k = i < vm->lines.size() ? vm->lines[i] : "(no line)";
            std::string s = i < simulated.lines.size() ? simulated.lines[i] : "(no line)";
            if (k != s) {
                diffs.push_back("kernel:    " + k);
                diffs.push_back("simulator: " + s);
            }
        }
        tap.check(diffs.empty(), "sim: case " + c.name, diffs);
    }
    for (const char *suffix : {"/run.out", "/run.err"}) {
        unlink((std::string(scratch) + suffix).c_str());
    }
    rmdir(scratch);
    return tap.done();
}

int console(const std::string &boot, const std::string &console_path,
            const std::string &report_path) {
    console_reading c = read_console(read_file(console_path));
    std::vector<report_section> report = parse_report(read_file(report_path), true);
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
    if (c.lines == 0) {
        tap.check(false, boot + ": the kernel's console is empty");
    } else if (c.trouble.empty()) {
        tap.check(true,
                  boot + ": no kernel warnings in " + std::to_string(c.lines) + " console lines");
    } else {
        constexpr size_t shown = 20;
        std::vector<std::string> more(c.trouble.begin() + 1,
                                      c.trouble.begin() + std::min(c.trouble.size(), shown));
        if (c.trouble.size() > shown) {
            more.push_back("and " + std::to_string(c.trouble.size() - shown) + " more");
        }
        tap.check(false, boot + ": kernel trouble: " + c.trouble[0], more);
    }
    return tap.done();
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "expect") {
        return expect(a[1], a[2], a[3]);
    }
    if (a.size() == 4 && a[0] == "sim") {
        return sim(a[1], a[2], a[3]);
    }
    if (a.size() == 4 && a[0] == "console") {
        return console(a[1], a[2], a[3]);
    }
    std::cerr << "usage: korvane-vm-compare expect BOOT EXPECTED REPORT\n"
                 "       korvane-vm-compare sim KORVANE CASES REPORT\n"
                 "       korvane-vm-compare console BOOT CONSOLE REPORT\n";
    return 2;
}
