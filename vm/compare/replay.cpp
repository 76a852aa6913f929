// Runs under the simulator for the comparison, each in a worker, and the guest's lines made
// from their Reports.
#include "vm/compare/replay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "trace/proc.h"
#include "trace/tracer.h"
#include "vm/common/cases.h"
#include "vm/common/line.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- The worker ----

// Lines as a worker sends them: each as its length, a colon and its bytes; then a full stop,
// which says that all of them came.
std::string framed(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) {
        out += std::to_string(l.size()) + ":" + l;
    }
    return out + ".";
}

// The lines of framed bytes; false unless they are whole.
bool unframed(const std::string &bytes, std::vector<std::string> &lines) {
    size_t at = 0;
    while (at < bytes.size() && bytes[at] != '.') {
        size_t colon = bytes.find(':', at);
        if (colon == std::string::npos || colon == at || colon - at > 9 ||
            bytes.find_first_not_of("0123456789", at) != colon) {
            return false;
        }
        size_t size = std::stoul(bytes.substr(at, colon - at));
        if (size > bytes.size() - colon - 1) {
            return false;
        }
        lines.push_back(bytes.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    return at + 1 == bytes.size();
}

bool write_all(int fd, const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// What is in the file behind descriptor fd, read from its start.
std::string contents(int fd) {
    return ktrace::read_file("/proc/self/fd/" + std::to_string(fd));
}

// In the worker: runs r, makes its lines and sends them on fd. It ends with the comparison
// (PR_SET_PDEATHSIG), and never returns into the comparison's own code.
[[noreturn]] void work(const replay &r, int fd, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
    replayed run;
    ksim::Config config = r.config;
    config.stdin_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    config.stdout_fd = memfd_create("stdout", MFD_CLOEXEC);
    config.stderr_fd = memfd_create("stderr", MFD_CLOEXEC);
    if (config.stdin_fd < 0 || config.stdout_fd < 0 || config.stderr_fd < 0) {
        run.failure = std::string("no descriptors for the run: ") + strerror(errno);
    } else {
        try {
            run.report = ksim::run(config);
        } catch (const std::exception &e) {
            run.failure = e.what();
        }
        run.out = contents(config.stdout_fd);
        run.err = contents(config.stderr_fd);
    }
    std::string bytes;
    try {
        bytes = framed(r.lines(run));
    } catch (const std::exception &) {
        _exit(3);
    }
    _exit(write_all(fd, bytes) ? 0 : 4);
}

// ---- The comparison's side ----

// A worker going on.
struct worker {
    pid_t pid = 0;
    int fd = -1;  // the read end of its pipe
    size_t index; // its replay
    Clock::time_point started, until;
    std::string bytes; // what it sent so far
};

worker start_worker(const std::vector<replay> &runs, size_t index,
                    std::chrono::milliseconds grace) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("no pipe for a replay: ") + strerror(errno));
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(std::string("no worker for a replay: ") + strerror(err));
    }
    if (pid == 0) {
        close(fds[0]);
        work(runs[index], fds[1], parent);
    }
    close(fds[1]);
    Clock::time_point now = Clock::now();
    return worker{pid, fds[0], index, now, now + runs[index].config.deadline + grace, {}};
}

// The lines of a worker that has ended with status st.
std::vector<std::string> lines_of(const worker &w, int st, bool killed) {
    std::vector<std::string> lines;
    ktrace::WaitStatus end = ktrace::wait_status(st);
    if (!killed && end.type == ktrace::WaitStatus::Type::exited && end.value == 0 &&
        unframed(w.bytes, lines)) {
        return lines;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - w.started).count();
    char after[32];
    snprintf(after, sizeof after, " after %.1f s", seconds);
    std::string how = killed ? "was killed past its run's deadline"
                             : "ended with " + ktrace::end_text(end) + " without sending its lines";
    return {"(no replay: its worker " + how + after + ")"};
}

// Ends the worker's part: reaps it, and gives its lines.
std::vector<std::string> finish(const worker &w, bool killed) {
    int st = 0;
    while (waitpid(w.pid, &st, 0) < 0 && errno == EINTR) {
    }
    close(w.fd);
    return lines_of(w, st, killed);
}

// Reads what the worker sent; false once it has sent everything it will (end of file).
bool take(worker &w) {
    char buf[65536];
    ssize_t n = read(w.fd, buf, sizeof buf);
    if (n > 0) {
        w.bytes.append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Kills and reaps every child of this process not in before: whatever the runs left that came
// here, this process being their subreaper.
void end_leftovers(const std::vector<pid_t> &before) {
    for (Clock::time_point until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
        std::vector<pid_t> left;
        for (pid_t c : ktrace::children(getpid())) {
            if (std::find(before.begin(), before.end(), c) == before.end()) {
                left.push_back(c);
                kill(c, SIGKILL);
            }
        }
        if (left.empty()) {
            return;
        }
        for (pid_t c : left) {
            waitpid(c, nullptr, WNOHANG);
        }
        usleep(2000);
    }
}

} // namespace

ksim::Config run_as(caller who, const std::vector<std::string> &argv) {
    ksim::Config config;
    config.argv = argv;
    config.euid = caller_uid(who);
    config.sys_admin = caller_admin(who);
    return config;
}

void guest_environment(const std::string &korvane) {
    std::string dir = korvane.substr(0, korvane.rfind('/'));
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char *value = getenv(name)) {
            kept.emplace_back(name, value);
        }
    }
    clearenv();
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    setenv("HOME", "/", 1);
    for (const auto &[name, value] : kept) {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

std::vector<std::vector<std::string>> replay_all(const std::vector<replay> &runs, int jobs,
                                                 std::chrono::milliseconds grace) {
    // Whatever a run leaves behind comes here, to be ended with the rest.
    int old_subreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &old_subreaper);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<pid_t> before = ktrace::children(getpid());
    std::vector<std::vector<std::string>> results(runs.size());
    std::vector<worker> active;
    try {
        for (size_t next = 0; next < runs.size() || !active.empty();) {
            while (active.size() < static_cast<size_t>(std::max(jobs, 1)) && next < runs.size()) {
                active.push_back(start_worker(runs, next++, grace));
            }
            std::vector<pollfd> fds;
            fds.reserve(active.size());
            for (const worker &w : active) {
                fds.push_back({w.fd, POLLIN, 0});
            }
            poll(fds.data(), fds.size(), 50);
            for (size_t k = active.size(); k-- > 0;) {
                worker &w = active[k];
                bool killed = Clock::now() > w.until;
                if (killed) {
                    kill(w.pid, SIGKILL);
                } else if (fds[k].revents == 0 || take(w)) {
                    continue;
                }
                results[w.index] = finish(w, killed);
                active.erase(active.begin() + static_cast<long>(k));
            }
        }
    } catch (...) {
        for (const worker &w : active) {
            kill(w.pid, SIGKILL);
            finish(w, true);
        }
        end_leftovers(before);
        prctl(PR_SET_CHILD_SUBREAPER, old_subreaper);
        throw;
    }
    end_leftovers(before);
    prctl(PR_SET_CHILD_SUBREAPER, old_subreaper);
    return results;
}

int jobs() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 2;
}

std::string status_line(const replayed &run) {
    // A run the deadline ended proves nothing: its line names what it still waited for.
    if (run.report.deadline_passed) {
        std::string waited;
        for (const ksim::Process &p : run.report.processes) {
            if (p.fate != ksim::Fate::exited && p.fate != ksim::Fate::killed) {
                waited += (waited.empty() ? "" : ", ") + std::string("process ") +
                          std::to_string(p.pid) + " " +
                          (p.titles.empty() ? std::string("(untitled)") : quote(p.titles.back())) +
                          " " + ksim::fate_name(p.fate);
            }
        }
        return "status (the simulator's run reached its deadline waiting for the end of " +
               (waited.empty() ? std::string("no process it knew") : waited) + ")";
    }
    if (!run.failure.empty() || run.report.processes.empty()) {
        return "status (the simulator could not run it: " +
               (run.failure.empty() ? std::string("it recorded no process") : run.failure) + ")";
    }
    const ksim::Process &program = run.report.processes.front();
    using Type = ktrace::WaitStatus::Type;
    switch (program.fate) {
    case ksim::Fate::exited:
        return "status " + ktrace::end_text({Type::exited, program.status});
    case ksim::Fate::killed:
        return "status " + ktrace::end_text({Type::killed, program.status});
    default:
        return "status still running";
    }
}

std::vector<std::string> command_lines_of(const replayed &run, bool flushes_if_left) {
    std::vector<std::string> out{"stdout " + quote(run.out), "stderr " + quote(run.err),
                                 status_line(run)};
    if (!run.failure.empty() || run.report.processes.empty()) {
        return out;
    }
    std::string tunables = "tunables";
    for (int32_t v : run.report.tunables) {
        tunables += " " + std::to_string(v);
    }
    out.push_back(tunables);
    // Still there when the run ended; not ended by itself or by a signal during it.
    size_t left = std::count_if(
        run.report.processes.begin(), run.report.processes.end(), [](const ksim::Process &p) {
            return p.fate != ksim::Fate::exited && p.fate != ksim::Fate::killed;
        });
    out.push_back(left && !flushes_if_left ? "flushes (not counted: processes are left)"
                                           : "flushes +" + std::to_string(run.report.flushes));
    out.push_back(left_count_line(left));
    return out;
}
