// Reads what the test guest reported on its serial line and what its kernel
// wrote on the console, and holds them against what is expected:
//
//   korvane-vm-compare expect BOOT EXPECTED REPORT
//       every section of the expected report, line for line (measures
//       within their ranges), and no section more or less;
//   korvane-vm-compare sim SIM KORVANE CASES REPORT
//       every shared command line that the guest ran, against the same line
//       run under the simulator: stdout, stderr, status, final tunables,
//       flushes and what was left running;
//   korvane-vm-compare console BOOT CONSOLE REPORT
//       that the report ran to its end and the kernel then powered off, and
//       that the kernel's console holds no report of trouble (the first
//       names the check, with the section it came in; see console.h).
//
// Prints its verdicts as TAP, a check per section or case with the
// differences as detail and the plan last, and ends with status 1 on any
// difference, 2 when it cannot read what it compares.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vm/common/report.h"
#include "vm/compare/console.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "korvane-vm-compare: cannot read " << path << "\n";
        exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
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

// The integer after "key": in a JSON line, or fallback.
long long json_number(const std::string &line, const std::string &key, long long fallback) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) {
        return fallback;
    }
    return std::atoll(line.c_str() + at + key.size() + 3);
}

struct sim_run {
    std::string out, err, record;
};

// Runs the program under the simulator the way the guest runs it: argv[0]
// "korvane", found on PATH, and for an ordinary user with euid 1000.
sim_run run_sim(const std::string &sim, const std::string &program_dir, const command_case &c,
                const std::string &scratch) {
    std::string out = scratch + ".out", err = scratch + ".err", record = scratch + ".jsonl";
    std::vector<std::string> words{sim, "--record", record};
    if (c.who == "user") {
        words.insert(words.end(), {"--euid", "1000"});
    }
    words.insert(words.end(), {"--", "korvane"});
    words.insert(words.end(), c.args.begin(), c.args.end());
    unlink(record.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) {
            _exit(126);
        }
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::string path = "PATH=" + program_dir + ":/usr/bin:/bin";
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        char *envp[] = {path.data(), (char *)"HOME=/", nullptr};
        execve(sim.c_str(), argv.data(), envp);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    sim_run r{read_file(out), read_file(err), ""};
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        r.record += line + "\n";
    }
    return r;
}

// The lines the guest writes for a case, built from a simulator run.
report_section sim_section(const command_case &c, const sim_run &run) {
    report_section s{"case " + c.name, {}};
    std::string end, left;
    int remaining = 0;
    std::istringstream lines(run.record);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"event\":\"end\"") != std::string::npos) {
            end = line;
        } else if (line.find("\"event\":\"process\"") != std::string::npos &&
                   line.find("\"fate\":\"exited\"") == std::string::npos) {
            remaining++;
        }
    }
    std::string command = "command " + c.who;
    for (const std::string &a : c.args) {
        command += " " + quote(a);
    }
    s.lines.push_back(command);
    s.lines.push_back("stdout " + quote(run.out));
    s.lines.push_back("stderr " + quote(run.err));
    if (end.empty()) {
        s.lines.push_back("status (the simulator recorded no end)");
        return s;
    }
    s.lines.push_back("status exit " + std::to_string(json_number(end, "status", -1)));
    std::string tunables = "tunables";
    size_t at = end.find("\"tunables\":[");
    if (at != std::string::npos) {
        std::string list = end.substr(at + 12, end.find(']', at) - at - 12);
        for (char &ch : list) {
            ch = ch == ',' ? ' ' : ch;
        }
        tunables += " " + list;
    }
    s.lines.push_back(tunables);
    s.lines.push_back("flushes +" + std::to_string(json_number(end, "flushes", -1)));
    s.lines.push_back(remaining ? "left " + std::to_string(remaining) + " processes" : "left none");
    return s;
}

int sim(const std::string &sim_path, const std::string &program, const std::string &cases_path,
        const std::string &console_path) {
    std::vector<command_case> cases;
    std::string error;
    if (!parse_cases(read_file(cases_path), cases, error)) {
        std::cerr << "korvane-vm-compare: bad case line: " << error << "\n";
        return 2;
    }
    std::vector<report_section> actual = parse_report(read_file(console_path), true);
    std::string dir = program.substr(0, program.rfind('/'));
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
        report_section simulated =
            sim_section(c, run_sim(sim_path, dir, c, std::string(scratch) + "/run"));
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
    for (const char *suffix : {"/run.out", "/run.err", "/run.jsonl"}) {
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
    if (a.size() == 5 && a[0] == "sim") {
        return sim(a[1], a[2], a[3], a[4]);
    }
    if (a.size() == 4 && a[0] == "console") {
        return console(a[1], a[2], a[3]);
    }
    std::cerr << "usage: korvane-vm-compare expect BOOT EXPECTED REPORT\n"
                 "       korvane-vm-compare sim SIM KORVANE CASES REPORT\n"
                 "       korvane-vm-compare console BOOT CONSOLE REPORT\n";
    return 2;
}
