/*
 * Answers questions about processes from /proc, read afresh at each call, so two answers in a row
 * may differ. user_processes is the base for killing, listing and searching: a process it leaves
 * out is neither killed, reported nor found by its title.
 */
#include "vm/init/procs.h"

#include <signal.h>
#include <unistd.h>

#include "trace/calls.h"
#include "trace/proc.h"
#include "vm/common/line.h"
#include "vm/init/deadlines.h"
#include "vm/init/text.h"
#include "vm/init/waits.h"

std::string state_of(pid_t pid) {
    std::optional<ktrace::Stat> s = ktrace::stat_of(pid);
    return s ? std::string(1, s->state) : "gone";
}

std::string call_of(pid_t pid) {
    return first_words(ktrace::proc_file(pid, "syscall"), 1);
}

bool pausing(pid_t pid) {
    std::string nr = call_of(pid);
    // Text that is not all digits, such as the "running" that /proc shows for a process that is
    // not blocked, is sorted out first, because std::stoull would throw on it.
    const ktrace::Call *call = nr.empty() || nr.find_first_not_of("0123456789") != std::string::npos
                                   ? nullptr
                                   : ktrace::find_call(ktrace::Arch::i386, std::stoull(nr));
    return state_of(pid) == "S" && call != nullptr && call->kind == ktrace::Kind::pause;
}

std::vector<pid_t> user_processes() {
    std::vector<pid_t> out;
    for (pid_t p : ktrace::processes()) {
        std::optional<ktrace::Stat> s = ktrace::stat_of(p);
        // A process may vanish between the listing and the read, which leaves s empty. A zombie
        // has already ended, so it does not hold up kill_leftovers.
        if (p != getpid() && s && s->state != 'Z' && !ktrace::kernel_thread(*s)) {
            out.push_back(p);
        }
    }
    return out;
}

void kill_leftovers() {
    for (pid_t p : user_processes()) {
        kill(p, SIGKILL);
    }
    wait_for(deadline::start, "the end of the processes killed",
             [] { return user_processes().empty(); });
}

std::string left_line() {
    std::vector<pid_t> left = user_processes();
    if (left.empty()) {
        return "left none";
    }
    std::string line = "left";
    for (pid_t p : left) {
        line += " " + quote(ktrace::cmdline(p));
    }
    return line;
}

pid_t titled(const std::string &title) {
    for (pid_t p : user_processes()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (ktrace::cmdline(p).rfind(title, 0) == 0) {
            return p;
        }
    }
    return 0;
}

std::string fd_list(pid_t pid) {
    std::optional<std::vector<int>> fds = ktrace::descriptors(pid);
    if (!fds) {
        return "unreadable";
    }
    std::string out;
    for (int fd : *fds) {
        out += (out.empty() ? "" : " ") + std::to_string(fd);
    }
    return out.empty() ? "none" : out;
}

std::string link_text(pid_t pid, const char *name) {
    return ktrace::link_of(pid, name).value_or("unreadable");
}
