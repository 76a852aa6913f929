// What a run of korvane-sim recorded, and the ways it is shown: one line per event, JSON lines,
// a summary and a timeline.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel.h"
#include "trace/calls.h"
#include "trace/proc.h"

namespace ksim {

// The kinds of recorded events: the calls of the one call table, and the events around them.
using ktrace::Kind;
using ktrace::kind_count;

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
    // What the call returned (unset for exit, a held call 0, a parked pause and sigreturn,
    // whose registers are those from before the handler).
    std::optional<int64_t> result;
    // The result came from the config: a rule, the fork failure, the fake id.
    bool injected = false;
    // close, write: the descriptor.
    int fd = -1;
    // sigaction, signal, signal_sent: the signal.
    int signo = 0;
    // sigaction: "SIG_DFL", "SIG_IGN" or "other"; signal: what the process does with it.
    std::string handler;
    // exec: the program file; chdir: path; write: the bytes; signal_sent: the moment;
    // signal: "held" when it came to the process held in call 0.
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
// The number of fates: Fate::killed_at_end stays the last.
constexpr size_t fate_count = static_cast<size_t>(Fate::killed_at_end) + 1;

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

using ktrace::readable_title;

// The name used in the record for an event kind ("korvane", "pause", ...).
const char *kind_name(Kind kind);

// The name used in the record for a fate ("parked", "killed_at_end", ...).
const char *fate_name(Fate fate);

// "SIGTERM" for 15; "signal N" for a number without a name.
std::string signal_name(int signo);

// One fact of an event beyond its kind and result: the record writes it as "key":value, the
// one-line description as a word.
struct Detail {
    enum class Type {
        number, // a decimal number
        signal, // a signal: its number in the record, its name in the description
        word,   // a name, a path or a moment: written bare in the description
        text,   // bytes the program wrote: quoted, and cut where a limit is asked for
        flag,   // true or false; the description shows the key when true
    };
    const char *key = "";
    Type type = Type::number;
    int64_t number = 0;
    std::string text;
};

// The facts of an event that depend on its kind, in the order the record writes them.
std::vector<Detail> details(const Event &event);

// An event on one line: its kind, its call where the kind has several, its details, then
// " = result" and " (injected)". Texts longer than text_limit bytes are cut, and "..." follows.
std::string describe(const Event &event, size_t text_limit = std::string::npos);

// The report as JSON lines: one object per event (by seq), one per process, a last "end" object;
// bytes outside printable ASCII are written as \u00XX.
std::string to_json_lines(const Report &report);

// A short readable summary of the report, a few lines per process.
std::string summary(const Report &report);

// Every process's events, one line each, with the title shown when it changes.
std::string timeline(const Report &report);

} // namespace ksim
