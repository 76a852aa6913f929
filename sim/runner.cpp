// The run: follows every process of the program, records what it does, and asks the played
// kernel, the pause policy and the signal plan what each call comes to.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "sim/sim.h"
#include "sim/tracee.h"
#include "trace/proc.h"
#include "trace/start.h"
#include "trace/tracer.h"

namespace ksim {

namespace {

using ktrace::resume;
using ktrace::stay_stopped;
using ktrace::WaitStatus;

volatile sig_atomic_t stop_flag = 0;

using Clock = std::chrono::steady_clock;

// The most of one write that the record keeps.
constexpr size_t write_limit = 1 << 20;

// Where a traced process is; it is in one state at a time.
enum class State {
    starting, // the started program before its exec: its signals are the tracer's own
    running,
    held,     // inside call 0, kept there by the played kernel
    waking,   // held, and sent a signal that has not yet acted
    handling, // out of the held call for a caught signal's handler, to start it again after
    parked,   // left stopped at a pause
    gone,     // ended, and its end recorded
};

// What the exit of a call must do, decided at its entry.
struct Pending {
    bool i386 = false;
    int event = -1;                // the event whose result the exit fills in
    std::optional<int64_t> answer; // the call was skipped: the result to set
    bool hold = false;             // the call is the pause that holds a caller of code 0
};

// The tracer's own view of one traced process.
struct Tracee {
    size_t index = 0; // its record in the report
    State state = State::running;
    std::optional<Pending> pending;
    long pauses = 0;
    std::vector<bool> sent; // per planned signal: sent to it already
    Site held_at;           // held: where it made call 0
    bool stopped = false;   // in a stop signal's group-stop, left stopped
    bool announced = false; // its parent's fork event seen
};

class Runner {
  public:
    explicit Runner(const Config &config) : cfg(config), kernel(config) {
        kernel.watch_daemon([this](pid_t pid) { return away(pid); });
    }
    Report go();

  private:
    const Config &cfg;
    Kernel kernel;
    Report report;
    std::map<pid_t, Tracee> tracees;
    std::set<pid_t> earlier_children;
    pid_t root = 0;
    long seq = 0;
    bool ending = false;
    Clock::time_point start_time;

    void loop();
    void finish();
    bool away(pid_t pid) const;
    Caller caller_of(pid_t pid) const;
    bool finished() const;
    void wait_for_child(Clock::duration most);
    void drain();
    void on_stop(pid_t pid, const WaitStatus &status);
    void on_end(pid_t pid, const WaitStatus &status);
    void on_exec(pid_t pid, Tracee &t);
    void on_signal(pid_t pid, Tracee &t, int signo);
    void on_syscall(pid_t pid, Tracee &t);
    void on_entry(pid_t pid, Tracee &t, const SyscallStop &stop);
    void record(pid_t pid, Tracee &t, const Call &call, const uint64_t (&args)[6]);
    void on_exit(pid_t pid, Tracee &t, const SyscallStop &stop);
    void on_korvane(pid_t pid, Tracee &t, const SyscallStop &stop);
    void on_pause(pid_t pid, Tracee &t, const Call &call, const SyscallStop &stop);
    void on_fork(pid_t pid, Tracee &t, const Call &call, const SyscallStop &stop);
    void hold(pid_t pid, Tracee &t, const SyscallStop &stop, size_t event,
              const std::string &raw_title);
    std::optional<int> send_due(pid_t pid, Tracee &t, const Moment &moment,
                                const std::string &raw_title);
    void skip(pid_t pid, Tracee &t, int64_t answer);
    Tracee &tracee(pid_t pid, pid_t ppid);
    Process &process(const Tracee &t) {
        return report.processes[t.index];
    }
    Event &add(const Tracee &t, Kind kind, const char *call);
    Event &add_call(Tracee &t, Kind kind, const char *call);
    std::string title_of(pid_t pid, const Tracee &t);
};

Event &Runner::add(const Tracee &t, Kind kind, const char *call) {
    Event &e = process(t).events.emplace_back();
    e.kind = kind;
    e.seq = ++seq;
    e.usec =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_time).count();
    e.call = call;
    return e;
}

// An event for the call now entered: its exit fills in the result.
Event &Runner::add_call(Tracee &t, Kind kind, const char *call) {
    Event &e = add(t, kind, call);
    t.pending->event = static_cast<int>(process(t).events.size() - 1);
    return e;
}

// The raw title now, noted among the process's titles.
std::string Runner::title_of(pid_t pid, const Tracee &t) {
    std::string raw = ktrace::cmdline(pid);
    std::string title = readable_title(raw);
    Process &p = process(t);
    if (!p.has_title(title)) {
        p.titles.push_back(title);
    }
    return raw;
}

// A process seen for the first time is registered with its parent; a reused id starts afresh.
Tracee &Runner::tracee(pid_t pid, pid_t ppid) {
    auto it = tracees.find(pid);
    if (it != tracees.end() && it->second.state != State::gone) {
        return it->second;
    }
    Tracee t;
    t.index = report.processes.size();
    Process &p = report.processes.emplace_back();
    p.pid = pid;
    p.ppid = ppid != 0 ? ppid : parent_of(pid);
    if (ending) {
        p.fate = Fate::killed_at_end;
    }
    return tracees[pid] = t;
}

// The flush daemon is away from its call while it runs a handler, or its program after a
// handler that never returned, neither stopped nor with a signal still to take.
bool Runner::away(pid_t pid) const {
    auto it = tracees.find(pid);
    if (it == tracees.end() || it->second.state == State::gone) {
        return true;
    }
    const Tracee &t = it->second;
    return place_given_up(t.state == State::handling, t.stopped,
                          t.state == State::handling ? ktrace::pending_signals(pid) : 0);
}

// Unless they are faked, the rights are the process's own capabilities.
Caller Runner::caller_of(pid_t pid) const {
    return Caller{pid, kernel.fake_sys_admin().value_or(holds_sys_admin(pid))};
}

bool Runner::finished() const {
    auto r = tracees.find(root);
    if (r == tracees.end() || r->second.state != State::gone) {
        return false;
    }
    return std::all_of(tracees.begin(), tracees.end(), [](const auto &kv) {
        State s = kv.second.state;
        return s == State::gone || s == State::parked || s == State::held;
    });
}

void Runner::wait_for_child(Clock::duration most) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Bounded, so that a SIGCHLD taken by another thread costs a little time and no more.
    auto wait = std::min<Clock::duration>(most, std::chrono::milliseconds(50));
    auto ns =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    sigtimedwait(&chld, nullptr, &ts);
}

// Fetches every stop there is, and acts on each.
void Runner::drain() {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
        if (pid <= 0) {
            return;
        }
        on_stop(pid, ktrace::wait_status(status));
    }
}

void Runner::loop() {
    auto deadline = start_time + cfg.deadline;
    for (;;) {
        drain();
        if (finished()) {
            return;
        }
        if (stop_flag) {
            report.stopped = true;
            return;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            report.deadline_passed = true;
            return;
        }
        wait_for_child(deadline - now);
    }
}

// Nothing may outlive the run: every traced process, and every orphan that came to this
// subreaper, is killed and reaped, also those that appear while the others are dying.
void Runner::finish() {
    ending = true;
    for (auto &[pid, t] : tracees) {
        if (t.state == State::gone) {
            continue;
        }
        process(t).fate = t.state == State::parked ? Fate::parked
                          : t.state == State::held || t.state == State::waking
                              ? Fate::held
                              : Fate::killed_at_end;
        kill(pid, SIGKILL);
    }
    auto give_up = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < give_up) {
        drain();
        bool left = false;
        for (auto &[pid, t] : tracees) {
            if (t.state != State::gone) {
                if (kill(pid, SIGKILL) != 0 && errno == ESRCH) {
                    t.state = State::gone;
                } else {
                    left = true;
                }
            }
        }
        for (pid_t pid : ktrace::children(getpid())) {
            if (earlier_children.count(pid) == 0) {
                kill(pid, SIGKILL);
                left = true;
            }
        }
        if (!left) {
            return;
        }
        wait_for_child(std::chrono::milliseconds(10));
    }
}

void Runner::on_stop(pid_t pid, const WaitStatus &status) {
    using Type = WaitStatus::Type;
    switch (status.type) {
    case Type::exited:
    case Type::killed:
        on_end(pid, status);
        return;
    case Type::other:
        return;
    default:
        break;
    }
    Tracee &t = tracee(pid, 0);
    if (ending) {
        kill(pid, SIGKILL);
        return;
    }
    switch (status.type) {
    case Type::syscall:
        on_syscall(pid, t);
        return;
    case Type::forked: {
        // The new process's first stop may have come first, and registered it already; it may
        // even have ended since, its end recorded, while its parent was on its way to this
        // stop. It is that process then, not a new one of its number, which would never end.
        pid_t c = ktrace::new_child(pid);
        auto known = tracees.find(c);
        Tracee &child =
            known != tracees.end() && !known->second.announced && process(known->second).ppid == pid
                ? known->second
                : tracee(c, pid);
        child.announced = true;
        process(child).ppid = pid;
        resume(pid, 0);
        return;
    }
    case Type::exec:
        on_exec(pid, t);
        return;
    case Type::signal:
        on_signal(pid, t, status.value);
        return;
    case Type::event_stop:
        // A stop signal's group-stop: stopped it stays, as it would untraced, held or not.
        t.stopped = stop_signal(status.value);
        if (t.stopped) {
            stay_stopped(pid);
            return;
        }
        resume(pid, 0); // the first stop of a new process, or the end of a group-stop
        return;
    default:
        resume(pid, 0);
        return;
    }
}

void Runner::on_end(pid_t pid, const WaitStatus &status) {
    auto it = tracees.find(pid);
    if (it == tracees.end() || it->second.state == State::gone) {
        return; // a zombie handed over after its end was recorded
    }
    it->second.state = State::gone;
    kernel.ended(pid);
    Process &p = process(it->second);
    bool exited = status.type == WaitStatus::Type::exited;
    if (exited) {
        p.fate = Fate::exited;
    } else if (!ending || p.fate == Fate::running) {
        p.fate = Fate::killed;
    }
    p.status = status.value;
    if (pid == root) {
        report.status = exited ? status.value : 128 + status.value;
    }
}

void Runner::on_exec(pid_t pid, Tracee &t) {
    t.state = State::running;
    t.pending.reset();
    Event &e = add(t, Kind::exec, "execve");
    e.text = executable(pid);
    e.raw_title = title_of(pid, t);
    resume(pid, 0);
}

// Every signal acts as the kernel makes it act. The flush daemon's call never returns for one
// that is not fatal: a handler runs, and the call starts again (see keep_held); an ignored one
// changes nothing; a fatal one ends the process.
void Runner::on_signal(pid_t pid, Tracee &t, int signo) {
    if (t.state == State::starting) {
        resume(pid, signo); // the SIGCONT that lets the started program go
        return;
    }
    Event &e = add(t, Kind::signal, "");
    e.signo = signo;
    e.handler = disposition(pid, signo);
    if (t.state == State::held || t.state == State::waking) {
        e.text = "held";
        if (e.handler == "caught") {
            t.state = State::handling;
        }
    }
    resume(pid, signo);
}

void Runner::on_syscall(pid_t pid, Tracee &t) {
    if (std::optional<SyscallStop> stop = ktrace::syscall_stop(pid)) {
        if (stop->entry) {
            on_entry(pid, t, *stop);
        } else {
            on_exit(pid, t, *stop);
        }
    }
    if (t.state != State::parked) {
        resume(pid, 0);
    }
}

// cppcheck-suppress constParameter ; the answer goes into t's pending call
void Runner::skip(pid_t pid, Tracee &t, int64_t answer) {
    skip_call(pid);
    t.pending->answer = answer;
}

// Decides at the entry what the call does.
void Runner::on_entry(pid_t pid, Tracee &t, const SyscallStop &stop) {
    t.pending = Pending{};
    t.pending->i386 = stop.arch == Arch::i386;
    bool held = t.state == State::held || t.state == State::waking;
    if (held && !is_hold(stop, t.held_at)) {
        throw std::logic_error("korvane-sim: a process left the call that held it");
    }
    // Woken by a signal, the holding call starts again: at once, or once the handler returns.
    // The handler's own calls come from its own stack, and are the program's as any others.
    // Started again, it is code 0 once more: held again, or, its place taken or its rights
    // gone, answered, and the program sees it return.
    if (held || (t.state == State::handling && is_hold(stop, t.held_at))) {
        Answer a = kernel.restart(caller_of(pid));
        if (a.act == Answer::Act::hold) {
            t.state = State::held;
            t.pending->hold = true;
            return;
        }
        std::string raw = title_of(pid, t);
        Event &e = add_call(t, Kind::korvane, "korvane");
        e.code = 0;
        e.data = 0;
        e.raw_title = raw;
        t.state = State::running;
        skip(pid, t, a.result);
        return;
    }
    const Call *call = ktrace::find_call(stop.arch, stop.nr);
    if (call == nullptr) {
        return;
    }
    switch (call->kind) {
    case Kind::korvane:
        on_korvane(pid, t, stop);
        break;
    case Kind::pause:
        on_pause(pid, t, *call, stop);
        break;
    case Kind::fork:
        on_fork(pid, t, *call, stop);
        break;
    case Kind::geteuid: {
        Event &e = add_call(t, Kind::geteuid, call->name);
        if (std::optional<uint32_t> euid = kernel.fake_euid()) {
            e.injected = true;
            skip(pid, t, *euid);
        }
        break;
    }
    default:
        record(pid, t, *call, stop.args);
        break;
    }
}

// Records a call that runs as the kernel makes it.
void Runner::record(pid_t pid, Tracee &t, const Call &call, const uint64_t (&args)[6]) {
    switch (call.kind) {
    case Kind::exit: {
        std::string raw = title_of(pid, t);
        Event &e = add_call(t, Kind::exit, call.name);
        e.status = static_cast<int32_t>(args[0]);
        e.raw_title = raw;
        break;
    }
    case Kind::write:
        if (static_cast<int32_t>(args[0]) == 1 || static_cast<int32_t>(args[0]) == 2) {
            std::string bytes =
                read_bytes(pid, args[1], std::min<uint64_t>(args[2] & 0xffffffff, write_limit));
            Event &e = add_call(t, Kind::write, call.name);
            e.fd = static_cast<int32_t>(args[0]);
            e.text = bytes;
        }
        break;
    case Kind::close:
        add_call(t, Kind::close, call.name).fd = static_cast<int32_t>(args[0]);
        break;
    case Kind::sigreturn:
        add(t, Kind::sigreturn, call.name); // what it leaves in the registers is not a result
        break;
    case Kind::chdir: {
        std::string path = read_string(pid, args[0]);
        add_call(t, Kind::chdir, call.name).text = path;
        break;
    }
    case Kind::sigaction:
        if (args[1] != 0) { // a query sets nothing
            uint32_t handler = 0;
            bool ok = read_mem(pid, args[1], &handler, sizeof handler);
            Event &e = add_call(t, Kind::sigaction, call.name);
            e.signo = static_cast<int32_t>(args[0]);
            e.handler = !ok            ? "unreadable"
                        : handler == 0 ? "SIG_DFL"
                        : handler == 1 ? "SIG_IGN"
                                       : "other";
        }
        break;
    default: // setsid, sync
        add_call(t, call.kind, call.name);
        break;
    }
}

void Runner::on_exit(pid_t pid, Tracee &t, const SyscallStop &stop) {
    if (!t.pending) {
        return; // the first stop of a new child, or the end of an exec
    }
    Pending pd = *t.pending;
    t.pending.reset();
    if (pd.hold) {
        keep_held(pid, stop); // the held call woke for a signal: it starts again
        return;
    }
    int64_t result = stop.rval;
    if (pd.answer) {
        result = *pd.answer;
        set_result(pid, result);
    }
    if (pd.i386) {
        result = static_cast<int32_t>(result);
    }
    if (pd.event >= 0) {
        process(t).events[pd.event].result = result;
    }
}

// Sends the planned signals due now; gives the last one sent.
std::optional<int> Runner::send_due(pid_t pid, Tracee &t, const Moment &moment,
                                    const std::string &raw_title) {
    std::optional<int> last;
    for (const Signal *s : due_signals(cfg.signals, t.sent, moment, readable_title(raw_title))) {
        Event &e = add(t, Kind::signal_sent, "");
        e.signo = s->signo;
        e.text = moment.held ? "held" : "pause " + std::to_string(moment.pause);
        kill(pid, s->signo);
        last = s->signo;
    }
    return last;
}

void Runner::on_korvane(pid_t pid, Tracee &t, const SyscallStop &stop) {
    int32_t code = static_cast<int32_t>(stop.args[0]);
    uint32_t data = static_cast<uint32_t>(stop.args[1]);
    std::string raw = title_of(pid, t);
    Event &e = add_call(t, Kind::korvane, "korvane");
    e.code = code;
    e.data = data;
    e.raw_title = raw;
    size_t event = process(t).events.size() - 1;

    Answer a = kernel.call(caller_of(pid), code, data);
    e.injected = a.scripted;
    switch (a.act) {
    case Answer::Act::result:
        skip(pid, t, a.result);
        break;
    case Answer::Act::store:
        skip(pid, t, write_whole(pid, a.address, &a.value, sizeof a.value) ? 0 : -EFAULT);
        break;
    case Answer::Act::hold:
        hold(pid, t, stop, event, raw);
        break;
    }
}

void Runner::hold(pid_t pid, Tracee &t, const SyscallStop &stop, size_t event,
                  const std::string &raw_title) {
    hold_call(pid);
    t.pending->hold = true;
    t.state = State::held;
    t.held_at = stop.site;
    process(t).events[event].held = true;
    if (send_due(pid, t, Moment{0, true}, raw_title)) {
        t.state = State::waking;
    }
}

void Runner::on_pause(pid_t pid, Tracee &t, const Call &call, const SyscallStop &stop) {
    PauseCall pause = read_pause(pid, call, stop.args);
    std::string raw = title_of(pid, t);
    Event &e = add_call(t, Kind::pause, call.name);
    e.sec = pause.request.sec;
    e.nsec = pause.request.nsec;
    e.absolute = pause.request.absolute;
    e.raw_title = raw;

    long n = ++t.pauses;
    std::optional<int> sent = send_due(pid, t, Moment{n, false}, raw);
    bool caught = sent && strcmp(disposition(pid, *sent), "caught") == 0;
    PauseDecision d = decide_pause(cfg, n, pause.request, sent.has_value(), caught);
    switch (d.act) {
    case PauseDecision::Act::park:
        t.state = State::parked;
        t.pending.reset();
        break;
    case PauseDecision::Act::sleep:
        break;
    case PauseDecision::Act::answer:
        skip(pid, t, d.write_remaining && !write_remaining(pid, pause) ? -EFAULT : d.result);
        break;
    }
}

void Runner::on_fork(pid_t pid, Tracee &t, const Call &call, const SyscallStop &stop) {
    if (makes_thread(pid, call, stop.args)) {
        return;
    }
    Event &e = add_call(t, Kind::fork, call.name);
    if (kernel.fork_fails()) {
        e.injected = true;
        skip(pid, t, -EAGAIN);
    }
}

Report Runner::go() {
    // An ignored SIGCHLD would reap the children behind the tracer's back.
    struct sigaction dfl {
    }, old_chld{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old_chld);
    sigset_t chld, old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &old_mask);
    int old_subreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &old_subreaper);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<pid_t> before = ktrace::children(getpid());
    earlier_children.insert(before.begin(), before.end());
    start_time = Clock::now();

    auto restore = [&] {
        stop_flag = 0; // a request made before the run began still ends it; one made after is void
        prctl(PR_SET_CHILD_SUBREAPER, old_subreaper);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(SIGCHLD, &old_chld, nullptr);
    };
    try {
        ktrace::Start how;
        how.argv = cfg.argv;
        how.fds[0] = cfg.stdin_fd;
        how.fds[1] = cfg.stdout_fd;
        how.fds[2] = cfg.stderr_fd;
        root = ktrace::start(how);
        tracee(root, getpid()).state = State::starting;
        loop();
        finish();
    } catch (...) {
        finish();
        restore();
        throw;
    }
    restore();
    report.tunables = kernel.tunables();
    report.flushes = kernel.flushes();
    report.forks = kernel.forks();
    return report;
}

} // namespace

Report run(const Config &config) {
    return Runner(config).go();
}

void request_stop() {
    stop_flag = 1;
}

} // namespace ksim
