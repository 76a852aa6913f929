#include "vm/init/trace.h"

#include <signal.h>
#include <stdint.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "vm/init/call.h"
#include "vm/init/process.h"

namespace {

struct user_regs_struct regs_of(pid_t pid) {
    struct user_regs_struct r {};
    ptrace(PTRACE_GETREGS, pid, nullptr, &r);
    return r;
}

bool recorded_call(long nr) {
    return nr == nr_korvane || nr == nr_sync || nr == SYS_nanosleep || nr == SYS_clock_nanosleep ||
           nr == SYS_clock_nanosleep_time64;
}

} // namespace

std::string calls_text(const std::vector<std::string> &calls, size_t n) {
    std::string out;
    for (size_t i = 0; i < calls.size() && i < n; i++) {
        out += (i ? " " : "") + calls[i];
    }
    return out;
}

long count_calls(const std::vector<std::string> &calls, long nr) {
    std::string prefix = std::to_string(nr) + "=";
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

std::vector<std::string> watch_calls(pid_t pid, long long ms) {
    std::vector<std::string> calls;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, (void *)PTRACE_O_TRACESYSGOOD) != 0 ||
        ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
        calls.push_back("attach failed errno=" + std::to_string(errno));
        return calls;
    }
    bool inside = false;
    long nr = -1;
    for (long long until = now_ms() + ms, give_up = until + 5000; now_ms() < give_up;) {
        int st;
        pid_t p = waitpid(pid, &st, __WALL | WNOHANG);
        if (p == 0) {
            pause_ms(2);
            continue;
        }
        if (p < 0 || !WIFSTOPPED(st)) {
            calls.push_back("ended " + status_text(st));
            return calls;
        }
        int deliver = 0;
        if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
            struct user_regs_struct r = regs_of(pid);
            if (!inside) {
                nr = r.orig_eax;
            } else if (recorded_call(nr)) {
                calls.push_back(std::to_string(nr) + "=" + std::to_string(r.eax));
            }
            inside = !inside;
        } else if ((st >> 16) != PTRACE_EVENT_STOP) {
            deliver = WSTOPSIG(st);
        }
        if (now_ms() >= until) {
            ptrace(PTRACE_DETACH, pid, nullptr, (void *)(intptr_t)deliver);
            return calls;
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, (void *)(intptr_t)deliver);
    }
    calls.push_back("no stop to detach at");
    return calls;
}

std::map<pid_t, tracee>
trace_program(const std::vector<std::string> &args, long long ms,
              const std::function<bool(const std::map<pid_t, tracee> &)> &enough) {
    std::map<pid_t, tracee> t;
    pid_t entry = start_program(args, false, true);
    int st;
    if (waitpid(entry, &st, __WALL) != entry || !WIFSTOPPED(st)) {
        t[entry].status = "did not stop before exec";
        return t;
    }
    t[entry].role = "entry";
    t[entry].started = true;
    ptrace(PTRACE_SETOPTIONS, entry, nullptr,
           (void *)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXIT |
                    PTRACE_O_TRACEEXEC));
    ptrace(PTRACE_SYSCALL, entry, nullptr, nullptr);
    int forks = 0;
    for (long long until = now_ms() + ms; now_ms() < until && !(enough && enough(t));) {
        pid_t p = waitpid(-1, &st, __WALL | WNOHANG);
        if (p <= 0) {
            pause_ms(2);
            continue;
        }
        tracee &x = t[p];
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (x.status.empty()) {
                x.status = status_text(st);
            }
            continue;
        }
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        int deliver = 0;
        unsigned long msg = 0;
        if (sig == (SIGTRAP | 0x80)) {
            struct user_regs_struct r = regs_of(p);
            if (!x.inside) {
                x.nr = r.orig_eax;
                if (x.nr == nr_korvane && x.title_at_call.empty()) {
                    x.title_at_call = proc(p, "cmdline");
                }
            } else if (recorded_call(x.nr)) {
                x.calls.push_back(std::to_string(x.nr) + "=" + std::to_string(r.eax));
            }
            x.inside = !x.inside;
        } else if (sig == SIGTRAP && event == PTRACE_EVENT_FORK) {
            ptrace(PTRACE_GETEVENTMSG, p, nullptr, &msg);
            t[(pid_t)msg].role = forks++ == 0 ? "daemon" : "update";
        } else if (sig == SIGTRAP && event == PTRACE_EVENT_EXIT) {
            ptrace(PTRACE_GETEVENTMSG, p, nullptr, &msg);
            x.status = status_text((int)msg);
        } else if (sig == SIGSTOP && !x.started) {
            // The stop that every traced child starts with.
        } else if (!(sig == SIGTRAP && event == PTRACE_EVENT_EXEC)) {
            deliver = sig;
        }
        x.started = true;
        ptrace(PTRACE_SYSCALL, p, nullptr, (void *)(intptr_t)deliver);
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
        } else if (WIFSTOPPED(st)) {
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else {
            return status_text(st);
        }
    }
    return "still running";
}
