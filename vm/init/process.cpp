#include "vm/init/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>

#include "trace/calls.h"
#include "trace/proc.h"
#include "trace/start.h"
#include "trace/tracer.h"
#include "vm/common/line.h"
#include "vm/common/say.h"
#include "vm/init/boots.h"
#include "vm/init/deadlines.h"

namespace {

// How the processes reaped so far ended.
std::map<pid_t, ktrace::WaitStatus> ended;

} // namespace

// ---- The clock, files and words ----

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

std::vector<long long> sleeps_of(pid_t pid, long long ms, size_t most) {
    constexpr long long quiet = 300;
    std::vector<long long> at;
    std::string last = ktrace::status_field(pid, "voluntary_ctxt_switches");
    long long changed = now_ms();
    for (long long until = now_ms() + ms; at.size() < most && now_ms() < until; pause_ms(5)) {
        std::string n = ktrace::status_field(pid, "voluntary_ctxt_switches");
        if (n != last) {
            if (now_ms() - changed >= quiet) {
                at.push_back(now_ms());
            }
            last = n;
            changed = now_ms();
        }
    }
    return at;
}

long long mean_gap_ms(const std::vector<long long> &times) {
    if (times.size() < 2) {
        return -1;
    }
    return (times.back() - times.front()) / (long long)(times.size() - 1);
}

long count_before(const std::vector<long long> &times, long long start, long long ms) {
    return std::count_if(times.begin(), times.end(), [&](long long t) { return t < start + ms; });
}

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

// ---- Ends ----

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
        return whole_number(kernel_arg("korvane.slow"), n) && n > 1 && n <= 100 ? (long long)n : 1;
    }();
    return ms * factor;
}

bool wait_until(long long ms, const std::function<bool()> &done) {
    for (long long until = now_ms() + slowed(ms);; pause_ms(10)) {
        reap();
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
        end_of(pid, deadline::start);
    }
    return how;
}

// ---- What /proc shows ----

std::string state_of(pid_t pid) {
    std::optional<ktrace::Stat> s = ktrace::stat_of(pid);
    return s ? std::string(1, s->state) : "gone";
}

std::string call_of(pid_t pid) {
    return first_words(ktrace::proc_file(pid, "syscall"), 1);
}

bool pausing(pid_t pid) {
    std::string nr = call_of(pid);
    const ktrace::Call *call = nr.empty() || nr.find_first_not_of("0123456789") != std::string::npos
                                   ? nullptr
                                   : ktrace::find_call(ktrace::Arch::i386, std::stoull(nr));
    return state_of(pid) == "S" && call != nullptr && call->kind == ktrace::Kind::pause;
}

std::vector<pid_t> user_processes() {
    std::vector<pid_t> out;
    for (pid_t p : ktrace::processes()) {
        std::optional<ktrace::Stat> s = ktrace::stat_of(p);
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

// ---- Starting the program ----

bool become(caller who) {
    constexpr uint32_t admin = 1u << CAP_SYS_ADMIN;
    switch (who) {
    case caller::root:
        return true;
    case caller::root_without_admin:
        // Root's next program gets the bounding set's capabilities, and the
        // inheritable ones, which are none.
        return prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == 0;
    case caller::user:
        return setgroups(0, nullptr) == 0 && setgid(ordinary_uid) == 0 && setuid(ordinary_uid) == 0;
    case caller::user_with_admin: {
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
            setgid(ordinary_uid) != 0 || setuid(ordinary_uid) != 0) {
            return false;
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        data[0].effective = data[0].permitted = data[0].inheritable = admin;
        return syscall(SYS_capset, &header, data) == 0 &&
               prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == 0;
    }
    }
    return false;
}

pid_t start_as(const char *file, const std::vector<std::string> &argv, caller who, bool traced) {
    ktrace::Start how;
    how.argv = argv;
    how.file = file;
    how.env = std::vector<std::string>{"PATH=/bin", "HOME=/"};
    how.prepare = [who] { return become(who) ? 0 : errno != 0 ? errno : EPERM; };
    how.traced = traced;
    how.who = "init";
    const char *paths[3] = {"/dev/null", out_path, err_path};
    const int flags[3] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC};
    pid_t pid = -1;
    for (int i = 0; i < 3; i++) {
        how.fds[i] = open(paths[i], flags[i] | O_CLOEXEC, 0600);
    }
    if (how.fds[0] >= 0 && how.fds[1] >= 0 && how.fds[2] >= 0) {
        try {
            pid = ktrace::start(how);
        } catch (const std::exception &) {
            pid = -1;
        }
    }
    for (int fd : how.fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return pid;
}

pid_t start_program(const std::vector<std::string> &args, bool user, bool traced) {
    std::vector<std::string> argv{"korvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_as(program, argv, user ? caller::user : caller::root, traced);
}
