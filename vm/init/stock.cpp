// The stock boot: the same binary on Debian's kernel, which has no call 134.
// The shared command lines marked for it, then the daemons started by root
// with -f 1 -s 1, followed under ptrace, the update process's syncs timed.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vm/common/report.h"
#include "vm/init/boots.h"
#include "vm/init/call.h"
#include "vm/init/process.h"
#include "vm/init/trace.h"

namespace {

void stock_daemons_scenario() {
    section("program stock");
    // Long enough for six syncs or so: their mean gap is the sync delay.
    long long traced = now_ms();
    std::map<pid_t, tracee> t = trace_program({"-f", "1", "-s", "1"}, 8500);
    for (const char *role : {"entry", "daemon", "update"}) {
        auto it =
            std::find_if(t.begin(), t.end(), [&](const auto &e) { return e.second.role == role; });
        if (it == t.end()) {
            say(std::string(role) + " missing");
            continue;
        }
        const tracee &x = it->second;
        if (x.role != "entry") {
            say(std::string(role) + " title at call " + quote(x.title_at_call));
            say(std::string(role) + " calls " + quote(calls_text(x.calls, 5)));
        }
        if (x.role == "update") {
            say("update title " + quote(proc(it->first, "cmdline")));
            std::vector<long long> syncs = times_of(x.calls, x.ended_at, nr_sync);
            measure("update.syncs", count_before(syncs, traced, 5500));
            measure("update.sync_period_ms", mean_gap_ms(syncs));
            say("update killed " + kill_traced(it->first));
        } else {
            say(std::string(role) + " status " + (x.status.empty() ? "none" : x.status));
        }
    }
    reap();
    say(left_line());
}

} // namespace

void stock_boot() {
    run_cases("stock");
    stock_daemons_scenario();
}
