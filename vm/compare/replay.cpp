// Runs under the simulator for the comparison, and the guest's lines made from them.
#include "vm/compare/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "vm/common/generate.h"
#include "vm/common/report.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The processes whose parent is this one: the runs, and what came here from them.
std::set<pid_t> children() {
    std::set<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) {
        return out;
    }
    std::string self = std::to_string(getpid());
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') {
            continue;
        }
        std::string stat = slurp(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        std::istringstream rest(close == std::string::npos ? "" : stat.substr(close + 1));
        std::string state, ppid;
        if (rest >> state >> ppid && ppid == self) {
            out.insert(atoi(e->d_name));
        }
    }
    closedir(d);
    return out;
}

// One run going on.
struct running {
    pid_t pid = 0;
    size_t index = 0;
    long long started = 0;
    bool terminated = false;
};

pid_t start(const std::string &sim, const std::string &path, const replay &r,
            const std::string &files) {
    std::vector<std::string> words{sim, "--record", files + ".jsonl"};
    words.insert(words.end(), r.options.begin(), r.options.end());
    words.push_back("--");
    words.insert(words.end(), r.argv.begin(), r.argv.end());
    std::string out = files + ".out", err = files + ".err";
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
        _exit(126);
    }
    std::string path_var = "PATH=" + path;
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    char *envp[] = {path_var.data(), (char *)"HOME=/", nullptr};
    execve(sim.c_str(), argv.data(), envp);
    _exit(127);
}

// The integer after "key": in a JSON line, or fallback.
long long json_number(const std::string &line, const std::string &key, long long fallback) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) {
        return fallback;
    }
    return std::atoll(line.c_str() + at + key.size() + 3);
}

bool has(const std::string &line, const std::string &piece) {
    return line.find(piece) != std::string::npos;
}

} // namespace

std::vector<replayed> replay_all(const std::string &sim, const std::string &path,
                                 const std::vector<replay> &runs, int jobs, int limit_s) {
    // Whatever a run leaves behind comes here, to be ended with the rest.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::set<pid_t> before = children();
    char scratch[] = "/tmp/korvane-vm-replay.XXXXXX";
    if (!mkdtemp(scratch)) {
        throw std::runtime_error("no scratch directory");
    }
    std::vector<replayed> results(runs.size());
    std::vector<running> active;
    auto files = [&](size_t i) { return std::string(scratch) + "/" + std::to_string(i); };
    for (size_t next = 0; next < runs.size() || !active.empty();) {
        while ((int)active.size() < std::max(jobs, 1) && next < runs.size()) {
            pid_t pid = start(sim, path, runs[next], files(next));
            if (pid < 0) {
                break;
            }
            active.push_back({pid, next++, now_ms(), false});
        }
        int st = 0;
        pid_t p = waitpid(-1, &st, WNOHANG);
        if (p <= 0) {
            timespec t{0, 2000000};
            nanosleep(&t, nullptr);
            for (running &r : active) {
                long long age = now_ms() - r.started;
                if (age > limit_s * 1000LL && !r.terminated) {
                    kill(r.pid, SIGTERM); // the simulator ends its run and what it started
                    r.terminated = true;
                } else if (age > limit_s * 1000LL + 5000) {
                    kill(r.pid, SIGKILL);
                }
            }
            continue;
        }
        for (size_t k = 0; k < active.size(); k++) {
            if (active[k].pid != p) {
                continue;
            }
            replayed &out = results[active[k].index];
            std::string f = files(active[k].index);
            out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            out.out = slurp(f + ".out");
            out.err = slurp(f + ".err");
            out.record = slurp(f + ".jsonl");
            for (const char *suffix : {".out", ".err", ".jsonl"}) {
                unlink((f + suffix).c_str());
            }
            active.erase(active.begin() + (long)k);
            break;
        }
    }
    // Nothing of the runs outlives them.
    for (long long until = now_ms() + 5000; now_ms() < until;) {
        std::set<pid_t> left;
        for (pid_t c : children()) {
            if (before.count(c) == 0) {
                left.insert(c);
                kill(c, SIGKILL);
            }
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (left.empty()) {
            break;
        }
    }
    rmdir(scratch);
    return results;
}

std::vector<std::string> caller_options(const std::string &who) {
    caller c = caller::root;
    if (!caller_named(who, c)) {
        throw std::runtime_error("no caller named " + who);
    }
    return {"--euid", std::to_string(caller_uid(c)), "--cap-sys-admin",
            caller_admin(c) ? "yes" : "no"};
}

std::vector<std::string> command_lines_of(const replayed &run, bool flushes_if_left) {
    std::string end, program;
    int left = 0;
    std::istringstream lines(run.record);
    for (std::string line; std::getline(lines, line);) {
        if (has(line, "{\"event\":\"end\"")) {
            end = line;
        } else if (has(line, "{\"event\":\"process\"")) {
            program = program.empty() ? line : program;
            // Still there when the run ended; not ended by itself or by a signal during it.
            left += has(line, "\"fate\":\"held\"") || has(line, "\"fate\":\"parked\"") ||
                    has(line, "\"fate\":\"killed_at_end\"");
        }
    }
    std::vector<std::string> out{"stdout " + quote(run.out), "stderr " + quote(run.err)};
    if (end.empty() || program.empty()) {
        out.push_back("status (the simulator recorded no end; it ended with " +
                      std::to_string(run.status) + ")");
        return out;
    }
    long long status = json_number(program, "status", -1);
    out.push_back(has(program, "\"fate\":\"exited\"")   ? "status exit " + std::to_string(status)
                  : has(program, "\"fate\":\"killed\"") ? "status signal " + std::to_string(status)
                                                        : "status still running");
    std::string tunables = "tunables";
    size_t at = end.find("\"tunables\":[");
    if (at != std::string::npos) {
        std::string list = end.substr(at + 12, end.find(']', at) - at - 12);
        for (char &ch : list) {
            ch = ch == ',' ? ' ' : ch;
        }
        tunables += " " + list;
    }
    out.push_back(tunables);
    out.push_back(left && !flushes_if_left
                      ? "flushes (not counted: processes are left)"
                      : "flushes +" + std::to_string(json_number(end, "flushes", -1)));
    out.push_back(left_count_line((size_t)left));
    return out;
}
