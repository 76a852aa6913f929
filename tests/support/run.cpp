#include "tests/support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// argv-style pointers to strings, ended by a null.
std::vector<char *> pointers(const std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (const auto &s : strings) {
        out.push_back(const_cast<char *>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

Started::Started(const std::string &path, const std::vector<std::string> &argv, const Spawn &how) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            close(fd);
        }
        return;
    }
    std::vector<char *> args = pointers(argv);
    std::vector<char *> env = how.env ? pointers(*how.env) : std::vector<char *>{};
    pid_ = fork();
    if (pid_ == 0) {
        dup2(how.input ? in[0] : open("/dev/null", O_RDONLY), 0);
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
        if (how.env) {
            execve(path.c_str(), args.data(), env.data());
        } else {
            execv(path.c_str(), args.data());
        }
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
}

Started::~Started() {
    for (int fd : {fds_[0], fds_[1], input_}) {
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

std::vector<std::string> stat_fields(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t close = s.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream in(s.substr(close + 2));
    for (std::string f; in >> f;) {
        fields.push_back(f);
    }
    return fields;
}
