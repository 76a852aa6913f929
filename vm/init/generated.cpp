// The generated boot: the checks that the seed on the kernel command line makes
// (vm/common/generate.h): korvane_lines= command lines, each run by its caller from the kernel's
// defaults, and the raw script of every caller, run by that caller. The host makes the same
// ones from the same seed, runs them under the simulator and holds the two reports together.
//
// A line's report: its command, what it printed, how it ended, the tunables it left, and the
// processes it left once they have settled (each asleep or stopped, or gone), with the flushes
// it made where it left none; where it left some, the count of flushes depends on how long they
// ran, and is not made.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "trace/proc.h"
#include "vm/common/cases.h"
#include "vm/common/generate.h"
#include "vm/common/line.h"
#include "vm/common/say.h"
#include "vm/init/boots.h"
#include "vm/init/call.h"
#include "vm/init/deadlines.h"
#include "vm/init/process.h"
#include "vm/init/procs.h"
#include "vm/init/waits.h"

namespace {

constexpr const char raw_program[] = "/bin/korvane-vm-raw";

// The processes left, once each is asleep or stopped (or, after ms, however they are). Most
// lines leave none: one look at /proc, which is slow on a kernel that checks every access.
size_t settled_leftovers(long long ms) {
    std::vector<pid_t> left;
    wait_until(ms, [&] {
        left = user_processes();
        return std::all_of(left.begin(), left.end(), [](pid_t p) {
            std::string s = state_of(p);
            return s == "S" || s == "T" || s == "t";
        });
    });
    return left.size();
}

void run_line(const generated_line &line) {
    reset_kernel();
    long flushes = kernel_value("flushes");
    std::vector<std::string> argv{"korvane"};
    argv.insert(argv.end(), line.args.begin(), line.args.end());
    pid_t pid = start_as(program, argv, line.who, false);
    std::string how = end_of(pid, deadline::command);
    size_t left = settled_leftovers(deadline::change);
    section("line " + std::to_string(line.number));
    say(command_line(caller_name(line.who), line.args));
    say("stdout " + quote(ktrace::read_file(out_path)));
    say("stderr " + quote(ktrace::read_file(err_path)));
    say("status " + how);
    say(tunables_line());
    say(left ? "flushes (not counted: processes are left)"
             : "flushes +" + std::to_string(kernel_value("flushes") - flushes));
    say(left_count_line(left));
    if (left > 0) {
        kill_leftovers();
    }
}

void run_raw(const std::string &seed, caller who) {
    reset_kernel();
    pid_t pid = start_as(raw_program, {"korvane-vm-raw", seed, caller_name(who)}, who, false);
    std::string how = end_of(pid, deadline::raw_sweep);
    section(std::string("raw ") + caller_name(who));
    for (const std::string &l : split_lines(ktrace::read_file(out_path))) {
        say("out " + l);
    }
    say("stderr " + quote(ktrace::read_file(err_path)));
    say("status " + how);
    kill_leftovers();
}

} // namespace

void generated_boot() {
    section("generated");
    uint64_t seed = 0, lines = 0;
    std::string seed_text = kernel_arg("korvane_seed");
    if (!whole_number(seed_text, seed) || !whole_number(kernel_arg("korvane_lines"), lines)) {
        say("no seed and count of lines on the kernel command line");
        return;
    }
    say("seed " + std::to_string(seed) + " lines " + std::to_string(lines));
    for (uint64_t k = 0; k < lines; k++) {
        run_line(generate_line(seed, (long)k));
    }
    for (caller who : every_caller) {
        run_raw(std::to_string(seed), who);
    }
}
