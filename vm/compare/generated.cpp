// The generated checks, held against the simulator (see generated.h).
#include "vm/compare/generated.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include "vm/common/cases.h"
#include "vm/common/generate.h"
#include "vm/common/line.h"
#include "vm/common/report.h"
#include "vm/compare/replay.h"
#include "vm/compare/verdicts.h"

namespace {

// The most differing lines a check shows; the count of the rest follows.
constexpr size_t shown_lines = 12;

// Takes a count or seed from the command line. A text that whole_number refuses is thrown as a
// runtime_error that quotes it, with what saying which argument was meant. Both callers convert
// their numbers first, so a bad one stops them before a line is printed or the console is read.
uint64_t whole(const std::string &text, const char *what) {
    uint64_t v = 0;
    if (!whole_number(text, v)) {
        throw std::runtime_error(std::string("not a number of ") + what + ": " + text);
    }
    return v;
}

// One check's differences: at most shown_lines lines' worth, then how many more.
struct differences {
    std::vector<std::string> details;
    // Counts each differing item, also those whose details were dropped, so a check passes only
    // when this is 0.
    size_t lines = 0;

    void add(const std::string &what, const std::vector<std::string> &diffs) {
        if (diffs.empty()) {
            return;
        }
        // The count goes up before the test, so the twelfth item is still kept and the thirteenth
        // is only counted. With 14 differing items, details holds 12 and shown() adds "... and 2
        // more".
        if (++lines <= shown_lines) {
            details.push_back(what + ":");
            details.insert(details.end(), diffs.begin(), diffs.end());
        }
    }
    // Empty when nothing differed. Otherwise the command that repeats the run comes last, after
    // the count of what was left out.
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

std::vector<std::string> raw_lines_of(const replayed &run) {
    std::vector<std::string> lines;
    for (const std::string &l : split_lines(run.out)) {
        lines.push_back("out " + l);
    }
    // Pushed even when the script wrote no errors, so that an empty standard error is compared
    // too.
    lines.push_back("stderr " + quote(run.err));
    lines.push_back(status_line(run));
    return lines;
}

ksim::Config raw_run(const std::string &raw, uint64_t seed, caller who) {
    ksim::Config config = run_as(who, {raw, std::to_string(seed), caller_name(who)});
    config.instant_pauses = false;
    config.park_after = 0;
    config.deadline = std::chrono::seconds(300);
    return config;
}

int list_lines(const std::string &seed, const std::string &first, const std::string &count) {
    uint64_t s = whole(seed, "seed"), f = whole(first, "first line"), n = whole(count, "lines");
    for (uint64_t k = f; k < f + n; k++) {
        std::cout << listed(generate_line(s, (long)k)) << "\n";
    }
    return 0;
}

int compare_generated(const std::string &korvane, const std::string &raw,
                      const std::string &seed_text, const std::string &lines_text,
                      const std::string &console) {
    uint64_t seed = whole(seed_text, "seed"), count = whole(lines_text, "lines");
    std::vector<report_section> report = parse_report(read_input(console), true);
    std::string run = "seed " + std::to_string(seed) + " lines " + std::to_string(count);
    std::string again = "again: VM_SEED=" + std::to_string(seed) +
                        " VM_LINES=" + std::to_string(count) + " sh vm/check";
    tap_report tap;
    const report_section *head = find_section(report, "generated");
    std::vector<std::string> ran{run};
    tap.check(head && head->lines == ran, "generated: the guest ran " + run,
              head ? line_differences(head->lines, ran) : std::vector<std::string>{"not reported"});

    tap.check(find_section(report, "done") != nullptr, "generated: the guest's report is whole");

    // Each caller's raw script, the longest runs, first; then every line as the guest runs it.
    guest_environment(korvane);
    std::vector<replay> runs;
    for (caller who : every_caller) {
        runs.push_back({raw_run(raw, seed, who), raw_lines_of});
    }
    std::vector<generated_line> lines;
    for (uint64_t k = 0; k < count; k++) {
        lines.push_back(generate_line(seed, (long)k));
        std::vector<std::string> argv{"korvane"};
        argv.insert(argv.end(), lines.back().args.begin(), lines.back().args.end());
        runs.push_back({run_as(lines.back().who, argv),
                        [](const replayed &r) { return command_lines_of(r, false); }});
    }
    std::vector<std::vector<std::string>> simulated = replay_all(runs, jobs());
    // Results are looked up by position: the raw scripts take the first places in runs, in the
    // order of every_caller, and line N follows at first_line + N. A run added in front of the
    // lines must move this offset as well.
    const size_t first_line = std::size(every_caller);

    std::map<caller, differences> by_caller;
    std::map<caller, size_t> of_caller;
    for (const generated_line &l : lines) {
        // The command line itself heads the expected lines, so a guest that made another command
        // from the same seed differs even where both commands gave the same result.
        std::vector<std::string> expected{command_line(caller_name(l.who), l.args)};
        const std::vector<std::string> &sim = simulated[first_line + (size_t)l.number];
        expected.insert(expected.end(), sim.begin(), sim.end());
        const report_section *vm = find_section(report, "line " + std::to_string(l.number));
        of_caller[l.who]++;
        by_caller[l.who].add("seed " + std::to_string(seed) + " line " + std::to_string(l.number),
                             vm ? line_differences(vm->lines, expected)
                                : std::vector<std::string>{"kernel:    (not reported)"});
    }
    for (caller who : every_caller) {
        // A caller that got no lines gets an empty entry here, and its check passes with a count
        // of 0.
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
        differences d;
        std::vector<std::string> diffs =
            vm ? line_differences(vm->lines, simulated[i])
               : std::vector<std::string>{"kernel:    (not reported)", "simulator: ..."};
        // The differences are taken two at a time, the kernel's line with the simulator's, so that
        // the limit of shown_lines counts pairs and not the whole script as one item. This is why
        // an unreported script needs its second, "simulator: ..." entry: with a single entry the
        // loop would not run and the check would pass.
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
