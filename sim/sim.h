// korvane-sim: runs a real i386 program under ptrace and plays the kernel for its call 134.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ksim {

// The number of tunables the played kernel keeps (read codes 2..18, write codes 3..19).
constexpr int tunable_count = 9;

// The tunables' values when a run starts, unless the config gives others.
constexpr std::array<int32_t, tunable_count> default_tunables = {25,   500, 64,   256, 15,
                                                                 3000, 500, 1884, 2};

// A scripted answer to call 134 for codes first..last, from the from_call-th matching call on.
struct Rule {
    // Lowest code the rule matches.
    int32_t first = 0;
    // Highest code the rule matches.
    int32_t last = 0;
    // The answer: a negative one is a refusal with errno -result.
    int32_t result = 0;
    // The first matching call of the run (any process) that gets the answer; 1: every call.
    long from_call = 1;
};

// Refuses code with errno err from its from_call-th call on.
Rule refuse(int32_t code, int err, long from_call = 1);
// Refuses codes first..last with errno err from the from_call-th call among them on.
Rule refuse_range(int32_t first, int32_t last, int err, long from_call = 1);
// Refuses every code with errno err from the from_call-th call 134 of the run on.
Rule refuse_all(int err, long from_call = 1);
// Answers code with result (positive ones included) from its from_call-th call on.
Rule answer(int32_t code, int32_t result, long from_call = 1);
// Answers codes first..last with result from the from_call-th call among them on.
Rule answer_range(int32_t first, int32_t last, int32_t result, long from_call = 1);

// A signal the simulator sends to a traced process at a chosen moment (once per process).
struct Signal {
    // The signal to send.
    int signo = 0;
    // Send it at the process's at_pause-th pause (1: the first); 0: not at a pause.
    int at_pause = 0;
    // Send it once the process is held inside call 0.
    bool when_held = false;
    // Only to processes whose readable title contains this (empty: any process).
    std::string title;
};

// Sends signo to a process at its n-th pause.
Signal signal_at_pause(int signo, int n, std::string title = {});
// Sends signo to a process once it is held inside call 0.
Signal signal_when_held(int signo, std::string title = {});

// What a run does: the program, the kernel's state and the scripted answers.
struct Config {
    // The program (looked up in PATH) and its arguments, argv[0] included.
    std::vector<std::string> argv;
    // The program's standard input (-1: inherit); other descriptors are not passed on.
    int stdin_fd = -1;
    // The program's standard output (-1: inherit).
    int stdout_fd = -1;
    // The program's standard error (-1: inherit).
    int stderr_fd = -1;
    // The tunables' starting values.
    std::array<int32_t, tunable_count> tunables = default_tunables;
    // Scripted answers; the first matching rule already in force decides.
    std::vector<Rule> rules;
    // Code 0 returns this instead of holding the caller.
    std::optional<int32_t> daemon_result;
    // The answer to i386 geteuid32 (unset: the real call runs).
    std::optional<uint32_t> euid;
    // The fail_fork-th fork of the run (any process, any arch) fails with EAGAIN; 0: none.
    long fail_fork = 0;
    // Pauses return at once (the time asked for is recorded); false: they really pause.
    bool instant_pauses = true;
    // Pauses return EINTR with the whole time written back as remaining.
    bool interrupt_pauses = false;
    // A process is left stopped at its next pause after this many; 0: never.
    int park_after = 3;
    // Signals to send during the run.
    std::vector<Signal> signals;
    // The run ends when this has passed.
    std::chrono::milliseconds deadline{10000};
};

// The kinds of recorded events.
enum class Kind {
    exec,        // the process ran a new program (text: its file)
    close,       // close (fd, result)
    chdir,       // chdir (text: path, result)
    sigaction,   // rt_sigaction that sets a handler (signo, handler)
    fork,        // clone, fork, vfork or clone3 (result: child pid or -errno; injected: EAGAIN)
    setsid,      // setsid (result)
    geteuid,     // geteuid32 (result: the answer; injected: the fake id)
    pause,       // nanosleep, clock_nanosleep(_time64) (sec, nsec, absolute, result, raw_title)
    korvane,     // call 134 (code, data, result, held, raw_title)
    sync,        // sync (result)
    write,       // write to fd 1 or 2 (fd, text: the bytes, result)
    exit,        // exit or exit_group (status)
    signal_sent, // the simulator sent a signal (signo, text: "pause N" or "held")
    signal,      // a signal was delivered (signo, handler: "ignored", "caught" or "default")
};

// One recorded event of one process.
struct Event {
    // What happened.
    Kind kind = Kind::exec;
    // Its place among all events of the run.
    long seq = 0;
    // Microseconds since the run started.
    int64_t usec = 0;
    // The system call's name, e.g. "clock_nanosleep_time64" (empty for signals).
    std::string call;
    // What the call returned (unset for exit, a held call 0 and a parked pause).
    std::optional<int64_t> result;
    // The result came from the config: a rule, the fork failure, the fake id.
    bool injected = false;
    // close, write: the descriptor.
    int fd = -1;
    // sigaction, signal, signal_sent: the signal.
    int signo = 0;
    // sigaction: "SIG_DFL", "SIG_IGN" or "other"; signal: what the process does with it.
    std::string handler;
    // exec: the program file; chdir: path; write: the bytes; signal_sent: the moment.
    std::string text;
    // korvane: the function code.
    int32_t code = 0;
    // korvane: the data word.
    uint32_t data = 0;
    // korvane: the caller was kept inside the call.
    bool held = false;
    // pause: the seconds asked for.
    int64_t sec = 0;
    // pause: the nanoseconds asked for.
    int64_t nsec = 0;
    // pause: an absolute time (TIMER_ABSTIME) was asked for.
    bool absolute = false;
    // exit: the status passed to the call.
    int status = 0;
    // korvane, pause, exit, exec: /proc/PID/cmdline at the call, raw bytes.
    std::string raw_title;
    // raw_title as ps shows it.
    std::string title() const;
};

// What finally became of a process.
enum class Fate {
    running,       // still running (only while a run is going on)
    exited,        // ended by itself (status: the exit status)
    killed,        // killed by a signal during the run (status: the signal)
    parked,        // left stopped at a pause, killed when the run ended
    held,          // held inside call 0, killed when the run ended
    killed_at_end, // still running when the run ended, and killed then
};

// One traced process and everything it did.
struct Process {
    // Its process id.
    pid_t pid = 0;
    // Its parent: the process that forked it (for the started program, the tracer).
    pid_t ppid = 0;
    // What finally became of it.
    Fate fate = Fate::running;
    // Exit status (exited), else the signal that ended it (9 for those killed at the end).
    int status = 0;
    // Its events in order.
    std::vector<Event> events;
    // Every readable title recorded for it, each once, in order.
    std::vector<std::string> titles;
    // Whether it ever showed exactly this readable title.
    bool has_title(std::string_view title) const;
    // Its events of one kind, in order.
    std::vector<const Event *> of(Kind kind) const;
    // Its first event of one kind, or null.
    const Event *first(Kind kind) const;
};

// Everything a run recorded.
struct Report {
    // The started program's exit status, or 128 + signal.
    int status = -1;
    // Every traced process in order of appearance; the started program first.
    std::vector<Process> processes;
    // The tunables when the run ended.
    std::array<int32_t, tunable_count> tunables{};
    // Code 1 calls the played kernel accepted.
    long flushes = 0;
    // Fork attempts of the run (all processes, all arches).
    long forks = 0;
    // The run was ended by the deadline.
    bool deadline_passed = false;
    // The run was ended by request_stop.
    bool stopped = false;
    // The first process that showed exactly this readable title, or null.
    const Process *find(std::string_view title) const;
    // Every process that showed exactly this readable title.
    std::vector<const Process *> find_all(std::string_view title) const;
    // The process with this id, or null.
    const Process *find_pid(pid_t pid) const;
    // The processes whose parent was pid.
    std::vector<const Process *> children(pid_t pid) const;
    // The events of one kind of all processes, in the order of the run.
    std::vector<const Event *> all(Kind kind) const;
};

// Runs the program of config to the end of the run (one run at a time in a process: it waits for
// any child of the caller); throws std::system_error if it cannot start or trace the program.
Report run(const Config &config);

// Ends a run that is going on, as soon as it can; safe to call from a signal handler.
void request_stop();

// A raw /proc/PID/cmdline as ps shows it: trailing zero bytes dropped, inner ones shown as blanks.
std::string readable_title(std::string_view raw);

// The name used in the record for an event kind ("korvane", "pause", ...).
const char *kind_name(Kind kind);

// The name used in the record for a fate ("parked", "killed_at_end", ...).
const char *fate_name(Fate fate);

// The report as JSON lines: one object per event (by seq), one per process, a last "end" object;
// bytes outside printable ASCII are written as \u00XX.
std::string to_json_lines(const Report &report);

// A short readable summary of the report, a few lines per process.
std::string summary(const Report &report);

// Every process's calls that matter, one line each, with the title shown then.
std::string timeline(const Report &report);

} // namespace ksim
