#include "vm/init/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "vm/common/report.h"

namespace {

std::map<pid_t, int> ended; // wait statuses of the processes reaped so far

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
    std::string last = status_field(pid, "voluntary_ctxt_switches");
    long long changed = now_ms();
    for (long long until = now_ms() + ms; at.size() < most && now_ms() < until; pause_ms(5)) {
        std::string n = status_field(pid, "voluntary_ctxt_switches");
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

std::string slurp(const std::string &path, bool *ok) {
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

std::string end_of(pid_t pid, long long ms) {
    if (!wait_until(ms, [&] { return ended.count(pid) != 0; })) {
        return "still running";
    }
    return status_text(ended[pid]);
}

std::string end_of_killed(pid_t pid, long long ms) {
    std::string how = end_of(pid, ms);
    if (how == "still running") {
        kill(pid, SIGKILL);
        end_of(pid, 5000);
    }
    return how;
}

// ---- What /proc shows ----

std::string proc(pid_t pid, const char *file) {
    return slurp("/proc/" + std::to_string(pid) + "/" + file);
}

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

// ---- Starting the program ----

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
