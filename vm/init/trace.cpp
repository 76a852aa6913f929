/*
 * Follows processes under ptrace and records selected system calls as text. Both watch_calls and
 * trace_program poll waitpid, pass system-call stops to follow, and resume the process after each
 * stop, since it stands still until then. follow pairs an entry stop with the exit stop after it
 * through a variable its caller keeps for each process. trace_program leaves its processes traced,
 * so kill_traced is there to end one and see it through its remaining stops.
 */
#include "vm/init/trace.h"
#include "vm/init/call.h"
#include "vm/init/clock.h"
#include "vm/init/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "trace/calls.h"
#include "trace/proc.h"
#include "trace/tracer.h"

namespace {

using ktrace::Kind;
using Type = ktrace::WaitStatus::Type;

// The calls the guest keeps: the pauses, sync and call 134.
bool kept(uint64_t nr) {
    // Numbers are looked up in the i386 table, so they mean i386 calls whatever this code itself
    // is built for.
    const ktrace::Call *c = ktrace::find_call(ktrace::Arch::i386, nr);
    return c && (c->kind == Kind::pause || c->kind == Kind::sync || c->kind == Kind::korvane);
}

// At a system-call stop of pid: notes the call at its entry, and at its exit
// adds "NR=RESULT" to calls if the call is one kept. Gives the stop.
std::optional<ktrace::SyscallStop> follow(pid_t pid, std::optional<uint64_t> &entered,
                                          std::vector<std::string> &calls) {
    std::optional<ktrace::SyscallStop> stop = ktrace::syscall_stop(pid);
    if (!stop) {
        return stop;
    }
    if (stop->entry) {
        entered = stop->nr;
    } else if (entered) {
        // The number comes from the entry and the result from the exit. Entry 134 followed by an
        // exit with -4 gives "134=-4"; the cast to 32 bits keeps the sign of an i386 result.
        if (kept(*entered)) {
            calls.push_back(std::to_string(*entered) + "=" + std::to_string((int32_t)stop->rval));
        }
        entered.reset();
    }
    return stop;
}

bool ended(const ktrace::WaitStatus &w) {
    return w.type == Type::exited || w.type == Type::killed;
}

} // namespace

std::string calls_text(const std::vector<std::string> &calls, size_t n) {
    std::string out;
    for (size_t i = 0; i < calls.size() && i < n; i++) {
        out += (i ? " " : "") + calls[i];
    }
    return out;
}

long count_calls(const std::vector<std::string> &calls, uint64_t nr) {
    // The "=" belongs to the prefix, so that counting call 13 does not also count "134=0".
    std::string prefix = std::to_string(nr) + "=";
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

std::vector<std::string> watch_calls(pid_t pid, long long ms) {
    std::vector<std::string> calls;
    if (!ktrace::seize(pid)) {
        calls.push_back("attach failed errno=" + std::to_string(errno));
        return calls;
    }
    // The call it is in when seized ends unseen; its exit is no entry's.
    std::optional<uint64_t> entered;
    // A process can be released only at a stop, so after ms the loop goes on for up to 5 s to meet
    // one. With ms 1000 it detaches at the first stop from 1000 ms on, and gives up at 6000 ms.
    for (long long until = now_ms() + ms, give_up = until + 5000; now_ms() < give_up;) {
        int st;
        pid_t p = waitpid(pid, &st, __WALL | WNOHANG);
        if (p == 0) {
            pause_ms(2);
            continue;
        }
        ktrace::WaitStatus w = p < 0 ? ktrace::WaitStatus{} : ktrace::wait_status(st);
        if (p < 0 || ended(w)) {
            calls.push_back("ended " + ktrace::end_text(w));
            return calls;
        }
        int deliver = 0;
        if (w.type == Type::syscall) {
            follow(pid, entered, calls);
        } else if (w.type == Type::signal) {
            // A signal stop holds the signal back; unless it is handed over on resuming, the
            // process never gets it.
            deliver = w.value;
        }
        if (now_ms() >= until) {
            ktrace::release(pid, deliver);
            return calls;
        }
        ktrace::resume(pid, deliver);
    }
    calls.push_back("no stop to detach at");
    return calls;
}

std::map<pid_t, tracee>
trace_program(const std::vector<std::string> &args, long long ms,
              const std::function<bool(const std::map<pid_t, tracee> &)> &enough) {
    std::map<pid_t, tracee> t;
    pid_t entry = start_program(args, false, true);
    if (entry <= 0) {
        // No process has pid 0, so this entry can only carry the failure.
        t[0].status = "could not be started traced";
        return t;
    }
    t[entry].role = "entry";
    int forks = 0;
    // enough is asked before every wait, so it sees the map after each event, and an empty
    // function means that time alone ends the loop.
    for (long long until = now_ms() + ms; now_ms() < until && !(enough && enough(t));) {
        int st;
        pid_t p = waitpid(-1, &st, __WALL | WNOHANG);
        if (p <= 0) {
            pause_ms(2);
            continue;
        }
        // A new child's first stop may arrive before its parent's fork event; the record is then
        // made here without a role, and the fork event fills it in.
        tracee &x = t[p];
        ktrace::WaitStatus w = ktrace::wait_status(st);
        if (ended(w)) {
            x.status = ktrace::end_text(w);
            continue;
        }
        int deliver = 0;
        if (w.type == Type::syscall) {
            std::optional<ktrace::SyscallStop> stop = follow(p, x.entered, x.calls);
            // Only the first entry into the call sets the title, as long as the command line read
            // was not empty.
            if (stop && stop->entry && stop->nr == nr_korvane && x.title_at_call.empty()) {
                x.title_at_call = ktrace::cmdline(p);
            }
        } else if (w.type == Type::forked) {
            // Roles go by the order of fork events across all the processes: the first child is
            // "daemon", each later one "update".
            t[ktrace::new_child(p)].role = forks++ == 0 ? "daemon" : "update";
        } else if (w.type == Type::signal) {
            // The SIGCONT that lets the entry go, or one sent to the program.
            deliver = w.value;
        }
        // The exec, and the first stop of each new process, only go on.
        ktrace::resume(p, deliver);
    }
    return t;
}

std::string kill_traced(pid_t pid) {
    kill(pid, SIGKILL);
    for (long long until = now_ms() + 5000; now_ms() < until;) {
        int st;
        pid_t p = waitpid(pid, &st, __WALL | WNOHANG);
        if (p == 0) {
            pause_ms(2);
        } else if (p < 0) {
            return "lost";
        } else if (ktrace::WaitStatus w = ktrace::wait_status(st); ended(w)) {
            return ktrace::end_text(w);
        } else {
            // Any stop still reported before the end is passed without a signal, or the process
            // could stay held there.
            ktrace::resume(pid, 0);
        }
    }
    return "still running";
}
