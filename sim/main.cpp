// korvane-sim: the command-line face of the simulator.
#include <signal.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "sim/sim.h"

namespace {

// Status of the tool itself when it could not do what it was asked (as env and timeout use).
constexpr int tool_failed = 125;

const char usage_text[] =
    "usage: korvane-sim [OPTIONS] -- PROGRAM [ARG...]\n"
    "Runs PROGRAM under ptrace and plays the kernel for its i386 call 134.\n"
    "  --tunable I=VALUE           start tunable I (0..8) at VALUE\n"
    "  --refuse CODES=ERRNO[@N]    refuse CODES (a code, LOW-HIGH or all) with ERRNO (a number or "
    "a\n"
    "                              name such as EPERM) from the Nth matching call on\n"
    "  --answer CODES=RESULT[@N]   answer CODES with RESULT from the Nth matching call on\n"
    "  --daemon-returns[=RESULT]   let code 0 return RESULT (default 0) instead of holding the "
    "caller\n"
    "  --euid ID                   answer geteuid32 with ID\n"
    "  --fail-fork K               make the Kth fork of the run fail with EAGAIN\n"
    "  --real-pauses               let pauses really pause\n"
    "  --interrupt-pauses          answer pauses with EINTR, the whole time remaining\n"
    "  --park-after N              leave a process stopped at its next pause after N (default 3; "
    "0: never)\n"
    "  --signal SIG@pause=N[:TITLE]  send SIG to a process at its Nth pause\n"
    "  --signal SIG@held[:TITLE]   send SIG to a process once it is held in call 0\n"
    "                              (:TITLE: only processes whose title contains TITLE)\n"
    "  --deadline SECONDS          end the run after SECONDS (default 10)\n"
    "  --record FILE               write every event to FILE as JSON lines\n"
    "  --summary                   write a short summary to standard error\n"
    "  --timeline                  write every process's calls, with its titles, to standard "
    "error\n"
    "  -h, --help                  show this text\n";

[[noreturn]] void fail(const std::string &message) {
    std::cerr << "korvane-sim: " << message << "\nTry 'korvane-sim --help'.\n";
    std::exit(tool_failed);
}

long long number(const std::string &text, const std::string &what) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) {
        fail("bad " + what + ": " + text);
    }
    return v;
}

// A number, or a name the C library knows (EPERM, SIGTERM, TERM).
int named(const std::string &text, const char *(*name_of)(int), const char *prefix,
          const std::string &what) {
    if (!text.empty() && (isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        return static_cast<int>(number(text, what));
    }
    for (int i = 1; i < 200; i++) {
        const char *n = name_of(i);
        if (n != nullptr && (text == n || text == prefix + std::string(n))) {
            return i;
        }
    }
    fail("unknown " + what + ": " + text);
}

const char *errno_name(int e) {
    return strerrorname_np(e);
}

const char *signal_name(int s) {
    return sigabbrev_np(s);
}

// CODES=VALUE[@N] into a rule; a refusal's value is an errno.
ksim::Rule rule(const std::string &arg, bool refusal) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        fail("expected CODES=VALUE[@N]: " + arg);
    }
    std::string codes = arg.substr(0, eq), rest = arg.substr(eq + 1);
    long from = 1;
    if (size_t at = rest.find('@'); at != std::string::npos) {
        from = static_cast<long>(number(rest.substr(at + 1), "call number"));
        rest = rest.substr(0, at);
    }
    ksim::Rule r;
    if (codes == "all") {
        r = ksim::refuse_all(0);
    } else if (size_t dash = codes.find('-', 1); dash != std::string::npos) {
        r.first = static_cast<int32_t>(number(codes.substr(0, dash), "code"));
        r.last = static_cast<int32_t>(number(codes.substr(dash + 1), "code"));
    } else {
        r.first = r.last = static_cast<int32_t>(number(codes, "code"));
    }
    r.result = refusal ? -named(rest, errno_name, "", "errno")
                       : static_cast<int32_t>(number(rest, "result"));
    r.from_call = from;
    return r;
}

// SIG@pause=N[:TITLE] or SIG@held[:TITLE].
ksim::Signal planned_signal(const std::string &arg) {
    size_t at = arg.find('@');
    if (at == std::string::npos) {
        fail("expected SIG@pause=N or SIG@held: " + arg);
    }
    int signo = named(arg.substr(0, at), signal_name, "SIG", "signal");
    std::string when = arg.substr(at + 1), title;
    if (size_t colon = when.find(':'); colon != std::string::npos) {
        title = when.substr(colon + 1);
        when = when.substr(0, colon);
    }
    if (when == "held") {
        return ksim::signal_when_held(signo, title);
    }
    if (when.compare(0, 6, "pause=") == 0) {
        return ksim::signal_at_pause(
            signo, static_cast<int>(number(when.substr(6), "pause number")), title);
    }
    fail("expected SIG@pause=N or SIG@held: " + arg);
}

void on_stop_signal(int) {
    ksim::request_stop();
}

} // namespace

int main(int argc, char **argv) {
    ksim::Config config;
    std::string record;
    bool want_summary = false;
    bool want_timeline = false;
    int i = 1;
    for (; i < argc; i++) {
        std::string opt = argv[i], value;
        if (opt == "--") {
            i++;
            break;
        }
        if (opt.compare(0, 2, "--") != 0 && opt != "-h") {
            break; // the program
        }
        bool has_value = false;
        if (size_t eq = opt.find('='); eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            has_value = true;
        }
        auto take = [&]() -> std::string {
            if (has_value) {
                return value;
            }
            if (i + 1 >= argc) {
                fail("option " + opt + " needs a value");
            }
            return argv[++i];
        };
        if (opt == "-h" || opt == "--help") {
            std::cout << usage_text;
            return 0;
        } else if (opt == "--tunable") {
            std::string v = take();
            size_t eq = v.find('=');
            long long index = eq == std::string::npos ? -1 : number(v.substr(0, eq), "tunable");
            if (index < 0 || index >= ksim::tunable_count) {
                fail("expected --tunable I=VALUE with I 0..8: " + v);
            }
            config.tunables[index] =
                static_cast<int32_t>(number(v.substr(eq + 1), "tunable value"));
        } else if (opt == "--refuse" || opt == "--answer") {
            config.rules.push_back(rule(take(), opt == "--refuse"));
        } else if (opt == "--daemon-returns") {
            config.daemon_result = has_value ? static_cast<int32_t>(number(value, "result")) : 0;
        } else if (opt == "--euid") {
            config.euid = static_cast<uint32_t>(number(take(), "id"));
        } else if (opt == "--fail-fork") {
            config.fail_fork = static_cast<long>(number(take(), "fork number"));
        } else if (opt == "--real-pauses") {
            config.instant_pauses = false;
        } else if (opt == "--interrupt-pauses") {
            config.interrupt_pauses = true;
        } else if (opt == "--park-after") {
            config.park_after = static_cast<int>(number(take(), "pause count"));
        } else if (opt == "--signal") {
            config.signals.push_back(planned_signal(take()));
        } else if (opt == "--deadline") {
            std::string v = take();
            char *end = nullptr;
            double seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || seconds < 0) {
                fail("bad deadline: " + v);
            }
            config.deadline = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        } else if (opt == "--record") {
            record = take();
        } else if (opt == "--summary") {
            want_summary = true;
        } else if (opt == "--timeline") {
            want_timeline = true;
        } else {
            fail("unknown option " + opt);
        }
    }
    if (i >= argc) {
        fail("no program given");
    }
    config.argv.assign(argv + i, argv + argc);

    struct sigaction sa {};
    sa.sa_handler = on_stop_signal; // no SA_RESTART: the wait must wake up
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &sa, nullptr);
    }

    ksim::Report report;
    try {
        report = ksim::run(config);
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
        return tool_failed;
    }
    if (!record.empty()) {
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        out << ksim::to_json_lines(report);
        if (!out.flush()) {
            std::cerr << "korvane-sim: cannot write " << record << "\n";
            return tool_failed;
        }
    }
    if (want_timeline) {
        std::cerr << ksim::timeline(report);
    }
    if (want_summary) {
        std::cerr << ksim::summary(report);
    }
    return report.status;
}
