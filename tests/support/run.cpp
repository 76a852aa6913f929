#include "tests/support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>

#include "trace/proc.h"
#include "trace/tracer.h"

namespace {

// The programs started here that have not been reaped yet, and the lock that keeps a fork and
// its entry here together, so that a sweep on another thread never takes a program just
// started for one left behind.
std::mutex started_lock;
std::set<pid_t> started;

// The children of this process that no Started holds; under started_lock.
std::vector<pid_t> adopted_locked() {
    std::vector<pid_t> out;
    for (pid_t pid : ktrace::children(getpid())) {
        if (started.count(pid) == 0) {
            out.push_back(pid);
        }
    }
    return out;
}

void forget(pid_t pid) {
    std::lock_guard<std::mutex> hold(started_lock);
    started.erase(pid);
}

// argv-style pointers to strings, ended by a null.
std::vector<char *> pointers(const std::vector<std::string> &strings) {
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (const auto &s : strings) {
        out.push_back(const_cast<char *>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// In the new process: says on report what step failed and why, and ends.
[[noreturn]] void fail_set_up(int report, const std::string &step) {
    std::string why = step + ": " + strerror(errno);
    if (write(report, why.data(), why.size()) < 0) {
        // Nowhere else to say it; the parent sees the end without a reason.
    }
    _exit(127);
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int exit_status(int wait_status) {
    ktrace::WaitStatus w = ktrace::wait_status(wait_status);
    return w.type == ktrace::WaitStatus::Type::exited ? w.value : 128 + w.value;
}

// Whether this process holds the machine alone now.
std::atomic<int> alone_holds{0};

// One file for every user and build directory: what ps shows is the whole machine's.
const char *const machine_lock = KORVANE_MACHINE_LOCK;

} // namespace

MachineHold::MachineHold(bool alone) : alone_(alone) {
    if (!alone && alone_holds.load() > 0) {
        return;
    }
    fd_ = open(machine_lock, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        // Without the file (a /tmp that is not writable) every run goes as it would anyway.
        return;
    }
    fchmod(fd_, 0644); // any user's runs open it, whatever the umask of the first
    while (flock(fd_, alone ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
    if (alone) {
        alone_holds++;
    }
}

MachineHold::~MachineHold() {
    if (fd_ >= 0) {
        close(fd_);
        if (alone_) {
            alone_holds--;
        }
    }
}

Started::Started(const std::string &path, const std::vector<std::string> &argv, const Spawn &how)
    : path_(path), leaves_processes_(how.leaves_processes) {
    // What a program leaves behind comes to this process, not to init.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error("cannot start " + path + ": no subreaper: " + strerror(errno));
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    for (int *p : {in, out, err, report}) {
        if (pipe2(p, O_CLOEXEC) != 0) {
            int e = errno;
            close_all({in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]});
            throw std::runtime_error("cannot start " + path + ": pipe: " + strerror(e));
        }
    }
    std::vector<char *> args = pointers(argv);
    std::vector<char *> env = how.env ? pointers(*how.env) : std::vector<char *>{};
    std::unique_lock<std::mutex> hold(started_lock);
    pid_ = fork();
    if (pid_ == 0) {
        int input = how.input ? in[0] : open("/dev/null", O_RDONLY);
        if (input < 0) {
            fail_set_up(report[1], "open /dev/null");
        }
        if (dup2(input, 0) != 0) {
            fail_set_up(report[1], "dup2 standard input");
        }
        if (how.close_stdout) {
            close(1);
        } else if (how.stdout_path) {
            int fd = open(how.stdout_path, O_WRONLY);
            if (fd < 0) {
                fail_set_up(report[1], std::string("open ") + how.stdout_path);
            }
            if (dup2(fd, 1) != 1) {
                fail_set_up(report[1], "dup2 standard output");
            }
        } else if (dup2(out[1], 1) != 1) {
            fail_set_up(report[1], "dup2 standard output");
        }
        if (dup2(err[1], 2) != 2) {
            fail_set_up(report[1], "dup2 standard error");
        }
        if (how.user &&
            (setgroups(0, nullptr) != 0 || setgid(*how.user) != 0 || setuid(*how.user) != 0)) {
            fail_set_up(report[1], "user " + std::to_string(*how.user));
        }
        if (how.before_exec) {
            how.before_exec();
        }
        if (how.env) {
            execve(path.c_str(), args.data(), env.data());
        } else {
            execv(path.c_str(), args.data());
        }
        _exit(127);
    }
    int fork_error = errno;
    if (pid_ > 0) {
        started.insert(pid_);
    }
    hold.unlock();
    close_all({in[0], out[1], err[1], report[1]});
    input_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
    if (pid_ < 0) {
        close_all({report[0]});
        throw std::runtime_error("cannot start " + path + ": fork: " + strerror(fork_error));
    }
    // The report's write end closes at the exec: what comes before is why it did not get there.
    std::string why;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
        if (n > 0) {
            why.append(buf, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(report[0]);
    if (!why.empty()) {
        waitpid(pid_, nullptr, 0);
        forget(pid_);
        pid_ = -1;
        close_all({input_, fds_[0], fds_[1]});
        input_ = fds_[0] = fds_[1] = -1;
        throw std::runtime_error("cannot start " + path + ": " + why);
    }
}

Started::~Started() {
    close_all({fds_[0], fds_[1], input_});
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended();
    }
}

// The program has been reaped: what it left behind is killed, and fails the test.
void Started::ended() {
    forget(pid_);
    pid_ = -1;
    if (leaves_processes_) {
        return;
    }
    std::vector<std::string> left = reap_adopted();
    if (!left.empty()) {
        std::string list;
        for (const std::string &l : left) {
            list += " " + l;
        }
        ADD_FAILURE() << path_ << " left processes running after it ended (killed now):" << list;
    }
}

// Reads what is there from either output, waiting at most timeout_ms (-1: for ever); false
// once both are at their end, or, with idle_ends, once nothing came in that time.
bool Started::read_some(int timeout_ms, bool idle_ends) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) {
        return false;
    }
    int ready = poll(p, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        return !idle_ends;
    }
    std::string *sinks[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; i++) {
        if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        char buf[4096];
        ssize_t n = read(fds_[i], buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, n);
        } else {
            close(fds_[i]);
            fds_[i] = -1;
        }
    }
    return true;
}

bool Started::send(const std::string &bytes) {
    return write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

const std::string &Started::output(size_t size, std::chrono::milliseconds most) {
    auto give_up = std::chrono::steady_clock::now() + most;
    while (result_.out.size() < size && std::chrono::steady_clock::now() < give_up &&
           read_some(50)) {
    }
    return result_.out;
}

std::optional<std::string> Started::line_after(const std::string &prefix,
                                               std::chrono::milliseconds most) {
    auto give_up = std::chrono::steady_clock::now() + most;
    do {
        const std::string &out = result_.out;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) {
                break;
            }
            if (out.compare(at, prefix.size(), prefix) == 0) {
                return out.substr(at + prefix.size(), end - at - prefix.size());
            }
            at = end + 1;
        }
    } while (std::chrono::steady_clock::now() < give_up && read_some(50));
    return std::nullopt;
}

RunResult Started::finish() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
    if (pid_ > 0) {
        // Read while it runs: what it leaves behind may hold its outputs open after its end.
        int st = 0;
        bool reaped = false;
        while (!reaped && read_some(50)) {
            reaped = waitpid(pid_, &st, WNOHANG) == pid_;
        }
        if (!reaped) {
            waitpid(pid_, &st, 0);
        }
        result_.status = exit_status(st);
        ended();
    }
    // The rest of both outputs; while processes it left are kept, only what is there now.
    while (read_some(leaves_processes_ ? 0 : -1, true)) {
    }
    return result_;
}

RunResult run_program(const std::string &path, const std::vector<std::string> &argv,
                      const Spawn &how) {
    return Started(path, argv, how).finish();
}

std::vector<pid_t> adopted() {
    std::lock_guard<std::mutex> hold(started_lock);
    return adopted_locked();
}

// Whether every adopted process has ended (a zombie) or is gone.
bool all_ended() {
    std::vector<pid_t> left = adopted();
    return std::all_of(left.begin(), left.end(), [](pid_t pid) {
        std::optional<ktrace::Stat> s = ktrace::stat_of(pid);
        return !s || s->state == 'Z';
    });
}

std::vector<std::string> reap_adopted() {
    // A process that is being killed already (a namespace's init whose parent died, say) is
    // given a moment to go before it counts as left running.
    for (int i = 0; i < 40 && !all_ended(); i++) {
        usleep(5000);
    }
    std::vector<std::string> running;
    std::set<pid_t> seen;
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < give_up;) {
        std::vector<pid_t> left;
        {
            std::lock_guard<std::mutex> hold(started_lock);
            left = adopted_locked();
            for (pid_t pid : left) {
                std::optional<ktrace::Stat> s = ktrace::stat_of(pid);
                if (s && s->state != 'Z' && seen.insert(pid).second) {
                    std::string title = ktrace::readable_title(ktrace::cmdline(pid));
                    running.push_back(std::to_string(pid) + " \"" + title + "\"");
                }
                kill(pid, SIGKILL);
            }
        }
        if (left.empty()) {
            break;
        }
        for (pid_t pid : left) {
            waitpid(pid, nullptr, 0);
        }
    }
    return running;
}

TempFile::TempFile(const std::string &stem) {
    std::string name = testing::TempDir() + stem + ".XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0) {
        throw std::runtime_error("cannot make a temporary file " + name + ": " + strerror(errno));
    }
    close(fd);
    path = name;
}

TempFile::~TempFile() {
    unlink(path.c_str());
}
