/*
 * Waits by polling, and remembers how children ended. reap is the one place that fills the map of
 * ends; wait_until calls it before each question, and end_of looks its pid up there. A status that
 * another waitpid has taken never reaches the map, so end_of would run to its deadline for that
 * pid.
 */
#include "vm/init/waits.h"

#include <signal.h>
#include <sys/wait.h>

#include <map>

#include "trace/tracer.h"
#include "vm/common/generate.h"
#include "vm/common/say.h"
#include "vm/init/boots.h"
#include "vm/init/clock.h"
#include "vm/init/deadlines.h"

namespace {

// How the processes reaped so far ended.
std::map<pid_t, ktrace::WaitStatus> ended;

} // namespace

void reap() {
    int st;
    for (pid_t p; (p = waitpid(-1, &st, WNOHANG | __WALL)) > 0;) {
        ktrace::WaitStatus w = ktrace::wait_status(st);
        if (w.type == ktrace::WaitStatus::Type::exited ||
            w.type == ktrace::WaitStatus::Type::killed) {
            ended[p] = w;
        }
    }
}

long long slowed(long long ms) {
    static const long long factor = [] {
        uint64_t n = 0;
        // A missing, unreadable or out-of-range argument gives factor 1. With korvane.slow=4 a
        // wait of 1000 ms becomes 4000 ms.
        return whole_number(kernel_arg("korvane.slow"), n) && n > 1 && n <= 100 ? (long long)n : 1;
    }();
    return ms * factor;
}

bool wait_until(long long ms, const std::function<bool()> &done) {
    for (long long until = now_ms() + slowed(ms);; pause_ms(10)) {
        reap();
        // The question comes before the deadline check, so it is asked at least once, even with ms
        // 0.
        if (done()) {
            return true;
        }
        if (now_ms() > until) {
            return false;
        }
    }
}

bool wait_for(long long ms, const std::string &what, const std::function<bool()> &done) {
    if (wait_until(ms, done)) {
        return true;
    }
    say("waited " + std::to_string(slowed(ms)) + " ms in vain for " + what);
    return false;
}

std::string end_of(pid_t pid, long long ms) {
    if (pid <= 0) {
        return "not started";
    }
    if (!wait_until(ms, [&] { return ended.count(pid) != 0; })) {
        return "still running";
    }
    return ktrace::end_text(ended[pid]);
}

std::string end_of_killed(pid_t pid, long long ms) {
    std::string how = end_of(pid, ms);
    if (how == "still running") {
        kill(pid, SIGKILL);
        // This second wait reaps the killed process; its answer is dropped, so the caller still
        // learns that the deadline passed.
        end_of(pid, deadline::start);
    }
    return how;
}
