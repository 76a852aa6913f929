// The exits boot, on the kernel with the call: every way a flush daemon can
// leave its call (killed, stopped and then killed, traced, in a pid
// namespace of its own, through signal handlers that return, give up root,
// jump out or call code 0 again, and many claimers at once on two
// processors), and after each what the next daemon gets. The place is free
// once its holder can never come back into the call.
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "trace/proc.h"
#include "trace/tracer.h"
#include "vm/common/line.h"
#include "vm/common/say.h"
#include "vm/init/boots.h"
#include "vm/init/call.h"
#include "vm/init/clock.h"
#include "vm/init/deadlines.h"
#include "vm/init/procs.h"
#include "vm/init/text.h"
#include "vm/init/waits.h"

namespace {

// Signals pid, never 0 (that would be this process's whole group).
void signal_to(pid_t pid, int sig) {
    if (pid > 0) {
        kill(pid, sig);
    }
}

// What the children say: a byte from a handler, a line when a call returns.
int heard_pipe[2];

void tell(const std::string &s) {
    if (write(heard_pipe[1], s.data(), s.size()) < 0) {
        _exit(4);
    }
}

// Everything the children said since the last time.
std::string heard() {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = read(heard_pipe[0], buf, sizeof buf)) > 0;) {
        s.append(buf, (size_t)n);
    }
    return s;
}

// Waits until the children have said text (and nothing else); what they said.
std::string hear(const std::string &text) {
    std::string s;
    wait_until(deadline::change, [&] {
        s += heard();
        return s.size() >= text.size();
    });
    return s;
}

// Code 0, and a line to say how it ended should it ever return.
void daemon_call() {
    answer a = call(0, 0);
    tell("returned " + text(a));
    _exit(3);
}

void on_usr1(int) {
    tell("h");
}

// A child that handles SIGUSR1 with handler (with SA_RESTART when restart)
// and then calls code 0; its pid once the kernel holds it, or 0.
pid_t handled_daemon(void (*handler)(int), bool restart) {
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        daemon_call();
    }
    if (!wait_until(deadline::start, [&] { return in_call(pid); })) {
        signal_to(pid, SIGKILL);
        end_of(pid, deadline::start);
        return 0;
    }
    return pid;
}

// What a new daemon gets now: held (and then killed), or the answer it got.
void next_daemon() {
    pid_t n = held_daemon();
    if (!n) {
        say("next daemon not held: " + second_daemon());
        return;
    }
    say("next daemon held");
    signal_to(n, SIGKILL);
    say("next daemon " + end_of(n, deadline::start));
}

void killed() {
    section("exit SIGKILL");
    pid_t d = held_daemon();
    say("held " + yes_no(d));
    signal_to(d, SIGKILL);
    say("daemon " + end_of(d, deadline::start));
    next_daemon();
}

void stopped_then_killed() {
    section("exit SIGSTOP then SIGKILL");
    pid_t d = held_daemon();
    say("held " + yes_no(d));
    signal_to(d, SIGSTOP);
    say("stopped " + yes_no(wait_until(deadline::change, [&] { return state_of(d) == "T"; })));
    say("second daemon while stopped " + second_daemon());
    signal_to(d, SIGKILL);
    say("daemon " + end_of(d, deadline::start));
    next_daemon();
}

// Stops a daemon for this process as its tracer; whether it stopped within 3 s.
bool trace_stop(pid_t d) {
    if (d <= 0 || ptrace(PTRACE_SEIZE, d, nullptr, nullptr) != 0 ||
        ptrace(PTRACE_INTERRUPT, d, nullptr, nullptr) != 0) {
        return false;
    }
    for (long long until = now_ms() + 3000; now_ms() < until; pause_ms(5)) {
        int st = 0;
        pid_t p = waitpid(d, &st, __WALL | WNOHANG);
        if (p == d) {
            ktrace::WaitStatus w = ktrace::wait_status(st);
            using Type = ktrace::WaitStatus::Type;
            return w.type != Type::exited && w.type != Type::killed && w.type != Type::other;
        }
    }
    return false;
}

void traced() {
    section("exit traced");
    pid_t d = held_daemon();
    say("held " + yes_no(d));
    say("trace-stopped " + yes_no(trace_stop(d)));
    say("state " + state_of(d));
    say("second daemon while trace-stopped " + second_daemon());
    say("detached " + yes_no(ptrace(PTRACE_DETACH, d, nullptr, nullptr) == 0));
    say("after detach held " + yes_no(wait_until(deadline::change, [&] { return in_call(d); })));
    say("second daemon " + second_daemon());
    say("trace-stopped again " + yes_no(trace_stop(d)));
    signal_to(d, SIGKILL);
    say("killed while traced " + end_of(d, deadline::start));
    next_daemon();
}

// The user process in call 134 whose parent is parent, or 0.
pid_t in_call_under(pid_t parent) {
    for (pid_t p : user_processes()) {
        std::optional<ktrace::Stat> f = ktrace::stat_of(p);
        if (f && f->ppid == parent && in_call(p)) {
            return p;
        }
    }
    return 0;
}

// A child in a pid namespace of its own, whose first process runs first;
// the child ends as that process ends, its status 128 + the signal that
// killed it.
pid_t namespaced(void (*first)()) {
    pid_t c = fork();
    if (c == 0) {
        if (unshare(CLONE_NEWPID) != 0) {
            _exit(5);
        }
        pid_t n = fork();
        if (n == 0) {
            first();
        }
        int st = 0;
        waitpid(n, &st, 0);
        ktrace::WaitStatus w = ktrace::wait_status(st);
        _exit(w.type == ktrace::WaitStatus::Type::killed ? 128 + w.value : w.value);
    }
    return c;
}

void daemon_first() {
    daemon_call();
}

void daemon_second() {
    if (fork() == 0) {
        daemon_call();
    }
    for (;;) {
        pause();
    }
}

// The pid a process has in its own namespace (the last of /proc/PID/status's NSpid).
std::string namespace_pid(pid_t pid) {
    std::vector<std::string> w = words(ktrace::status_field(pid, "NSpid"));
    return w.empty() ? "none" : w.back();
}

void in_pid_namespace() {
    section("exit pid namespace");
    // The daemon as the namespace's first process, killed from outside it.
    pid_t c = namespaced(daemon_first);
    pid_t d = 0;
    say("held " + yes_no(wait_until(deadline::start, [&] { return (d = in_call_under(c)) != 0; })));
    say("its pid in the namespace " + namespace_pid(d));
    say("second daemon " + second_daemon());
    signal_to(d, SIGKILL);
    say("namespace " + end_of(c, deadline::start));
    next_daemon();
    // The daemon second in a namespace whose first process is killed: the
    // kernel kills the rest of the namespace with it.
    c = namespaced(daemon_second);
    pid_t first = 0;
    say("held " + yes_no(wait_until(deadline::start, [&] {
            for (pid_t p : user_processes()) {
                std::optional<ktrace::Stat> f = ktrace::stat_of(p);
                if (f && f->ppid == c && (d = in_call_under(p)) != 0) {
                    first = p;
                    return true;
                }
            }
            return false;
        })));
    say("its pid in the namespace " + namespace_pid(d));
    signal_to(first, SIGKILL);
    say("namespace " + end_of(c, deadline::start));
    say("daemon gone " +
        yes_no(wait_until(deadline::change, [&] { return state_of(d) == "gone"; })));
    next_daemon();
}

void handler_without_restart() {
    section("exit handler without SA_RESTART");
    heard();
    pid_t d = handled_daemon(on_usr1, false);
    say("held " + yes_no(d));
    signal_to(d, SIGUSR1);
    say("heard " + quote(hear("h")));
    say("after the handler held " +
        yes_no(wait_until(deadline::change, [&] { return in_call(d); })));
    say("second daemon " + second_daemon());
    signal_to(d, SIGKILL);
    say("daemon " + end_of(d, deadline::start));
    say("heard " + quote(heard()));
    next_daemon();
}

void give_up_root(int) {
    tell("h");
    constexpr long id = 1000;
    if (syscall(SYS_setresuid32, id, id, id) != 0) {
        tell("setresuid failed");
    }
}

// Code 0 as daemon_call makes it, but a process that lives on once the call
// returned, as a program may.
void daemon_call_and_stay() {
    answer a = call(0, 0);
    tell("returned " + text(a));
    for (;;) {
        pause();
    }
}

void handler_gives_up_root() {
    section("exit handler that gives up root");
    heard();
    pid_t d = fork();
    if (d == 0) {
        signal(SIGUSR1, give_up_root);
        daemon_call_and_stay();
    }
    say("held " + yes_no(wait_until(deadline::start, [&] { return in_call(d); })));
    signal_to(d, SIGUSR1);
    say("heard " + quote(hear("hreturned result=-1 errno=1")));
    say("lives on out of the call " +
        yes_no(wait_until(deadline::change, [&] { return state_of(d) == "S" && !in_call(d); })));
    next_daemon();
    signal_to(d, SIGKILL);
    say("daemon " + end_of(d, deadline::start));
}

sigjmp_buf jump_back;
int go_pipe[2];

void jump_out(int) {
    siglongjmp(jump_back, 1);
}

void handler_jumps_out() {
    section("exit handler that leaves by siglongjmp");
    heard();
    if (pipe2(go_pipe, O_CLOEXEC) != 0) {
        say("no pipe");
        return;
    }
    pid_t d = fork();
    if (d == 0) {
        if (sigsetjmp(jump_back, 1) == 0) {
            signal(SIGUSR1, jump_out);
            daemon_call();
        }
        tell("jumped ");
        char go = 0;
        if (read(go_pipe[0], &go, 1) != 1) {
            _exit(4);
        }
        tell("code 0 again " + text(call(0, 0)));
        _exit(0);
    }
    say("held " + yes_no(wait_until(deadline::start, [&] { return in_call(d); })));
    signal_to(d, SIGUSR1);
    say("heard " + quote(hear("jumped ")));
    say("in the call " + yes_no(in_call(d)));
    pid_t n = held_daemon();
    say("next daemon held " + yes_no(n));
    say("told to call again " + yes_no(write(go_pipe[1], "g", 1) == 1));
    say("daemon " + end_of(d, deadline::start));
    say("heard " + quote(heard()));
    signal_to(n, SIGKILL);
    say("next daemon " + end_of(n, deadline::start));
    close(go_pipe[0]);
    close(go_pipe[1]);
    next_daemon();
}

void call_again(int) {
    tell("h");
    daemon_call();
}

void handler_calls_again() {
    section("exit handler that calls code 0 again");
    heard();
    pid_t d = handled_daemon(call_again, true);
    say("held " + yes_no(d));
    signal_to(d, SIGUSR1);
    say("heard " + quote(hear("h")));
    say("held in its handler " + yes_no(wait_until(deadline::change, [&] { return in_call(d); })));
    say("second daemon " + second_daemon());
    signal_to(d, SIGKILL);
    say("daemon " + end_of(d, deadline::start));
    say("heard " + quote(heard()));
    next_daemon();
}

// One round of claimers that each say "b" when refused with EBUSY: once all
// have answered or are held, nothing when one was held and the others
// refused, else what went wrong; the claimers are then killed.
std::string round_verdict(int round, const std::vector<pid_t> &pids) {
    std::string answers;
    int held = 0;
    wait_until(deadline::start, [&] {
        answers += heard();
        held = 0;
        for (pid_t p : pids) {
            held += in_call(p);
        }
        return held + answers.size() >= pids.size();
    });
    for (pid_t p : pids) {
        signal_to(p, SIGKILL);
    }
    for (pid_t p : pids) {
        end_of(p, deadline::start);
    }
    if (held == 1 && answers == std::string(pids.size() - 1, 'b')) {
        return "";
    }
    return "round " + std::to_string(round) + ": " + std::to_string(held) + " held, answers " +
           quote(answers);
}

// Claimers released at once on both processors, round after round: in each,
// one is held and every other is refused with EBUSY.
void claimers_race() {
    section("exit claimers racing");
    constexpr int claimers = 4;
    constexpr int rounds = 30;
    std::string first_bad;
    for (int round = 1; round <= rounds && first_bad.empty(); round++) {
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0) {
            first_bad = "no pipe";
            break;
        }
        heard();
        std::vector<pid_t> pids;
        for (int i = 0; i < claimers; i++) {
            pid_t p = fork();
            if (p == 0) {
                char c;
                if (read(go[0], &c, 1) != 1) {
                    _exit(4);
                }
                answer a = call(0, 0);
                tell(a.result == -1 && a.err == EBUSY ? "b" : "o");
                _exit(3);
            }
            pids.push_back(p);
        }
        close(go[0]);
        // Every claimer waits in its read; then all go at once.
        wait_for(deadline::start, "every claimer in its read", [&] {
            for (pid_t p : pids) {
                if (call_of(p) != "3") {
                    return false;
                }
            }
            return true;
        });
        (void)!write(go[1], "gggg", claimers);
        close(go[1]);
        first_bad = round_verdict(round, pids);
    }
    say("claimers " + std::to_string(claimers) + " rounds " + std::to_string(rounds));
    say("one held, the others refused with EBUSY, in every round " +
        (first_bad.empty() ? std::string("yes") : "no: " + first_bad));
    next_daemon();
}

// Two claimers, one on each processor, spinning on a shared flag until both
// are ready and then calling code 0 at once, round after round: the place
// is taken by one alone.
void claimers_on_both_processors() {
    section("exit claimers on both processors");
    constexpr int rounds = 200;
    auto *flag = static_cast<volatile int *>(
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (flag == MAP_FAILED) {
        say("no shared page");
        return;
    }
    std::string first_bad;
    for (int round = 1; round <= rounds && first_bad.empty(); round++) {
        heard();
        flag[0] = 0; // claimers ready
        flag[1] = 0; // go
        std::vector<pid_t> pids;
        for (int cpu = 0; cpu < 2; cpu++) {
            pids.push_back(fork());
            if (pids.back() == 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                if (sched_setaffinity(0, sizeof set, &set) != 0) {
                    tell("x");
                    _exit(4);
                }
                __atomic_add_fetch(&flag[0], 1, __ATOMIC_SEQ_CST);
                while (__atomic_load_n(&flag[1], __ATOMIC_SEQ_CST) == 0) {
                }
                answer a = call(0, 0);
                tell(a.result == -1 && a.err == EBUSY ? "b" : "o");
                _exit(3);
            }
        }
        wait_for(deadline::start, "both claimers ready",
                 [&] { return __atomic_load_n(&flag[0], __ATOMIC_SEQ_CST) == 2; });
        __atomic_store_n(&flag[1], 1, __ATOMIC_SEQ_CST);
        first_bad = round_verdict(round, pids);
    }
    munmap(const_cast<int *>(flag), 4096);
    say("rounds " + std::to_string(rounds));
    say("one held, the other refused with EBUSY, in every round " +
        (first_bad.empty() ? std::string("yes") : "no: " + first_bad));
    next_daemon();
}

} // namespace

void exits_boot() {
    if (pipe2(heard_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        say("no pipe");
        return;
    }
    killed();
    stopped_then_killed();
    traced();
    in_pid_namespace();
    handler_without_restart();
    handler_gives_up_root();
    handler_jumps_out();
    handler_calls_again();
    claimers_race();
    claimers_on_both_processors();
    close(heard_pipe[0]);
    close(heard_pipe[1]);
}
