// The daemons boot, on the kernel with the call: code 0 raw (held, refused to
// a second caller, stopped, signalled, killed), then the program's two
// daemons started by root with -f 1 -s 1 and watched through /proc.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vm/common/report.h"
#include "vm/init/boots.h"
#include "vm/init/call.h"
#include "vm/init/process.h"
#include "vm/init/trace.h"

namespace {

// ---- The flush daemon's call, raw ----

int handler_pipe[2];

void on_usr1(int) {
    char c = 'h';
    if (write(handler_pipe[1], &c, 1) != 1) {
        _exit(4);
    }
}

// A child that installs a handler for SIGUSR1 and calls code 0. Should the
// call ever return, it says so through the pipe.
pid_t start_raw_daemon() {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGUSR1, on_usr1);
        answer a = call(0, 0);
        std::string s = "returned " + text(a);
        if (write(handler_pipe[1], s.data(), s.size()) < 0) {
            _exit(4);
        }
        _exit(3);
    }
    return pid;
}

std::string pipe_text() {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = read(handler_pipe[0], buf, sizeof buf)) > 0;) {
        s.append(buf, (size_t)n);
    }
    return s;
}

// What code 0 answers a second caller while a daemon is held: from a child,
// since a kernel that let it in would keep this process for good.
std::string second_daemon() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::string s = text(call(0, 0));
        _exit(write(fds[1], s.data(), s.size()) < 0 ? 4 : 0);
    }
    close(fds[1]);
    std::string how = end_of(pid, 1000);
    if (how == "still running") {
        kill(pid, SIGKILL);
        end_of(pid, 5000);
        how = "held as a second daemon";
    } else {
        char buf[128];
        ssize_t n = read(fds[0], buf, sizeof buf);
        how = n > 0 ? std::string(buf, (size_t)n) : how;
    }
    close(fds[0]);
    return how;
}

bool in_call(pid_t pid) {
    return call_of(pid) == std::to_string(nr_korvane) && state_of(pid) == "S";
}

void raw_daemon() {
    section("raw daemon");
    if (pipe2(handler_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        say("no pipe");
        return;
    }
    pid_t a = start_raw_daemon();
    say("held " + std::string(wait_until(5000, [&] { return in_call(a); }) ? "yes" : "no"));
    say("syscall " + quote(first_words(proc(a, "syscall"), 3)));
    say("wchan " + quote(proc(a, "wchan")));
    say("second daemon " + second_daemon());

    kill(a, SIGSTOP);
    say("after SIGSTOP state " +
        std::string(wait_until(3000, [&] { return state_of(a) == "T"; }) ? "T" : state_of(a)));
    say("second daemon while stopped " + second_daemon());
    kill(a, SIGCONT);
    say("after SIGCONT held " +
        std::string(wait_until(3000, [&] { return in_call(a); }) ? "yes" : "no"));
    // The restarted call may still be on its way in: wait for the place to be taken.
    wait_until(3000, [] { return second_daemon() == text({-1, EBUSY}); });
    say("second daemon " + second_daemon());

    kill(a, SIGUSR1);
    bool handled = wait_until(3000, [&] {
        std::string s = pipe_text();
        if (!s.empty()) {
            say("pipe " + quote(s));
        }
        return s == "h";
    });
    say("handler ran " + std::string(handled ? "yes" : "no"));
    say("after handler held " +
        std::string(wait_until(3000, [&] { return in_call(a); }) ? "yes" : "no"));

    kill(a, SIGTERM);
    say("after SIGTERM " + end_of(a, 5000));
    say("pipe " + quote(pipe_text()));

    // The place is free again; a short period shows the daemon's wake-ups.
    call(3 + 2 * 6, 20);
    long f = kernel_value("flushes");
    pid_t b = start_raw_daemon();
    say("next daemon held " +
        std::string(wait_until(5000, [&] { return in_call(b); }) ? "yes" : "no"));
    long w = kernel_value("daemon_wakeups");
    pause_ms(2000);
    measure("wakeups.2s.every0.2s", kernel_value("daemon_wakeups") - w);
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    kill(b, SIGKILL);
    say("after SIGKILL " + end_of(b, 5000));
    say("pipe " + quote(pipe_text()));
    reset_kernel();
    close(handler_pipe[0]);
    close(handler_pipe[1]);
}

// ---- The program's daemons ----

void process_facts(const char *role, pid_t pid) {
    section(std::string("program ") + role);
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 7) {
        say("gone");
        return;
    }
    say("title " + quote(proc(pid, "cmdline")));
    say("syscall " + call_of(pid));
    say("wchan " + quote(proc(pid, "wchan")));
    say("state " + f[0]);
    say("parent " + f[1]);
    say("group leader " + std::string(std::stoi(f[2]) == pid ? "yes" : "no"));
    say("session leader " + std::string(std::stoi(f[3]) == pid ? "yes" : "no"));
    say("terminal " + f[4]);
    say("cwd " + quote(link_of(pid, "cwd")));
    say("descriptors " + fd_list(pid));
    say("uid " + status_field(pid, "Uid"));
    say("ignored " + status_field(pid, "SigIgn"));
    say("caught " + status_field(pid, "SigCgt"));
}

bool pausing(pid_t pid) {
    std::string nr = call_of(pid);
    return state_of(pid) == "S" &&
           (nr == std::to_string(SYS_nanosleep) || nr == std::to_string(SYS_clock_nanosleep) ||
            nr == std::to_string(SYS_clock_nanosleep_time64));
}

// Both daemons where they spend their time: the flush daemon in its call, the
// update process in its pause (it is awake for a moment every second).
void both_alive(pid_t daemon, pid_t update) {
    wait_until(2000, [&] { return in_call(daemon) && pausing(update); });
    say("daemon syscall " + call_of(daemon) + " state " + state_of(daemon));
    say("update syscall " + call_of(update) + " state " + state_of(update));
}

void daemons_scenario() {
    section("program entry");
    reset_kernel();
    long w0 = kernel_value("daemon_wakeups");
    long long started = now_ms();
    pid_t entry = start_program({"-f", "1", "-s", "1"}, false, false);
    say("status " + end_of(entry, 10000));
    say("stdout " + quote(slurp(out_path)));
    say("stderr " + quote(slurp(err_path)));
    pid_t daemon = 0;
    pid_t update = 0;
    bool found = wait_until(10000, [&] {
        daemon = titled("korvane (daemon)");
        update = titled("update (korvane)");
        return daemon && update && in_call(daemon) && pausing(update);
    });
    say("both found " + std::string(found ? "yes" : "no"));
    if (!found) {
        say(left_line());
        return;
    }
    // The update process makes its first flush a second after it starts.
    long f = kernel_value("flushes");
    say("processes " + std::to_string(user_processes().size()));
    process_facts("daemon", daemon);
    process_facts("update", update);

    section("program flushing");
    wait_until(3000, [&] { return kernel_value("flushes") > f; });
    f = kernel_value("flushes");
    pause_ms(5000);
    measure("flushes.5s", kernel_value("flushes") - f);
    both_alive(daemon, update);

    section("program signals");
    for (pid_t p : {daemon, update}) {
        kill(p, SIGTERM);
        kill(p, SIGINT);
        kill(p, SIGCHLD);
    }
    f = kernel_value("flushes");
    pause_ms(3000);
    measure("flushes.3s", kernel_value("flushes") - f);
    both_alive(daemon, update);
    say("update title " + quote(proc(update, "cmdline")));

    section("program refusal");
    long r = kernel_value("refused_flushes");
    say("switch on " + std::to_string(set_kernel_value("refuse_flush", "1")));
    say("title changed " +
        std::string(
            wait_until(5000, [&] { return proc(update, "cmdline").rfind("update (sync)", 0) == 0; })
                ? "yes"
                : "no"));
    say("update title " + quote(proc(update, "cmdline")));
    // Watched from inside its pause, the first call it makes is the sync.
    wait_until(2000, [&] { return pausing(update); });
    f = kernel_value("flushes");
    std::vector<std::string> calls = watch_calls(update, 3000);
    say("update calls " + quote(calls_text(calls, 4)));
    measure("update.flush_calls", count_calls(calls, nr_korvane));
    measure("update.syncs", count_calls(calls, nr_sync));
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    say("refused +" + std::to_string(kernel_value("refused_flushes") - r));
    both_alive(daemon, update);
    say("second daemon " + second_daemon());

    section("program wakeups");
    // One wake-up every tunable 6 hundredths of a second, 5 s by default.
    measure("seconds", (now_ms() - started) / 1000);
    measure("daemon_wakeups", kernel_value("daemon_wakeups") - w0);

    section("program kill");
    kill(daemon, SIGKILL);
    kill(update, SIGKILL);
    say("daemon " + end_of(daemon, 5000));
    say("update " + end_of(update, 5000));
    say(left_line());
    pid_t next = start_raw_daemon();
    say("next daemon held " +
        std::string(wait_until(5000, [&] { return in_call(next); }) ? "yes" : "no"));
    kill(next, SIGKILL);
    say("next daemon " + end_of(next, 5000));
    reset_kernel();
}

} // namespace

void daemons_boot() {
    raw_daemon();
    daemons_scenario();
}
