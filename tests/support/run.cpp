#include "tests/support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

Started::Started(const std::string &path, const std::vector<std::string> &argv, const Spawn &how) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (how.close_stdout) {
            close(1);
        } else if (how.stdout_path) {
            dup2(open(how.stdout_path, O_WRONLY), 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(err[1], 2);
        if (how.before_exec) {
            how.before_exec();
        }
        std::vector<char *> args;
        for (const auto &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
}

Started::~Started() {
    for (int &fd : fds_) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Reads what is there from either output, waiting at most timeout_ms (-1: for ever); false
// once both are at their end.
bool Started::read_some(int timeout_ms) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) {
        return false;
    }
    if (poll(p, 2, timeout_ms) <= 0) {
        return true;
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
    while (read_some(-1)) {
    }
    if (pid_ > 0) {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return result_;
}

RunResult run_program(const std::string &path, const std::vector<std::string> &argv,
                      const Spawn &how) {
    return Started(path, argv, how).finish();
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
