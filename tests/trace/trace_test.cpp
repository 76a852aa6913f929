// The tracing room: what waitpid's statuses mean, the calls known by number, what /proc says of
// a process, and how a program is started.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "trace/calls.h"
#include "trace/proc.h"
#include "trace/start.h"
#include "trace/tracer.h"

namespace {

using ktrace::Arch;
using ktrace::Kind;
using Type = ktrace::WaitStatus::Type;

// The status waitpid gives for a stop with signal signo and ptrace event.
int stopped(int signo, int event = 0) {
    return (event << 16) | (signo << 8) | 0x7f;
}

TEST(WaitStatus, Decoded) {
    const struct {
        const char *name;
        int status;
        Type type;
        int value;
        const char *end;
    } cases[] = {
        {"exited 0", 0, Type::exited, 0, "exit 0"},
        {"exited 3", 3 << 8, Type::exited, 3, "exit 3"},
        {"killed by SIGKILL", SIGKILL, Type::killed, SIGKILL, "signal 9"},
        {"killed with a core", SIGSEGV | 0x80, Type::killed, SIGSEGV, "signal 11"},
        {"system-call stop", stopped(SIGTRAP | 0x80), Type::syscall, 0, "no end"},
        {"signal to deliver", stopped(SIGTERM), Type::signal, SIGTERM, "no end"},
        {"plain SIGTRAP", stopped(SIGTRAP), Type::signal, SIGTRAP, "no end"},
        {"fork", stopped(SIGTRAP, PTRACE_EVENT_FORK), Type::forked, 0, "no end"},
        {"vfork", stopped(SIGTRAP, PTRACE_EVENT_VFORK), Type::forked, 0, "no end"},
        {"clone", stopped(SIGTRAP, PTRACE_EVENT_CLONE), Type::forked, 0, "no end"},
        {"exec", stopped(SIGTRAP, PTRACE_EVENT_EXEC), Type::exec, 0, "no end"},
        {"group-stop", stopped(SIGSTOP, PTRACE_EVENT_STOP), Type::event_stop, SIGSTOP, "no end"},
        {"continued", 0xffff, Type::other, 0, "no end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ktrace::WaitStatus w = ktrace::wait_status(c.status);
        EXPECT_EQ(w.type, c.type);
        EXPECT_EQ(w.value, c.value);
        EXPECT_EQ(ktrace::end_text(w), c.end);
    }
}

TEST(Calls, KnownByArchAndNumber) {
    const struct {
        Arch arch;
        uint64_t nr;
        const char *name; // null: not one a tracer looks at
        Kind kind;
    } cases[] = {
        {Arch::i386, 134, "korvane", Kind::korvane},
        {Arch::i386, 36, "sync", Kind::sync},
        {Arch::i386, 201, "geteuid32", Kind::geteuid},
        {Arch::i386, 162, "nanosleep", Kind::pause},
        {Arch::i386, 267, "clock_nanosleep", Kind::pause},
        {Arch::i386, 407, "clock_nanosleep_time64", Kind::pause},
        {Arch::i386, 120, "clone", Kind::fork},
        {Arch::i386, 252, "exit_group", Kind::exit},
        {Arch::i386, 119, "sigreturn", Kind::sigreturn},
        {Arch::i386, 173, "rt_sigreturn", Kind::sigreturn},
        {Arch::x64, 56, "clone", Kind::fork},
        {Arch::x64, 231, "exit_group", Kind::exit},
        {Arch::x64, 134, nullptr, Kind::exec}, // x86_64's 134 is another call
        {Arch::x64, 1, nullptr, Kind::exec},   // the wrappers' writes are not recorded
        {Arch::i386, 29, nullptr, Kind::exec}, // pause: only what a held call becomes
        {Arch::i386, 999, nullptr, Kind::exec},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.nr));
        const ktrace::Call *call = ktrace::find_call(c.arch, c.nr);
        if (c.name == nullptr) {
            EXPECT_EQ(call, nullptr);
            continue;
        }
        ASSERT_NE(call, nullptr);
        EXPECT_STREQ(call->name, c.name);
        EXPECT_EQ(call->kind, c.kind);
    }
}

// The numbers the test guest makes and counts its calls by.
TEST(Calls, NumberOfAKind) {
    static_assert(ktrace::number_of(Arch::i386, Kind::korvane) == 134);
    static_assert(ktrace::number_of(Arch::i386, Kind::sync) == 36);
    static_assert(ktrace::number_of(Arch::x64, Kind::exit) == 60);
    EXPECT_EQ(ktrace::number_of(Arch::x64, Kind::korvane), UINT64_MAX);
}

// ---- /proc ----

// A child of this process that stays until it is killed, with comm set to name.
pid_t named_child(const char *name) {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        close(ready[0]);
        if (write(ready[1], "x", 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) {
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) {
        return; // kill(-1, ...) would reach every process there is
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A process apart from this one's group and session, wherever the tests run (in a pid
// namespace, this process's group and session read 0): a child that leads a session of its own,
// and its child, with comm set to name, in a process group of its own in that session.
struct Apart {
    pid_t leader = -1, member = -1;
};

Apart apart_child(const char *name) {
    int ready[2];
    Apart a;
    if (pipe(ready) != 0) {
        return a;
    }
    a.leader = fork();
    if (a.leader == 0) {
        close(ready[0]);
        setsid();
        pid_t member = fork();
        if (member == 0) {
            setpgid(0, 0);
            prctl(PR_SET_NAME, name);
            pid_t self = getpid(); // the one message: the member is ready once it is read
            if (write(ready[1], &self, sizeof self) != sizeof self) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        waitpid(member, nullptr, 0);
        _exit(0);
    }
    close(ready[1]);
    if (a.leader < 0 || read(ready[0], &a.member, sizeof a.member) != sizeof a.member) {
        a.member = -1;
    }
    close(ready[0]);
    return a;
}

void end(const Apart &a) {
    if (a.member > 0) {
        kill(a.member, SIGKILL);
    }
    end(a.leader);
}

// The command name stands between parentheses and may hold blanks and parentheses itself.
TEST(Proc, StatFieldsAfterAnyName) {
    for (const char *name : {"plain", "a) S 1 (b", "x ) ) y", ")"}) {
        SCOPED_TRACE(name);
        Apart a = apart_child(name);
        std::optional<ktrace::Stat> s;
        // Until it sleeps in its pause.
        for (int i = 0;
             a.member > 0 && i < 500 && (!(s = ktrace::stat_of(a.member)) || s->state != 'S');
             i++) {
            usleep(10000);
        }
        end(a);
        ASSERT_GT(a.member, 0);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->state, 'S');
        EXPECT_EQ(s->ppid, a.leader);
        EXPECT_EQ(s->pgrp, a.member);
        EXPECT_EQ(s->session, a.leader);
        EXPECT_FALSE(ktrace::kernel_thread(*s));
    }
    EXPECT_FALSE(ktrace::stat_of(-1).has_value());
}

// The start time is the process's own, in clock ticks after boot: a child started now started
// about when /proc/uptime says it is now.
TEST(Proc, StartTimeInTicksAfterBoot) {
    pid_t pid = named_child("started");
    ASSERT_GT(pid, 0);
    std::optional<ktrace::Stat> s = ktrace::stat_of(pid);
    double uptime = -1;
    std::ifstream("/proc/uptime") >> uptime;
    end(pid);
    ASSERT_TRUE(s.has_value());
    ASSERT_GT(uptime, 0);
    double started = static_cast<double>(s->start_time) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LT(std::fabs(uptime - started), 5.0) << "started " << started << " s, up " << uptime;
    EXPECT_GE(s->start_time, ktrace::stat_of(getpid())->start_time);
}

// The kernel's own threads carry PF_KTHREAD among their flags, and only they; no other flag
// makes one. Process 2 is kthreadd wherever there is no pid namespace between.
TEST(Proc, KernelThreadsToldApart) {
    constexpr unsigned long pf_kthread = 0x00200000;
    std::optional<ktrace::Stat> mine = ktrace::stat_of(getpid());
    ASSERT_TRUE(mine.has_value());
    struct {
        const char *name;
        unsigned long flags;
        bool kernel;
    } const cases[] = {
        {"this process", mine->flags, false},
        {"every flag but the kernel thread's", ~pf_kthread, false},
        {"the kernel thread's alone", pf_kthread, true},
        {"this process's and the kernel thread's", mine->flags | pf_kthread, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ktrace::Stat s = *mine;
        s.flags = c.flags;
        EXPECT_EQ(ktrace::kernel_thread(s), c.kernel);
    }
    std::optional<ktrace::Stat> kthreadd = ktrace::stat_of(2);
    if (kthreadd && ktrace::cmdline(2).empty() && kthreadd->ppid == 0) {
        EXPECT_TRUE(ktrace::kernel_thread(*kthreadd));
    }
}

// Each field from its own place in the line, whatever the command name between the
// parentheses holds: every field of the fixture has a value of its own, so that a field read
// from its neighbour's place reads another number. Inside a PID namespace no process is a
// kernel thread, so this is what shows the flags read right there.
TEST(Proc, StatFieldsFromTheirOwnPlaces) {
    // pid (comm) state ppid pgrp session tty_nr tpgid flags minflt ... starttime (the 22nd)
    std::string line = "41 (a) b) (c d) S 42 43 44 34817 45 4194560";
    for (int field = 10; field <= 21; field++) {
        line += " " + std::to_string(1000 + field);
    }
    line += " 987654321 4096 12\n";
    std::optional<ktrace::Stat> s = ktrace::parse_stat(line);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, 'S');
    EXPECT_EQ(s->ppid, 42);
    EXPECT_EQ(s->pgrp, 43);
    EXPECT_EQ(s->session, 44);
    EXPECT_EQ(s->tty, 34817);
    EXPECT_EQ(s->flags, 4194560u);
    EXPECT_EQ(s->start_time, 987654321u);
    for (const char *bad : {"41 (a) S 42 43 44 0 45 4194560", "41 a S 42", "",
                            "41 (a) SS 42 43 44 0 45 4194560 1 2 3 4 5 6 7 8 9 10 11 12 13"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ktrace::parse_stat(bad).has_value());
    }
}

// A proc file system of the test's own making, in a new directory: the stat of each process
// given, and the children lists of the threads given (nothing for a thread whose list is
// missing, as on a kernel built without them). Removed when it goes.
struct FakeProc {
    std::string root;
    FakeProc(const std::vector<std::pair<pid_t, pid_t>> &parents,
             const std::vector<std::pair<pid_t, std::optional<std::string>>> &lists, pid_t parent) {
        namespace fs = std::filesystem;
        char dir[] = "/tmp/korvane-proc.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return;
        }
        root = dir;
        for (auto [pid, ppid] : parents) {
            fs::create_directories(root + "/" + std::to_string(pid));
            std::ofstream(root + "/" + std::to_string(pid) + "/stat")
                << pid << " (p " << pid << ") S " << ppid
                << " 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n";
        }
        for (const auto &[tid, list] : lists) {
            std::string task = root + "/" + std::to_string(parent) + "/task/" + std::to_string(tid);
            fs::create_directories(task);
            if (list) {
                std::ofstream(task + "/children") << *list;
            }
        }
    }
    ~FakeProc() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// The kernel's lists and the walk through every stat give the same children, in ascending
// order, also when the lists are unsorted across threads, and when one thread's list cannot be
// read (its children would be lost): the walk answers then.
TEST(Proc, ChildrenTheSameFromListsOrStats) {
    const pid_t parent = 100;
    const std::vector<std::pair<pid_t, pid_t>> parents = {
        {1, 0}, {100, 1}, {101, 100}, {102, 100}, {103, 100}, {104, 1}, {110, 100}};
    const std::vector<pid_t> all = {101, 102, 103, 110};
    struct {
        const char *name;
        std::vector<std::pair<pid_t, std::optional<std::string>>> lists;
    } const cases[] = {
        {"every list, unsorted across threads", {{100, "110 101 "}, {105, "103 102 "}}},
        {"one thread's list missing", {{100, "110 101 "}, {105, std::nullopt}}},
        {"the first thread's list missing", {{100, std::nullopt}, {105, "103 102 "}}},
        {"no thread has a list", {{100, std::nullopt}, {105, std::nullopt}}},
        {"no task directory", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc proc(parents, c.lists, parent);
        ASSERT_FALSE(proc.root.empty());
        EXPECT_EQ(ktrace::children_in(proc.root, parent), all);
        EXPECT_EQ(ktrace::children_from_stats_in(proc.root, parent), all);
        EXPECT_EQ(ktrace::children_in(proc.root, 104), std::vector<pid_t>{});
    }
}

TEST(Proc, StatusFieldsAsWords) {
    std::string uid = std::to_string(getuid()), euid = std::to_string(geteuid());
    const struct {
        const char *name;
        std::string value;
    } cases[] = {
        {"Uid", uid + " " + euid + " " + euid + " " + euid},
        {"PPid", std::to_string(getppid())},
        {"Sig", ""}, // a prefix of SigQ, SigPnd, ... is no field
        {"NoSuch", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ktrace::status_field(getpid(), c.name), c.value);
    }
    EXPECT_EQ(ktrace::status_field(-1, "Uid"), "");
}

// A signal blocked is pending but not waiting; one sent to a stopped process waits until it is
// continued, unless it blocks it. The child sets its own mask before it stops: a child stopped
// from outside right after the fork may be stopped inside the C library's fork, with every
// signal blocked.
TEST(Proc, SignalMasks) {
    const uint64_t usr1 = 1ull << (SIGUSR1 - 1), usr2 = 1ull << (SIGUSR2 - 1);
    sigset_t usr1_only, old;
    sigemptyset(&usr1_only);
    sigaddset(&usr1_only, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1_only, &old), 0);
    raise(SIGUSR1);
    // cppcheck-suppress unreachableCode ; raise returns: the signal is blocked
    EXPECT_EQ(ktrace::status_mask(getpid(), "SigBlk") & usr1, usr1);
    EXPECT_EQ((ktrace::status_mask(getpid(), "SigPnd") | ktrace::status_mask(getpid(), "ShdPnd")) &
                  usr1,
              usr1);
    EXPECT_EQ(ktrace::pending_signals(getpid()) & usr1, 0u);
    sigset_t pending;
    int taken = 0;
    sigemptyset(&pending);
    sigaddset(&pending, SIGUSR1);
    sigwait(&pending, &taken);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    struct {
        const char *name;
        bool block_all;   // the child blocks every signal before it stops
        uint64_t waiting; // pending_signals once SIGUSR2 is sent
    } const cases[] = {{"nothing blocked", false, usr2}, {"everything blocked", true, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sigset_t mask;
            if (c.block_all) {
                sigfillset(&mask);
            } else {
                sigemptyset(&mask);
            }
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            kill(getpid(), SIGSTOP);
            for (;;) {
                pause();
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
        EXPECT_TRUE(WIFSTOPPED(status));
        EXPECT_EQ(ktrace::pending_signals(child), 0u);
        kill(child, SIGUSR2);
        EXPECT_EQ(ktrace::pending_signals(child), c.waiting);
        EXPECT_EQ((ktrace::status_mask(child, "SigPnd") | ktrace::status_mask(child, "ShdPnd")) &
                      usr2,
                  usr2);
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_EQ(ktrace::status_mask(-1, "SigPnd"), 0u);
}

// Only a line that is one whole hexadecimal number is a mask; any other reads 0, not its
// leading digits.
TEST(Proc, StatusMaskWholeHexOnly) {
    pid_t hex = named_child("12ab"), words = named_child("12ab x"), odd = named_child("12g");
    struct {
        const char *name;
        pid_t pid;
        const char *field;
        uint64_t mask;
    } const cases[] = {
        {"whole", hex, "Name", 0x12ab},
        {"two words", words, "Name", 0},
        {"not a hexadecimal digit", odd, "Name", 0},
        {"a size with its unit", getpid(), "VmSize", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(c.pid, 0);
        EXPECT_EQ(ktrace::status_mask(c.pid, c.field), c.mask);
    }
    end(hex);
    end(words);
    end(odd);
}

TEST(Proc, DescriptorsChildrenAndLinks) {
    int fd = memfd_create("held", 0);
    ASSERT_GE(fd, 0);
    std::optional<std::vector<int>> mine = ktrace::descriptors(getpid());
    ASSERT_TRUE(mine.has_value());
    EXPECT_TRUE(std::is_sorted(mine->begin(), mine->end()));
    EXPECT_NE(std::find(mine->begin(), mine->end(), fd), mine->end());
    EXPECT_EQ(ktrace::link_of(getpid(), ("fd/" + std::to_string(fd)).c_str()),
              "/memfd:held (deleted)");
    close(fd);
    EXPECT_FALSE(ktrace::descriptors(-1).has_value());
    EXPECT_FALSE(ktrace::link_of(-1, "exe").has_value());

    pid_t a = named_child("a"), b = named_child("b");
    std::vector<pid_t> kids = ktrace::children(getpid());
    end(a);
    std::vector<pid_t> after = ktrace::children(getpid());
    end(b);
    EXPECT_EQ(kids, (std::vector<pid_t>{std::min(a, b), std::max(a, b)}));
    EXPECT_EQ(after, std::vector<pid_t>{b});
    EXPECT_EQ(ktrace::children(getpid()), std::vector<pid_t>{});
}

// The kernel lists each thread's children apart: a child forked by another thread counts, as
// does one that has ended and is not yet waited for; the walk through every stat agrees.
TEST(Proc, ChildrenOfEveryThreadZombiesToo) {
    pid_t a = named_child("a");
    pid_t zombie = fork();
    if (zombie == 0) {
        _exit(0);
    }
    ASSERT_GT(zombie, 0);
    for (int i = 0; i < 500 && ktrace::stat_of(zombie).value_or(ktrace::Stat{}).state != 'Z'; i++) {
        usleep(10000);
    }
    std::promise<pid_t> forked;
    std::promise<void> read;
    std::thread other([&] {
        forked.set_value(named_child("t"));
        read.get_future().wait();
    });
    pid_t t = forked.get_future().get();
    std::vector<pid_t> kids = ktrace::children(getpid()),
                       walked = ktrace::children_from_stats(getpid());
    read.set_value();
    other.join();
    std::vector<pid_t> want{a, zombie, t};
    std::sort(want.begin(), want.end());
    end(a);
    end(t);
    waitpid(zombie, nullptr, 0);
    EXPECT_EQ(kids, want);
    EXPECT_EQ(walked, want);
    EXPECT_EQ(ktrace::children(getpid()), std::vector<pid_t>{});
}

// Whole, however long, zero bytes and all; an empty file is told from a missing one.
TEST(Proc, ReadFile) {
    std::string big(100000, 'x');
    big[5] = '\0';
    for (const std::string &text : {big, std::string()}) {
        SCOPED_TRACE(text.size());
        int fd = memfd_create("file", 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        bool ok = false;
        EXPECT_EQ(ktrace::read_file("/proc/self/fd/" + std::to_string(fd), &ok), text);
        EXPECT_TRUE(ok);
        close(fd);
    }
    bool ok = true;
    EXPECT_EQ(ktrace::read_file("/nonexistent", &ok), "");
    EXPECT_FALSE(ok);
}

// ---- Starting ----

// What a started program wrote to standard output and standard error, and how it ended.
struct Ran {
    std::string out, err, end;
};

std::string contents(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0;) {
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

Ran run(ktrace::Start how) {
    int out = memfd_create("out", 0), err = memfd_create("err", 0);
    how.fds[1] = out;
    how.fds[2] = err;
    how.traced = false;
    pid_t pid = ktrace::start(how);
    int status = 0;
    waitpid(pid, &status, 0);
    return {contents(out), contents(err), ktrace::end_text(ktrace::wait_status(status))};
}

TEST(Start, SetUpAsAsked) {
    ktrace::Start env;
    env.argv = {"env"};
    env.env = std::vector<std::string>{"A=1", "B= two"};
    ktrace::Start file;
    file.argv = {"named-otherwise", "-c", "echo $0"};
    file.file = "/bin/sh";
    ktrace::Start fds;
    fds.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
    ktrace::Start missing;
    missing.argv = {"korvane-no-such-program"};
    missing.who = "tester";
    ktrace::Start not_executable;
    not_executable.argv = {"/"};
    ktrace::Start prepared;
    prepared.argv = {"/bin/sh", "-c", "umask"};
    prepared.prepare = [] {
        umask(027);
        return 0;
    };
    ktrace::Start refused;
    refused.argv = {"/bin/sh", "-c", "echo ran"};
    refused.prepare = [] { return EACCES; };
    const struct {
        const char *name;
        ktrace::Start how;
        Ran ran;
    } cases[] = {
        {"its own environment", env, {"A=1\nB= two\n", "", "exit 0"}},
        {"a file apart from argv[0]", file, {"named-otherwise\n", "", "exit 0"}},
        // ls's own directory descriptor is the 3.
        {"only descriptors 0 to 2", fds, {"0\n1\n2\n3\n", "", "exit 0"}},
        {"not found",
         missing,
         {"", "tester: cannot run korvane-no-such-program: No such file or directory\n",
          "exit 127"}},
        {"cannot be run",
         not_executable,
         {"", "korvane-sim: cannot run /: Permission denied\n", "exit 126"}},
        {"prepared before it runs", prepared, {"0027\n", "", "exit 0"}},
        {"a preparation that fails",
         refused,
         {"", "korvane-sim: cannot run /bin/sh: Permission denied\n", "exit 126"}},
    };
    int extra = memfd_create("not passed on", 0); // no close-on-exec
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ran r = run(c.how);
        EXPECT_EQ(r.out, c.ran.out);
        EXPECT_EQ(r.err, c.ran.err);
        EXPECT_EQ(r.end, c.ran.end);
    }
    close(extra);
}

// A program is looked up in PATH as a shell does: an empty entry is the current directory, and
// a file that cannot be run does not hide one of the same name that can, later in PATH.
TEST(Start, FoundInPath) {
    namespace fs = std::filesystem;
    char dir[] = "/tmp/korvane-path.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path top = dir, here = top / "here", plain = top / "plain", runs = top / "runs";
    auto program = [](const fs::path &at, const char *says, fs::perms perms) {
        fs::create_directories(at);
        std::ofstream(at / "korvane-found") << "#!/bin/sh\necho " << says << "\n";
        fs::permissions(at / "korvane-found", perms);
    };
    const fs::perms exec = fs::perms::owner_all, no_exec = fs::perms::owner_read;
    program(here, "here", exec);
    program(plain, "plain", no_exec);
    program(runs, "runs", exec);
    struct {
        const char *name;
        std::string path;
        Ran ran;
    } const cases[] = {
        {"empty entry last", top.string() + ":", {"here\n", "", "exit 0"}},
        {"empty entry first", ":" + runs.string(), {"here\n", "", "exit 0"}},
        {"empty entry between", top.string() + "::" + runs.string(), {"here\n", "", "exit 0"}},
        {"an earlier file that cannot run",
         plain.string() + ":" + runs.string(),
         {"runs\n", "", "exit 0"}},
        {"only a file that cannot run",
         plain.string(),
         {"", "korvane-sim: cannot run korvane-found: Permission denied\n", "exit 126"}},
        {"not in PATH",
         top.string(),
         {"", "korvane-sim: cannot run korvane-found: No such file or directory\n", "exit 127"}},
    };
    const char *path = getenv("PATH");
    std::string old_path = path != nullptr ? path : "";
    fs::path old_dir = fs::current_path();
    fs::current_path(here);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("PATH", c.path.c_str(), 1);
        ktrace::Start how;
        how.argv = {"korvane-found"};
        Ran r = run(how);
        EXPECT_EQ(r.out, c.ran.out);
        EXPECT_EQ(r.err, c.ran.err);
        EXPECT_EQ(r.end, c.ran.end);
    }
    if (path != nullptr) {
        setenv("PATH", old_path.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
    fs::current_path(old_dir);
    fs::remove_all(top);
}

// As another user, the program gets that user's group alone, whatever groups its starter has,
// and no signal blocked, whatever its starter blocks (the simulator blocks SIGCHLD). It is
// started from a child that holds groups and blocks signals of its own.
TEST(Start, AsAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can start a program as another user";
    }
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(report[0]);
        const gid_t groups[] = {4, 27, 100};
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGCHLD);
        sigaddset(&blocked, SIGUSR1);
        if (setgroups(std::size(groups), groups) != 0 ||
            sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
            _exit(1);
        }
        // The mask is read by grep itself: a shell may clear its own.
        std::string said;
        for (const std::vector<std::string> &argv :
             {std::vector<std::string>{"/bin/sh", "-c", "id -G; id -u; id -g"},
              std::vector<std::string>{"/bin/grep", "^SigBlk:", "/proc/self/status"}}) {
            ktrace::Start how;
            how.argv = argv;
            how.user = 999;
            Ran r = run(how);
            said += r.out + r.err + r.end + "\n";
        }
        _exit(write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0
                                                                                              : 1);
    }
    close(report[1]);
    std::string said = ktrace::read_all(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, "999\n999\n999\nexit 0\nSigBlk:\t0000000000000000\nexit 0\n");
}

// A traced program ends with its tracer, even one killed outright: no program is left running
// untraced when the simulator dies. This process takes in the orphan, to see how it ended.
TEST(Start, TracedEndsWithItsTracer) {
    int old_subreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &old_subreaper);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        close(report[0]);
        ktrace::Start how;
        how.argv = {"/bin/sleep", "60"};
        pid_t pid = ktrace::start(how);
        if (write(report[1], &pid, sizeof pid) != sizeof pid) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(report[1]);
    pid_t traced = -1;
    bool told = read(report[0], &traced, sizeof traced) == sizeof traced;
    close(report[0]);
    kill(tracer, SIGKILL);
    waitpid(tracer, nullptr, 0);
    ASSERT_TRUE(told);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 300 && (ended = waitpid(traced, &status, WNOHANG)) == 0; i++) {
        usleep(10000);
    }
    if (ended != traced) {
        kill(traced, SIGKILL);
        waitpid(traced, &status, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, old_subreaper);
    EXPECT_EQ(ended, traced) << "the traced program outlived its tracer";
    EXPECT_EQ(ktrace::end_text(ktrace::wait_status(status)), "signal 9");
}

// The instruction set of this test and of the host's /bin/sh, and its execve's number there.
#if defined(__x86_64__)
constexpr Arch native = Arch::x64;
constexpr uint64_t native_execve = 59;
#elif defined(__i386__)
constexpr Arch native = Arch::i386;
constexpr uint64_t native_execve = 11;
#endif

// Traced, the program is held from before its exec: the last call the tracer sees before the
// exec event is the execve itself, the program's own calls follow, and it ends as it would
// untraced.
TEST(Start, TracedFromItsExec) {
    ktrace::Start how;
    how.argv = {"/bin/sh", "-c", "exit 3"};
    pid_t pid = ktrace::start(how);
    std::vector<uint64_t> before, after; // the calls entered before and after the exec
    bool exec = false;
    for (;;) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, __WALL), pid);
        ktrace::WaitStatus w = ktrace::wait_status(status);
        if (w.type == Type::exited || w.type == Type::killed) {
            EXPECT_EQ(ktrace::end_text(w), "exit 3");
            break;
        }
        exec = exec || w.type == Type::exec;
        if (w.type == Type::syscall) {
            std::optional<ktrace::SyscallStop> stop = ktrace::syscall_stop(pid);
            ASSERT_TRUE(stop.has_value());
            EXPECT_EQ(stop->arch, native);
            if (stop->entry) {
                (exec ? after : before).push_back(stop->nr);
            }
        }
        // The SIGCONT that lets it go is delivered.
        ktrace::resume(pid, w.type == Type::signal ? w.value : 0);
    }
    EXPECT_TRUE(exec);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), native_execve);
    EXPECT_FALSE(after.empty());
}

} // namespace
