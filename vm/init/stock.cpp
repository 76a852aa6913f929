// The stock boot: the same binary on Debian's kernel, which has no call 134.
// The shared command lines marked for it, then the daemons started by root
// with -f 1 -s 1, followed under ptrace, and the update process's syncs timed.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "trace/proc.h"
#include "vm/common/line.h"
#include "vm/common/say.h"
#include "vm/init/boots.h"
#include "vm/init/call.h"
#include "vm/init/clock.h"
#include "vm/init/deadlines.h"
#include "vm/init/process.h"
#include "vm/init/procs.h"
#include "vm/init/text.h"
#include "vm/init/trace.h"
#include "vm/init/waits.h"

namespace {

void stock_daemons_scenario() {
    section("program stock");
    // Until the update process has made five of the calls kept and its second
    // sync, however long a loaded host takes to start it (at most 30 s).
    std::map<pid_t, tracee> t =
        trace_program({"-f", "1", "-s", "1"}, 30000, [](const std::map<pid_t, tracee> &seen) {
            for (const auto &e : seen) {
                if (e.second.role == "update" && e.second.calls.size() >= 5 &&
                    count_calls(e.second.calls, nr_sync) >= 2) {
                    return true;
                }
            }
            return false;
        });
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
            say("update title " + quote(ktrace::cmdline(it->first)));
            measure("update.syncs", count_calls(x.calls, nr_sync));
            say("update killed " + kill_traced(it->first));
        } else {
            say(std::string(role) + " status " + (x.status.empty() ? "none" : x.status));
        }
    }
    reap();
    say(left_line());

    // The same again untraced, for the sync delay: the tracer's stops would
    // stretch the loop it times.
    section("program stock sync delay");
    pid_t entry = start_program({"-f", "1", "-s", "1"}, false, false);
    say("status " + end_of(entry, deadline::entry));
    pid_t update = 0;
    say("update (sync) found " + yes_no(wait_until(deadline::entry, [&] {
            return (update = titled("update (sync)")) != 0;
        })));
    measure("update.sync_period_ms", update ? mean_gap_ms(sleeps_of(update, 10000, 8)) : -1);
    kill_leftovers();
    say(left_line());
}

} // namespace

void stock_boot() {
    run_cases("stock");
    stock_daemons_scenario();
}
