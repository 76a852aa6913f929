/*
 * Switches a process to another identity and starts programs under it. start_program puts the
 * program's name before the arguments and passes them to start_as, which packs three opened
 * descriptors, the arguments and a small environment into one request for ktrace::start. become
 * travels in that request as its prepare step.
 */
#include "vm/init/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "trace/start.h"
#include "trace/tracer.h"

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
        // setuid comes last: once root's uid is gone, so are the capabilities that setgroups and
        // setgid need.
        return setgroups(0, nullptr) == 0 && setgid(ordinary_uid) == 0 && setuid(ordinary_uid) == 0;
    case caller::user_with_admin: {
        // Without the keep flag, leaving uid 0 would clear the permitted set, and the capset below
        // could not bring the capability back.
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
            setgid(ordinary_uid) != 0 || setuid(ordinary_uid) != 0) {
            return false;
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        // The kernel raises an ambient capability only if it is both permitted and inheritable.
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
    // A refusal that left errno at 0 becomes EPERM, since 0 stands for success here.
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
    // Reached after success and failure alike, so this process keeps none of the three open; an
    // open that failed left -1.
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
