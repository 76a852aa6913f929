// The daemons boot, on the kernel with the call: code 0 raw (held, refused to
// a second caller, stopped, signalled, killed; its period kept to under
// signals and stops and changed while it runs; its flushes writing to the
// disk), then the program's two daemons started by root with -f 1 -s 1 and
// watched through /proc: each period measured over several, and each mode's
// flushes seen to write. A period is the mean gap between the times a
// counter went up, which a loop 10 % slow or fast misses by twice the range.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trace/proc.h"
#include "vm/common/line.h"
#include "vm/common/say.h"
#include "vm/init/boots.h"
#include "vm/init/call.h"
#include "vm/init/clock.h"
#include "vm/init/deadlines.h"
#include "vm/init/disk.h"
#include "vm/init/process.h"
#include "vm/init/procs.h"
#include "vm/init/text.h"
#include "vm/init/trace.h"
#include "vm/init/waits.h"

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

// The daemon's period in hundredths of a second.
void set_period(int32_t hundredths) {
    call(korvane_write_code(korvane_tunable_period), hundredths);
}

// The times at which a counter under /proc/sys/korvane/ went up from from
// (by default its value now), polled every 5 ms, for ms milliseconds or
// until it went up most times.
std::vector<long long> steps_of(const char *counter, long long ms, size_t most, long from = -1) {
    std::vector<long long> at;
    long last = from < 0 ? kernel_value(counter) : from;
    for (long long until = now_ms() + ms; at.size() < most && now_ms() < until; pause_ms(5)) {
        for (long v = kernel_value(counter); last < v && at.size() < most; last++) {
            at.push_back(now_ms());
        }
    }
    return at;
}

void raw_daemon() {
    section("raw daemon");
    if (pipe2(handler_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        say("no pipe");
        return;
    }
    pid_t a = start_raw_daemon();
    say("held " +
        std::string(wait_until(deadline::start, [&] { return in_call(a); }) ? "yes" : "no"));
    say("syscall " + quote(first_words(ktrace::proc_file(a, "syscall"), 3)));
    say("wchan " + quote(ktrace::proc_file(a, "wchan")));
    say("second daemon " + second_daemon());

    kill(a, SIGSTOP);
    say("after SIGSTOP state " +
        std::string(
            wait_until(deadline::change, [&] { return state_of(a) == "T"; }) ? "T" : state_of(a)));
    say("second daemon while stopped " + second_daemon());
    kill(a, SIGCONT);
    say("after SIGCONT held " +
        std::string(wait_until(deadline::change, [&] { return in_call(a); }) ? "yes" : "no"));
    // The restarted call may still be on its way in: wait for the place to be taken.
    wait_until(deadline::change, [] { return second_daemon() == text({-1, EBUSY}); });
    say("second daemon " + second_daemon());

    kill(a, SIGUSR1);
    bool handled = wait_until(deadline::change, [&] {
        std::string s = pipe_text();
        if (!s.empty()) {
            say("pipe " + quote(s));
        }
        return s == "h";
    });
    say("handler ran " + std::string(handled ? "yes" : "no"));
    say("after handler held " +
        std::string(wait_until(deadline::change, [&] { return in_call(a); }) ? "yes" : "no"));

    kill(a, SIGTERM);
    say("after SIGTERM " + end_of(a, deadline::start));
    say("pipe " + quote(pipe_text()));

    // The place is free again; a short period shows the daemon's wake-ups.
    set_period(20);
    long f = kernel_value("flushes");
    pid_t b = start_raw_daemon();
    say("next daemon held " +
        std::string(wait_until(deadline::start, [&] { return in_call(b); }) ? "yes" : "no"));
    long w = kernel_value("daemon_wakeups");
    pause_ms(2000);
    measure("wakeups.2s.every0.2s", kernel_value("daemon_wakeups") - w);
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    kill(b, SIGKILL);
    say("after SIGKILL " + end_of(b, deadline::start));
    say("pipe " + quote(pipe_text()));
    reset_kernel();
}

// The daemon's cadence: a wake-up every period, however often signals and
// stops take it out of the call, and a new period taken up at once.
void raw_daemon_period() {
    section("raw daemon period");
    set_period(50);
    pid_t d = start_raw_daemon();
    say("held " + yes_no(wait_until(deadline::start, [&] { return in_call(d); })));
    measure("period_ms.every0.5s", mean_gap_ms(steps_of("daemon_wakeups", 8000, 11)));

    section("raw daemon signals");
    // Standard signals do not queue: each is sent once the last was handled.
    long w = kernel_value("daemon_wakeups");
    pipe_text();
    int handled = 0;
    for (int i = 0; i < 25; i++) {
        kill(d, SIGUSR1);
        pause_ms(200);
        handled += (int)pipe_text().size();
    }
    measure("wakeups.5s.SIGUSR1_every0.2s", kernel_value("daemon_wakeups") - w);
    measure("handler_runs.of25", handled);
    w = kernel_value("daemon_wakeups");
    for (int i = 0; i < 25; i++) {
        kill(d, SIGSTOP);
        pause_ms(100);
        kill(d, SIGCONT);
        pause_ms(100);
    }
    measure("wakeups.5s.SIGSTOP_SIGCONT_every0.2s", kernel_value("daemon_wakeups") - w);
    say("after the signals held " +
        yes_no(wait_until(deadline::change, [&] { return in_call(d); })));

    section("raw daemon period change");
    // Right after a wake-up, the period becomes an hour: no wake-up follows.
    steps_of("daemon_wakeups", 2000, 1);
    set_period(360000);
    w = kernel_value("daemon_wakeups");
    pause_ms(1500);
    say("wake-ups in 1.5 s with an hour's period " +
        std::to_string(kernel_value("daemon_wakeups") - w));
    // Then 0.1 s: the last wake-up is more than that ago, so the next comes at once.
    w = kernel_value("daemon_wakeups");
    long long changed = now_ms();
    set_period(10);
    std::vector<long long> t = steps_of("daemon_wakeups", 3000, 11, w);
    measure("ms_to_first_wakeup.after_0.1s", t.empty() ? -1 : t[0] - changed);
    measure("period_ms.every0.1s", mean_gap_ms(t));
    kill(d, SIGKILL);
    say("after SIGKILL " + end_of(d, deadline::start));
    say("pipe " + quote(pipe_text()));
    reset_kernel();
}

// The daemon's wake-ups write the dirty data out.
void raw_daemon_disk() {
    section("raw daemon disk");
    std::string ready = disk_setup();
    say("disk " + ready);
    if (ready != "ready") {
        return;
    }
    set_period(100);
    pid_t d = start_raw_daemon();
    say("held " + yes_no(wait_until(deadline::start, [&] { return in_call(d); })));
    // Stopped while the data is written and looked at, the daemon cannot
    // flush it early, however slow a loaded host makes the writing; its
    // wake-up, due meanwhile, comes as soon as it continues.
    kill(d, SIGSTOP);
    say("stopped " + yes_no(wait_until(deadline::change, [&] { return state_of(d) == "T"; })));
    pause_ms(1000);
    say("dirtied 1024 kB " + yes_no(dirty_the_disk(1024)));
    say("dirty at least 1024 kB " + yes_no(dirty_kb() >= 1024));
    kill(d, SIGCONT);
    say("written within a period " + yes_no(dirty_gone_within(deadline::flush_period)));
    kill(d, SIGKILL);
    say("after SIGKILL " + end_of(d, deadline::start));
    reset_kernel();
    close(handler_pipe[0]);
    close(handler_pipe[1]);
}

// ---- The program's daemons ----

// What /proc shows of a daemon, from a look that found it asleep where it
// spends its time (asleep says where that is), or the last look after 3 s:
// each is awake for a moment now and then, longer on a loaded host.
void process_facts(const char *role, pid_t pid, const std::function<bool()> &asleep) {
    section(std::string("program ") + role);
    std::vector<std::string> lines;
    wait_until(deadline::change, [&] {
        std::optional<ktrace::Stat> f = ktrace::stat_of(pid);
        if (!f) {
            lines = {"gone"};
            return true;
        }
        lines = {
            "title " + quote(ktrace::cmdline(pid)),
            "syscall " + call_of(pid),
            "wchan " + quote(ktrace::proc_file(pid, "wchan")),
            "state " + std::string(1, f->state),
            "parent " + std::to_string(f->ppid),
            "group leader " + yes_no(f->pgrp == pid),
            "session leader " + yes_no(f->session == pid),
            "terminal " + std::to_string(f->tty),
            "cwd " + quote(link_text(pid, "cwd")),
            "descriptors " + fd_list(pid),
            "uid " + ktrace::status_field(pid, "Uid"),
            "ignored " + ktrace::status_field(pid, "SigIgn"),
            "caught " + ktrace::status_field(pid, "SigCgt"),
        };
        // Still asleep once all was read: the look is one moment's.
        return f->state == 'S' && asleep();
    });
    for (const std::string &line : lines) {
        say(line);
    }
}

bool pausing_call(const std::string &nr) {
    return nr == std::to_string(SYS_nanosleep) || nr == std::to_string(SYS_clock_nanosleep) ||
           nr == std::to_string(SYS_clock_nanosleep_time64);
}

// Both daemons where they spend their time: the flush daemon in its call, the
// update process in its pause (each is awake for a moment now and then), as
// one look at both saw them.
void both_alive(pid_t daemon, pid_t update) {
    std::string dc, ds, uc, us;
    wait_until(deadline::settle, [&] {
        dc = call_of(daemon), ds = state_of(daemon);
        uc = call_of(update), us = state_of(update);
        return dc == std::to_string(nr_korvane) && ds == "S" && pausing_call(uc) && us == "S";
    });
    say("daemon syscall " + dc + " state " + ds);
    say("update syscall " + uc + " state " + us);
}

// The program's two daemons as its entry left them, and the kernel's count of
// the flush daemon's wake-ups and the time just before it started them.
struct program_daemons {
    pid_t daemon = 0;
    pid_t update = 0;
    long long started = 0;
    long wakeups = 0;
};

// Starts the program as root with -f 1 -s 1 and finds both its daemons where
// they spend their time; false, with what is left, when it did not.
bool program_entry(program_daemons &d) {
    section("program entry");
    reset_kernel();
    d.wakeups = kernel_value("daemon_wakeups");
    d.started = now_ms();
    pid_t entry = start_program({"-f", "1", "-s", "1"}, false, false);
    say("status " + end_of(entry, deadline::entry));
    say("stdout " + quote(ktrace::read_file(out_path)));
    say("stderr " + quote(ktrace::read_file(err_path)));
    bool found = wait_until(deadline::entry, [&] {
        d.daemon = titled("korvane (daemon)");
        d.update = titled("update (korvane)");
        return d.daemon && d.update && in_call(d.daemon) && pausing(d.update);
    });
    say("both found " + std::string(found ? "yes" : "no"));
    if (!found) {
        say(left_line());
        return false;
    }
    // The update process makes its first flush a second after it starts.
    say("processes " + std::to_string(user_processes().size()));
    process_facts("daemon", d.daemon, [&] { return in_call(d.daemon); });
    process_facts("update", d.update, [&] { return pausing(d.update); });
    return true;
}

// The update process's flushes, counted and timed.
void program_flushing(const program_daemons &d) {
    section("program flushing");
    // From its first flush on: how many follow in 5 s, and the mean gap.
    std::vector<long long> flushed = steps_of("flushes", 13000, 10);
    measure("flushes.5s", flushed.empty() ? -1 : count_before(flushed, flushed[0] + 1, 5000) - 1);
    measure("update.flush_period_ms", mean_gap_ms(flushed));
    both_alive(d.daemon, d.update);
}

// Both daemons through the signals that would end or wake an ordinary process.
void program_signals(const program_daemons &d) {
    section("program signals");
    for (pid_t p : {d.daemon, d.update}) {
        kill(p, SIGTERM);
        kill(p, SIGINT);
        kill(p, SIGCHLD);
    }
    long f = kernel_value("flushes");
    pause_ms(3000);
    measure("flushes.3s", kernel_value("flushes") - f);
    both_alive(d.daemon, d.update);
    say("update title " + quote(ktrace::cmdline(d.update)));
}

// The update process's fall-back to sync once its flushes are refused.
void program_refusal(const program_daemons &d) {
    section("program refusal");
    long r = kernel_value("refused_flushes");
    say("switch on " + std::to_string(set_kernel_value("refuse_flush", "1")));
    say("title changed " +
        std::string(
            wait_until(deadline::start,
                       [&] { return ktrace::cmdline(d.update).rfind("update (sync)", 0) == 0; })
                ? "yes"
                : "no"));
    say("update title " + quote(ktrace::cmdline(d.update)));
    // Watched from inside its pause, the first call it makes is the sync.
    wait_until(deadline::settle, [&] { return pausing(d.update); });
    long f = kernel_value("flushes");
    std::vector<std::string> calls = watch_calls(d.update, 3000);
    say("update calls " + quote(calls_text(calls, 4)));
    measure("update.flush_calls", count_calls(calls, nr_korvane));
    measure("update.syncs", count_calls(calls, nr_sync));
    // Timed untraced: the tracer's stops would stretch the loop it times.
    measure("update.sync_period_ms", mean_gap_ms(sleeps_of(d.update, 10000, 8)));
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    say("refused +" + std::to_string(kernel_value("refused_flushes") - r));
    both_alive(d.daemon, d.update);
    say("second daemon " + second_daemon());
}

// The flush daemon's wake-ups over its life so far.
void program_wakeups(const program_daemons &d) {
    section("program wakeups");
    // One wake-up every tunable 6 hundredths of a second, 5 s by default,
    // the first 5 s after the daemon took its place, just after the start.
    long long lived = now_ms() - d.started;
    long woke = kernel_value("daemon_wakeups") - d.wakeups;
    measure("seconds", lived / 1000);
    measure("daemon_wakeups", woke);
    measure("daemon_wakeups.minus_seconds_by_5", woke - lived / 5000);
}

// Dirty data written by the update process's sync alone.
void program_sync_writes(const program_daemons &d) {
    section("program sync writes");
    // The daemon's next wake-up an hour away, the dirty data is left to the
    // update process's sync. The update process is stopped while the data is
    // written and looked at; its pause then runs out within a second.
    set_period(360000);
    // A wake-up under way when the period changed is counted before this.
    say("daemon asleep " + yes_no(wait_until(deadline::change, [&] { return in_call(d.daemon); })));
    long w = kernel_value("daemon_wakeups");
    kill(d.update, SIGSTOP);
    say("update stopped " +
        yes_no(wait_until(deadline::change, [&] { return state_of(d.update) == "T"; })));
    say("dirtied 1024 kB " + yes_no(dirty_the_disk(1024)));
    say("dirty at least 1024 kB " + yes_no(dirty_kb() >= 1024));
    kill(d.update, SIGCONT);
    say("written within the sync delay " + yes_no(dirty_gone_within(deadline::sync_delay)));
    say("daemon wake-ups meanwhile " + std::to_string(kernel_value("daemon_wakeups") - w));
}

// Both killed, and the place they leave taken by the next daemon.
void program_kill(const program_daemons &d) {
    section("program kill");
    kill(d.daemon, SIGKILL);
    kill(d.update, SIGKILL);
    say("daemon " + end_of(d.daemon, deadline::start));
    say("update " + end_of(d.update, deadline::start));
    say(left_line());
    pid_t next = start_raw_daemon();
    say("next daemon held " +
        std::string(wait_until(deadline::start, [&] { return in_call(next); }) ? "yes" : "no"));
    kill(next, SIGKILL);
    say("next daemon " + end_of(next, deadline::start));
    reset_kernel();
}

// The program's daemons, a section each, on the state the entry left.
void daemons_scenario() {
    program_daemons d;
    if (!program_entry(d)) {
        return;
    }
    for (void (*section_of)(const program_daemons &) :
         {program_flushing, program_signals, program_refusal, program_wakeups, program_sync_writes,
          program_kill}) {
        section_of(d);
    }
}

} // namespace

void daemons_boot() {
    raw_daemon();
    raw_daemon_period();
    raw_daemon_disk();
    daemons_scenario();
}
