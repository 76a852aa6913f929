/*
 * Makes the raw system call and reads or writes the kernel's files beside it, turning both into
 * short text a report can print. Reading, resetting and probing for a daemon all go through
 * call(), so a result and its errno stay together. The two daemon probes fork, because code 0 may
 * keep its caller, and the parent judges the child from outside within a deadline.
 */
#include "vm/init/call.h"
#include "vm/init/deadlines.h"
#include "vm/init/procs.h"
#include "vm/init/text.h"
#include "vm/init/waits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "trace/proc.h"

namespace {

bool have_kernel_side() {
    return access(sysctl_dir, F_OK) == 0;
}

} // namespace

answer call(int32_t code, intptr_t data) {
    errno = 0;
    long result = syscall((long)nr_korvane, code, data);
    return {result, result < 0 ? errno : 0};
}

std::string text(answer a) {
    return "result=" + std::to_string(a.result) + " errno=" + std::to_string(a.err);
}

long kernel_value(const char *name) {
    bool ok = false;
    std::string s = ktrace::read_file(std::string(sysctl_dir) + name, &ok);
    // stol stops at the newline that ends the file, so "12\n" gives 12.
    return ok ? std::stol(s) : -1;
}

int set_kernel_value(const char *name, const std::string &value) {
    return put_file(std::string(sysctl_dir) + name, value + "\n");
}

void reset_kernel() {
    for (int i = 0; i < korvane_tunable_count; i++) {
        call(korvane_write_code(i), korvane_default_tunables[i]);
    }
    // The tunables go through the call, but the switch is a file, so it is skipped where the
    // directory does not exist.
    if (have_kernel_side()) {
        set_kernel_value("refuse_flush", "0");
    }
}

std::string tunables_line() {
    std::string line = "tunables";
    for (int i = 0; i < korvane_tunable_count; i++) {
        int32_t v = 0;
        answer a = call(korvane_read_code(i), (intptr_t)&v);
        if (a.result != 0) {
            return "tunables unreadable " + text(a);
        }
        line += " " + std::to_string(v);
    }
    return line;
}

bool in_call(int pid) {
    return call_of(pid) == std::to_string(nr_korvane) && state_of(pid) == "S";
}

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
    // With the parent's write end closed, the read below meets end of file instead of blocking
    // when the child wrote nothing.
    close(fds[1]);
    std::string how = end_of(pid, deadline::held);
    if (how == "still running") {
        kill(pid, SIGKILL);
        end_of(pid, deadline::start);
        how = "held as a second daemon";
    } else {
        char buf[128];
        ssize_t n = read(fds[0], buf, sizeof buf);
        how = n > 0 ? std::string(buf, (size_t)n) : how;
    }
    close(fds[0]);
    return how;
}

int held_daemon() {
    pid_t pid = fork();
    if (pid == 0) {
        call(0, 0);
        _exit(3);
    }
    // A child that is gone ends the wait early, so in_call is asked again to tell held from ended.
    if (wait_until(deadline::start, [&] { return in_call(pid) || state_of(pid) == "gone"; }) &&
        in_call(pid)) {
        return pid;
    }
    kill(pid, SIGKILL);
    end_of(pid, deadline::start);
    return 0;
}
