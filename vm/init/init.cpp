// PID 1 of the test guest. It runs one boot's scenarios against the kernel it
// booted on, reports every observation on the serial console in the line form
// of vm/common/report.h, for the host to hold against what it expects, and
// powers the machine off. The kernel command line picks the boot:
// korvane_vm=commands (the call itself, then the shared command lines),
// korvane_vm=daemons (the flush daemon and the update process), or
// korvane_vm=stock (the same binary on a kernel without the call).
//
// A report is a run of sections, each opened by a line "== NAME". Values that
// depend on timing are reported as "measure NAME N", which the host checks
// against a range; everything else must match exactly.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vm/common/report.h"

namespace {

constexpr long nr_korvane = 134;
constexpr long nr_sync = 36;
constexpr uid_t ordinary_uid = 1000;
constexpr const char program[] = "/bin/korvane";
constexpr const char out_path[] = "/tmp/stdout";
constexpr const char err_path[] = "/tmp/stderr";
constexpr const char sysctl_dir[] = "/proc/sys/korvane/";
constexpr int32_t default_tunables[9] = {25, 500, 64, 256, 15, 3000, 500, 1884, 2};

int console = -1;

void say(const std::string &line) {
    std::string text = report_prefix + line + "\n";
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(console, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += (size_t)n;
    }
}

void section(const std::string &name) {
    say("== " + name);
}

void measure(const std::string &name, long long value) {
    say("measure " + name + " " + std::to_string(value));
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void pause_ms(long long ms) {
    timespec t{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

std::string slurp(const std::string &path, bool *ok = nullptr) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ok) {
        *ok = fd >= 0;
    }
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
}

// Writes text to a file that exists; returns 0 or the errno of the failure.
int put_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int err = write(fd, text.data(), text.size()) == (ssize_t)text.size() ? 0 : errno;
    close(fd);
    return err;
}

std::string trim(const std::string &s) {
    size_t end = s.find_last_not_of(" \n");
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = s.find_first_not_of(" \t\n", pos)) != std::string::npos) {
        size_t end = s.find_first_of(" \t\n", pos);
        out.push_back(s.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string first_words(const std::string &s, size_t n) {
    std::vector<std::string> w = words(s);
    std::string out;
    for (size_t i = 0; i < w.size() && i < n; i++) {
        out += (i ? " " : "") + w[i];
    }
    return out;
}

// ---- The call, raw ----

struct answer {
    long result;
    int err;
};

answer call(int32_t code, intptr_t data) {
    errno = 0;
    long result = syscall(nr_korvane, code, data);
    return {result, result < 0 ? errno : 0};
}

std::string text(answer a) {
    return "result=" + std::to_string(a.result) + " errno=" + std::to_string(a.err);
}

// A counter or switch under /proc/sys/korvane/, or -1 where there is none.
long kernel_value(const char *name) {
    bool ok = false;
    std::string s = slurp(std::string(sysctl_dir) + name, &ok);
    return ok ? std::stol(s) : -1;
}

int set_kernel_value(const char *name, const std::string &value) {
    return put_file(std::string(sysctl_dir) + name, value + "\n");
}

bool have_kernel_side() {
    return access(sysctl_dir, F_OK) == 0;
}

void reset_kernel() {
    for (int i = 0; i < 9; i++) {
        call(3 + 2 * i, default_tunables[i]);
    }
    if (have_kernel_side()) {
        set_kernel_value("refuse_flush", "0");
    }
}

std::string tunables_line() {
    std::string line = "tunables";
    for (int i = 0; i < 9; i++) {
        int32_t v = 0;
        answer a = call(2 + 2 * i, (intptr_t)&v);
        if (a.result != 0) {
            return "tunables unreadable " + text(a);
        }
        line += " " + std::to_string(v);
    }
    return line;
}

// ---- Processes ----

std::map<pid_t, int> ended; // wait statuses of the processes reaped so far

void reap() {
    int st;
    for (pid_t p; (p = waitpid(-1, &st, WNOHANG | __WALL)) > 0;) {
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            ended[p] = st;
        }
    }
}

std::string status_text(int st) {
    if (WIFEXITED(st)) {
        return "exit " + std::to_string(WEXITSTATUS(st));
    }
    if (WIFSIGNALED(st)) {
        return "signal " + std::to_string(WTERMSIG(st));
    }
    return "wait status " + std::to_string(st);
}

bool wait_until(long long ms, const std::function<bool()> &done) {
    for (long long until = now_ms() + ms;; pause_ms(10)) {
        reap();
        if (done()) {
            return true;
        }
        if (now_ms() > until) {
            return false;
        }
    }
}

// The wait status of pid once it has ended, or "still running" after ms.
std::string end_of(pid_t pid, long long ms) {
    if (!wait_until(ms, [&] { return ended.count(pid) != 0; })) {
        return "still running";
    }
    return status_text(ended[pid]);
}

std::string proc(pid_t pid, const char *file) {
    return slurp("/proc/" + std::to_string(pid) + "/" + file);
}

// The fields of /proc/PID/stat after the command name: [0] state, [1] ppid,
// [2] pgrp, [3] session, [4] tty_nr, [6] flags.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string s = proc(pid, "stat");
    size_t close = s.rfind(')');
    return close == std::string::npos ? std::vector<std::string>{} : words(s.substr(close + 1));
}

std::string status_field(pid_t pid, const std::string &name) {
    std::string s = proc(pid, "status");
    size_t at = s.find("\n" + name + ":");
    if (at == std::string::npos) {
        return "";
    }
    size_t end = s.find('\n', at + 1);
    return first_words(s.substr(at + name.size() + 2, end - at - name.size() - 2), 8);
}

std::string state_of(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    return f.empty() ? "gone" : f[0];
}

std::string call_of(pid_t pid) {
    return first_words(proc(pid, "syscall"), 1);
}

std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) {
        return out;
    }
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') {
            out.push_back(atoi(e->d_name));
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Every process but this one and the kernel's own threads.
std::vector<pid_t> user_processes() {
    constexpr unsigned long pf_kthread = 0x00200000;
    std::vector<pid_t> out;
    for (pid_t p : pids()) {
        std::vector<std::string> f = stat_fields(p);
        if (p != getpid() && f.size() > 6 && f[0] != "Z" && !(std::stoul(f[6]) & pf_kthread)) {
            out.push_back(p);
        }
    }
    return out;
}

void kill_leftovers() {
    for (pid_t p : user_processes()) {
        kill(p, SIGKILL);
    }
    wait_until(5000, [] { return user_processes().empty(); });
}

std::string left_line() {
    std::vector<pid_t> left = user_processes();
    if (left.empty()) {
        return "left none";
    }
    std::string line = "left";
    for (pid_t p : left) {
        line += " " + quote(proc(p, "cmdline"));
    }
    return line;
}

pid_t titled(const std::string &title) {
    for (pid_t p : user_processes()) {
        if (proc(p, "cmdline").rfind(title, 0) == 0) {
            return p;
        }
    }
    return 0;
}

std::string fd_list(pid_t pid) {
    std::vector<int> fds;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) {
        return "unreadable";
    }
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] != '.') {
            fds.push_back(atoi(e->d_name));
        }
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) {
        out += (out.empty() ? "" : " ") + std::to_string(fd);
    }
    return out.empty() ? "none" : out;
}

std::string link_of(pid_t pid, const char *name) {
    char buf[256];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/" + name).c_str(), buf, sizeof buf);
    return n < 0 ? "unreadable" : std::string(buf, (size_t)n);
}

// Starts the program with argv[0] "korvane", standard output and error into
// files, standard input from /dev/null and the console closed. As an
// ordinary user it runs with uid and gid 1000; traced, it stops before exec
// for the tracer.
pid_t start_program(const std::vector<std::string> &args, bool user, bool traced) {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(126);
    }
    for (int fd = 3; fd < 256; fd++) {
        close(fd);
    }
    if (user &&
        (setgroups(0, nullptr) != 0 || setgid(ordinary_uid) != 0 || setuid(ordinary_uid) != 0)) {
        _exit(126);
    }
    if (traced && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0)) {
        _exit(126);
    }
    std::vector<char *> argv{(char *)"korvane"};
    for (const std::string &a : args) {
        argv.push_back((char *)a.c_str());
    }
    argv.push_back(nullptr);
    char *envp[] = {(char *)"PATH=/bin", (char *)"HOME=/", nullptr};
    execve(program, argv.data(), envp);
    _exit(127);
}

std::string command_line(const std::string &who, const std::vector<std::string> &args) {
    std::string line = "command " + who;
    for (const std::string &a : args) {
        line += " " + quote(a);
    }
    return line;
}

// One command line of the shared list, from the kernel's defaults: what it
// printed, how it ended, and what it left in the kernel.
void run_case(const command_case &c) {
    reset_kernel();
    long flushes = kernel_value("flushes");
    pid_t pid = start_program(c.args, c.who == "user", false);
    std::string how = end_of(pid, 20000);
    section("case " + c.name);
    say(command_line(c.who, c.args));
    say("stdout " + quote(slurp(out_path)));
    say("stderr " + quote(slurp(err_path)));
    say("status " + how);
    say(tunables_line());
    say(flushes < 0 ? "flushes none"
                    : "flushes +" + std::to_string(kernel_value("flushes") - flushes));
    say(left_line());
    kill_leftovers();
}

// ---- Raw checks of the call ----

void first_read() {
    int32_t v = -1;
    answer a = call(2, (intptr_t)&v);
    section("raw first-read");
    say("raw code=2 " + text(a) + " value=" + std::to_string(v));
}

void raw_tunables() {
    section("raw tunables");
    for (int i = 0; i < 9; i++) {
        int32_t v = -1;
        answer a = call(2 + 2 * i, (intptr_t)&v);
        say("read " + std::to_string(i) + " code=" + std::to_string(2 + 2 * i) + " " + text(a) +
            " value=" + std::to_string(v));
    }
    say("proc tunables " + quote(slurp(std::string(sysctl_dir) + "tunables")));
    const int32_t values[9] = {INT32_MIN, -1, 0, 1, INT32_MAX, 7, 100000, -500, 42};
    for (int i = 0; i < 9; i++) {
        say("write " + std::to_string(i) + " code=" + std::to_string(3 + 2 * i) +
            " value=" + std::to_string(values[i]) + " " + text(call(3 + 2 * i, values[i])));
    }
    say(tunables_line());
    say("proc tunables " + quote(slurp(std::string(sysctl_dir) + "tunables")));
    reset_kernel();
    say("after reset " + tunables_line());
}

void raw_refusals() {
    section("raw refusals");
    for (int32_t code : {-1, 20, 21, 1000, INT32_MAX, INT32_MIN}) {
        say("code=" + std::to_string(code) + " " + text(call(code, 0)));
    }
    say("read to address 0: " + text(call(2, 0)));
    say("read to a kernel address: " + text(call(18, (intptr_t)0xc0000000u)));
    say("read to an unmapped address: " + text(call(4, (intptr_t)0x1000)));
}

void raw_flush() {
    section("raw flush");
    long f = kernel_value("flushes");
    long r = kernel_value("refused_flushes");
    say("code=1 " + text(call(1, 0)));
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    say("switch on " + std::to_string(set_kernel_value("refuse_flush", "1")));
    say("refuse_flush " + trim(slurp(std::string(sysctl_dir) + "refuse_flush")));
    say("code=1 " + text(call(1, 0)));
    say("code=1 " + text(call(1, 0)));
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    say("refused +" + std::to_string(kernel_value("refused_flushes") - r));
    int32_t v = -1;
    answer a = call(2, (intptr_t)&v);
    say("code=2 while refusing " + text(a) + " value=" + std::to_string(v));
    say("switch to 2 errno=" + std::to_string(set_kernel_value("refuse_flush", "2")));
    say("switch off " + std::to_string(set_kernel_value("refuse_flush", "0")));
    say("code=1 " + text(call(1, 0)));
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    say("counter write errno=" + std::to_string(set_kernel_value("flushes", "0")));
}

// Every code, from a process without the superuser's rights.
void raw_user() {
    section("raw user");
    long f = kernel_value("flushes");
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(ordinary_uid) != 0 || setuid(ordinary_uid) != 0) {
            say("setuid failed errno=" + std::to_string(errno));
            _exit(1);
        }
        std::vector<int32_t> codes{INT32_MIN, -1};
        for (int32_t code = 0; code <= 20; code++) {
            codes.push_back(code);
        }
        codes.push_back(INT32_MAX);
        int32_t v = -1;
        for (int32_t code : codes) {
            intptr_t data = code % 2 == 0 ? (intptr_t)&v : 77;
            say("user code=" + std::to_string(code) + " " + text(call(code, data)));
        }
        say("user value untouched " + std::to_string(v));
        _exit(0);
    }
    std::string how = end_of(pid, 10000);
    if (how == "still running") {
        kill(pid, SIGKILL);
        end_of(pid, 5000);
    }
    say("user process " + how);
    say(tunables_line());
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
}

// ---- The daemon's call, raw ----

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

// ---- Tracing ----

struct user_regs_struct regs_of(pid_t pid) {
    struct user_regs_struct r {};
    ptrace(PTRACE_GETREGS, pid, nullptr, &r);
    return r;
}

bool recorded_call(long nr) {
    return nr == nr_korvane || nr == nr_sync || nr == SYS_nanosleep || nr == SYS_clock_nanosleep ||
           nr == SYS_clock_nanosleep_time64;
}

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

// The calls that a running process makes for ms milliseconds, seen through
// ptrace and then left alone: "NR=RESULT" for the pauses, sync and call 134.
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

struct tracee {
    std::string role;
    bool started = false;
    bool inside = false;
    long nr = -1;
    std::vector<std::string> calls;
    std::string title_at_call;
    std::string status;
};

// Runs the program as root under ptrace for ms milliseconds, following its
// forks: the entry, then the flush daemon and the update process in the
// order they were forked. Leaves the processes running, still traced.
std::map<pid_t, tracee> trace_program(const std::vector<std::string> &args, long long ms) {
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
    for (long long until = now_ms() + ms; now_ms() < until;) {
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

// Kills a traced process and lets it go through its last stops.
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

// ---- The daemons on the kernel with the call ----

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

// ---- The same binary on a kernel without the call ----

void stock_daemons_scenario() {
    section("program stock");
    std::map<pid_t, tracee> t = trace_program({"-f", "1", "-s", "1"}, 5500);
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
            measure("update.syncs", count_calls(x.calls, nr_sync));
            say("update killed " + kill_traced(it->first));
        } else {
            say(std::string(role) + " status " + (x.status.empty() ? "none" : x.status));
        }
    }
    reap();
    say(left_line());
}

// ---- Boot ----

// The lines of the shared case list that this boot runs.
void run_cases(const std::string &boot) {
    std::vector<command_case> cases;
    std::string error;
    if (!parse_cases(slurp("/cases"), cases, error)) {
        say("bad case line " + quote(error));
        return;
    }
    for (const command_case &c : cases) {
        if (case_in_boot(c, boot)) {
            run_case(c);
        }
    }
}

std::string boot_name() {
    for (const std::string &w : words(slurp("/proc/cmdline"))) {
        if (w.rfind("korvane_vm=", 0) == 0) {
            return w.substr(11);
        }
    }
    return "";
}

[[noreturn]] void power_off() {
    sync();
    // Without ACPI the kernel cannot power off; QEMU, started with
    // -no-reboot, ends on a restart instead.
    if (access("/sys/firmware/acpi", F_OK) == 0) {
        reboot(RB_POWER_OFF);
    }
    reboot(RB_AUTOBOOT);
    for (;;) {
        pause();
    }
}

} // namespace

int main() {
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/dev", 0755);
    mkdir("/tmp", 01777);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    // The report's serial line (the second; the kernel's messages have the
    // first) becomes the controlling terminal of this session, so that a
    // daemon without one shows that it let it go.
    setsid();
    console = open("/dev/ttyS1", O_RDWR);
    if (console < 0) {
        console = open("/dev/console", O_WRONLY | O_NOCTTY);
    }
    for (int fd = 0; fd <= 2; fd++) {
        if (fd != console) {
            dup2(console, fd);
        }
    }

    // The first thing the program's kernel does: answer code 2 from here.
    first_read();
    std::string boot = boot_name();
    section("boot " + boot);
    if (boot == "commands") {
        raw_tunables();
        raw_refusals();
        raw_flush();
        raw_user();
        run_cases(boot);
    } else if (boot == "daemons") {
        raw_daemon();
        daemons_scenario();
    } else if (boot == "stock") {
        run_cases(boot);
        stock_daemons_scenario();
    } else {
        say("unknown boot " + quote(boot));
    }
    section("done");
    power_off();
}
