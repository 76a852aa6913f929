// The generated checks, held against the simulator (see generated.h).
#include "vm/compare/generated.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include "vm/common/generate.h"
#include "vm/common/report.h"
#include "vm/compare/replay.h"
#include "vm/compare/verdicts.h"

namespace {

// The most differing lines a check shows; the count of the rest follows.
constexpr size_t shown_lines = 12;

unsigned long long whole(const std::string &text, const char *what) {
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0') {
        throw std::runtime_error(std::string("not a number of ") + what + ": " + text);
    }
    return v;
}

// The guest's lines for a replayed raw script: each line it printed, and how it ended.
std::vector<std::string> raw_lines_of(const replayed &run) {
    std::vector<std::string> lines;
    for (const std::string &l : split_lines(run.out)) {
        lines.push_back("out " + l);
    }
    lines.push_back("stderr " + quote(run.err));
    // Its end is the status line of the command lines' report.
    std::vector<std::string> command = command_lines_of(run, true);
    lines.push_back(command.size() > 2 ? command[2] : "status (none)");
    return lines;
}

// One check's differences: at most shown_lines lines' worth, then how many more.
struct differences {
    std::vector<std::string> details;
    size_t lines = 0;

    void add(const std::string &what, const std::vector<std::string> &diffs) {
        if (diffs.empty()) {
            return;
        }
        if (++lines <= shown_lines) {
            details.push_back(what + ":");
            details.insert(details.end(), diffs.begin(), diffs.end());
        }
    }
    std::vector<std::string> shown(const std::string &again) const {
        std::vector<std::string> out = details;
        if (lines > shown_lines) {
            out.push_back("... and " + std::to_string(lines - shown_lines) + " more");
        }
        if (lines > 0) {
            out.push_back(again);
        }
        return out;
    }
};

} // namespace

int list_lines(const std::string &seed, const std::string &first, const std::string &count) {
    unsigned long long s = whole(seed, "seed"), f = whole(first, "first line"),
                       n = whole(count, "lines");
    for (unsigned long long k = f; k < f + n; k++) {
        std::cout << listed(generate_line(s, (long)k)) << "\n";
    }
    return 0;
}

int compare_generated(const std::string &sim, const std::string &korvane, const std::string &raw,
                      const std::string &seed_text, const std::string &lines_text,
                      const std::string &console) {
    unsigned long long seed = whole(seed_text, "seed"), count = whole(lines_text, "lines");
    std::vector<report_section> report = parse_report(read_file(console), true);
    std::string run = "seed " + std::to_string(seed) + " lines " + std::to_string(count);
    std::string again = "again: VM_SEED=" + std::to_string(seed) +
                        " VM_LINES=" + std::to_string(count) + " sh vm/check";
    tap_report tap;
    const report_section *head = find_section(report, "generated");
    std::vector<std::string> ran{run};
    tap.check(head && head->lines == ran, "generated: the guest ran " + run,
              head ? line_differences(head->lines, ran) : std::vector<std::string>{"not reported"});

    tap.check(find_section(report, "done") != nullptr, "generated: the guest's report is whole");

    // Every line as the guest runs it, and each caller's raw script.
    std::vector<generated_line> lines;
    std::vector<replay> runs;
    for (unsigned long long k = 0; k < count; k++) {
        lines.push_back(generate_line(seed, (long)k));
        std::vector<std::string> argv{"korvane"};
        argv.insert(argv.end(), lines.back().args.begin(), lines.back().args.end());
        runs.push_back({caller_options(caller_name(lines.back().who)), argv});
    }
    for (caller who : every_caller) {
        std::vector<std::string> options = caller_options(caller_name(who));
        // The script's own pauses are its waiting, not a program's pauses to answer.
        options.insert(options.end(), {"--real-pauses", "--park-after", "0", "--deadline", "300"});
        runs.push_back({options, {raw, std::to_string(seed), caller_name(who)}});
    }
    std::string path = korvane.substr(0, korvane.rfind('/')) + ":/usr/bin:/bin";
    std::vector<replayed> simulated = replay_all(sim, path, runs, jobs(), 360);

    std::map<caller, differences> by_caller;
    std::map<caller, size_t> of_caller;
    for (const generated_line &l : lines) {
        std::vector<std::string> expected{command_line(caller_name(l.who), l.args)};
        for (const std::string &s : command_lines_of(simulated[(size_t)l.number], false)) {
            expected.push_back(s);
        }
        const report_section *vm = find_section(report, "line " + std::to_string(l.number));
        of_caller[l.who]++;
        by_caller[l.who].add("seed " + std::to_string(seed) + " line " + std::to_string(l.number),
                             vm ? line_differences(vm->lines, expected)
                                : std::vector<std::string>{"kernel:    (not reported)"});
    }
    for (caller who : every_caller) {
        const differences &d = by_caller[who];
        tap.check(d.lines == 0,
                  "sim: " + std::to_string(of_caller[who]) + " generated lines as " +
                      caller_name(who) + ", seed " + std::to_string(seed),
                  d.shown(again));
    }
    const report_section *beyond = find_section(report, "line " + std::to_string(count));
    if (beyond) {
        tap.check(false, "generated: the guest ran more than " + std::to_string(count) + " lines");
    }
    for (size_t i = 0; i < std::size(every_caller); i++) {
        caller who = every_caller[i];
        std::string name = std::string("raw ") + caller_name(who);
        const report_section *vm = find_section(report, name);
        std::vector<std::string> expected = raw_lines_of(simulated[count + i]);
        differences d;
        std::vector<std::string> diffs =
            vm ? line_differences(vm->lines, expected)
               : std::vector<std::string>{"kernel:    (not reported)", "simulator: ..."};
        for (size_t k = 0; k + 1 < diffs.size(); k += 2) {
            d.add("seed " + std::to_string(seed) + " " + name, {diffs[k], diffs[k + 1]});
        }
        tap.check(d.lines == 0,
                  "sim: raw calls as " + std::string(caller_name(who)) + ", seed " +
                      std::to_string(seed),
                  d.shown(again));
    }
    return tap.done();
}
