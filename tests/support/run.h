// Running a program and reading what it wrote, for end-to-end tests: the one way the tests
// start a program of their own. Every program started here is contained: the test process is
// a subreaper, so whatever a program leaves behind becomes its child; once the program has
// ended, what is left is killed, and the test fails unless it said it expects it. A child the
// test forked by itself counts as left behind too, if it is still there when a program ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Programs that look at every process of the machine by name (ps -C, pkill -x) see, and may
// signal, those of other tests too, unless they run in a PID namespace of their own. Where none
// is to be had, such a run holds the machine alone: every program started here and every run
// of the simulator holds it shared meanwhile, in every test process, through a lock file.
// Shared holds taken in a process that holds it alone are no holds: that process's own
// programs are the alone run's.
class MachineHold {
  public:
    explicit MachineHold(bool alone = false);
    ~MachineHold();
    MachineHold(const MachineHold &) = delete;
    MachineHold &operator=(const MachineHold &) = delete;

  private:
    bool alone_;
    int fd_ = -1;
};

struct RunResult {
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
    int status = -1; // exit status, or 128 + signal number
};

// How a program is started: both outputs go to pipes unless said otherwise.
struct Spawn {
    // Opened for writing as its standard output instead of a pipe (for example /dev/full).
    const char *stdout_path = nullptr;
    // It starts with descriptor 1 closed.
    bool close_stdout = false;
    // It runs as this user, in the group of the same number, with no supplementary groups.
    std::optional<uid_t> user = std::nullopt;
    // Runs in the new process just before the program does; it may _exit instead.
    std::function<void()> before_exec = nullptr;
    // Its environment, instead of this process's.
    std::optional<std::vector<std::string>> env = std::nullopt;
    // Its standard input is a pipe that send() writes to, instead of /dev/null.
    bool input = false;
    // The processes it leaves behind are the test's to look at: they are neither killed nor
    // counted as a failure when it ends (see reap_adopted).
    bool leaves_processes = false;
};

// A started program. Whatever is left of it when the object goes is killed and reaped. Programs
// may be started from several threads; what one leaves behind is then swept by whichever
// program ends first. A
// program that cannot be started (no fork, no pipe, a descriptor or user that cannot be set
// up) is a test error: the constructor throws std::runtime_error saying why.
class Started {
  public:
    Started(const std::string &path, const std::vector<std::string> &argv, const Spawn &how = {});
    ~Started();
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;

    pid_t pid() const {
        return pid_;
    }
    // Writes bytes to its standard input (see Spawn::input); false if they cannot all go.
    bool send(const std::string &bytes);
    // Reads standard output until it holds at least size bytes, for at most most; all it holds.
    const std::string &output(size_t size, std::chrono::milliseconds most);
    // Reads standard output until it holds a whole line that begins with prefix, for at most
    // most; the rest of that line, or nothing.
    std::optional<std::string> line_after(const std::string &prefix,
                                          std::chrono::milliseconds most);
    // Reads both outputs to their end, and waits for the program to end.
    RunResult finish();

  private:
    MachineHold hold_;
    std::string path_;
    bool leaves_processes_ = false;
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1}; // the read ends of its standard output and standard error
    int input_ = -1;        // the write end of its standard input
    RunResult result_;
    bool read_some(int timeout_ms, bool idle_ends = false);
    void ended();
};

// Runs the program at path with argv (argv[0] included) to its end.
RunResult run_program(const std::string &path, const std::vector<std::string> &argv,
                      const Spawn &how = {});

// The children of this process that no Started holds: what programs left behind.
std::vector<pid_t> adopted();
// Kills and reaps every adopted process, zombies too, and whatever they leave in turn; gives
// each one that was still running as "PID \"TITLE\"".
std::vector<std::string> reap_adopted();

// A new empty file in the tests' temporary directory, made by mkstemp: its name is unique on the
// machine, also among suites that run beside each other in PID namespaces of their own, where
// process ids repeat. Removed when it goes.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &stem);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};
