// Starting a program: the child's set-up, the search in PATH, and the seizure by the tracer.
#include "trace/start.h"

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace ktrace {

namespace {

// The file a program's name stands for, as a shell finds it: the name itself if it holds a '/';
// else the first executable file of that name in PATH, or failing that the first file of that
// name, which then cannot be run. Empty if there is none.
std::string program_file(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::string found;
    for (size_t from = 0; from <= dirs.size();) {
        size_t end = std::min(dirs.find(':', from), dirs.size());
        std::string dir = dirs.substr(from, end - from);
        std::string file = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(file.c_str(), X_OK) == 0) {
                return file;
            }
            if (found.empty()) {
                found = file;
            }
        }
        from = end + 1;
    }
    return found;
}

// argv-style pointers to strings, ended by a null.
std::vector<char *> pointers(const std::vector<std::string> &strings) {
    std::vector<char *> out(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), out.begin(),
                   [](const std::string &s) { return const_cast<char *>(s.c_str()); });
    return out;
}

// In the new process: the descriptors, the user, the last preparation, the signal mask, the stop
// for the tracer.
// The errno of the first step that failed, or 0.
int set_up(const Start &how) {
    for (int i = 0; i < 3; i++) {
        if (how.fds[i] >= 0 && how.fds[i] != i && dup2(how.fds[i], i) != i) {
            return errno;
        }
    }
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (how.user &&
        (setgroups(0, nullptr) != 0 || setgid(*how.user) != 0 || setuid(*how.user) != 0)) {
        return errno;
    }
    if (how.prepare) {
        if (int err = how.prepare()) {
            return err;
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Stopped until the tracer holds it, so that not one call of the program escapes.
    if (how.traced && raise(SIGSTOP) != 0) {
        return errno;
    }
    return 0;
}

[[noreturn]] void run(const Start &how, const std::string &file, char **argv, char **env) {
    int err = set_up(how);
    if (err == 0) {
        if (file.empty()) {
            err = ENOENT;
        } else {
            execve(file.c_str(), argv, env);
            err = errno;
        }
    }
    dprintf(2, "%s: cannot run %s: %s\n", how.who.c_str(), argv[0], strerror(err));
    _exit(err == ENOENT ? 127 : 126); // as shells answer
}

} // namespace

pid_t start(const Start &how) {
    if (how.argv.empty()) {
        throw std::invalid_argument(how.who + ": no program to run");
    }
    // Everything the new process needs is made before the fork.
    std::string file = how.file.empty() ? program_file(how.argv[0]) : how.file;
    std::vector<char *> argv = pointers(how.argv);
    std::vector<char *> env = how.env ? pointers(*how.env) : std::vector<char *>{};
    pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), how.who + ": fork");
    }
    if (pid == 0) {
        run(how, file, argv.data(), how.env ? env.data() : environ);
    }
    if (!how.traced) {
        return pid;
    }
    int status = 0;
    while (waitpid(pid, &status, WSTOPPED) < 0 && errno == EINTR) {
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (!WIFSTOPPED(status) || ptrace(PTRACE_SEIZE, pid, nullptr, options) != 0) {
        int err = WIFSTOPPED(status) ? errno : ECHILD;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        throw std::system_error(err, std::generic_category(),
                                how.who + ": cannot trace the program");
    }
    kill(pid, SIGCONT);
    return pid;
}

} // namespace ktrace
