// korvane-sim: the command-line face of the simulator.
#include <getopt.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "sim/sim.h"

namespace {

// Status of the tool itself when it could not do what it was asked (as env and timeout use).
constexpr int tool_failed = 125;

// clang-format off
const char usage_text[] =
"usage: korvane-sim [OPTIONS] [--] PROGRAM [ARG...]\n"
"Runs PROGRAM under ptrace and plays the kernel for its i386 call 134. PROGRAM gets\n"
"descriptors 0 to 2 of korvane-sim; descriptors above 2 are not passed on.\n"
"  --tunable I=VALUE           start tunable I (0..8) at VALUE\n"
"  --refuse CODES=ERRNO[@N]    refuse CODES (a code 0..19, LOW-HIGH or all) with ERRNO (1..4095\n"
"                              or a name such as EPERM) from the Nth matching call on\n"
"  --answer CODES=RESULT[@N]   answer CODES with RESULT from the Nth matching call on\n"
"  --daemon-returns[=RESULT]   let code 0 return RESULT (default 0) instead of holding the caller\n"
"  --euid ID                   answer geteuid32 with ID; call 134 then sees the rights that the\n"
"                              kernel gives ID (0: CAP_SYS_ADMIN; any other: none)\n"
"  --cap-sys-admin yes|no      give call 134 callers that hold CAP_SYS_ADMIN, or that do not\n"
"                              (without it or --euid: each process's own effective capabilities)\n"
"  --any-caller                answer call 134 for every caller, not only for those with\n"
"                              CAP_SYS_ADMIN\n"
"  --fail-fork K               make the Kth fork of the run fail with EAGAIN\n"
"  --real-pauses               let pauses really pause\n"
"  --interrupt-pauses          answer pauses with EINTR, the whole time remaining\n"
"  --park-after N              leave a process stopped at its next pause after N (default 3;\n"
"                              0: never)\n"
"  --signal SIG@pause=N[:TITLE]  send SIG to a process at its Nth pause\n"
"  --signal SIG@held[:TITLE]   send SIG to a process once it is held in call 0\n"
"                              (:TITLE: only processes whose title contains TITLE)\n"
"  --deadline SECONDS          end the run after SECONDS (default 10)\n"
"  --record FILE               write every event to FILE as JSON lines\n"
"  --summary                   write a short summary to standard error\n"
"  --timeline                  write every process's calls, with its titles, to standard error\n"
"  -h, --help                  show this text\n"
"The played kernel keeps nine tunables, answers a caller without CAP_SYS_ADMIN among its\n"
"effective capabilities with EPERM, and holds the first caller of code 0 as its flush daemon\n"
"(EBUSY for another; the daemon calling it again from a signal handler is held there too):\n"
"a fatal signal ends it; the handler of a caught one runs, and the call starts again. In a\n"
"handler, or back in its program after one, it has given its place up unless it is stopped\n"
"or has a signal to take: another caller then takes it, and the daemon's call, started\n"
"again, answers EBUSY (EPERM, and the place is free, if its rights are gone).\n"
"Exit status: PROGRAM's, or 128 + the signal that ended it; 125 if korvane-sim cannot do\n"
"what it is asked; 126 if PROGRAM cannot be run, 127 if it is not found; 128 + the signal\n"
"if SIGTERM, SIGINT or SIGHUP ended korvane-sim.\n";
// clang-format on

enum : int {
    opt_tunable = 256, // above every character, so that a long option is told from a short one
    opt_refuse,
    opt_answer,
    opt_daemon_returns,
    opt_euid,
    opt_cap_sys_admin,
    opt_any_caller,
    opt_fail_fork,
    opt_real_pauses,
    opt_interrupt_pauses,
    opt_park_after,
    opt_signal,
    opt_deadline,
    opt_record,
    opt_summary,
    opt_timeline,
};

const option options[] = {
    {"tunable", required_argument, nullptr, opt_tunable},
    {"refuse", required_argument, nullptr, opt_refuse},
    {"answer", required_argument, nullptr, opt_answer},
    {"daemon-returns", optional_argument, nullptr, opt_daemon_returns},
    {"euid", required_argument, nullptr, opt_euid},
    {"cap-sys-admin", required_argument, nullptr, opt_cap_sys_admin},
    {"any-caller", no_argument, nullptr, opt_any_caller},
    {"fail-fork", required_argument, nullptr, opt_fail_fork},
    {"real-pauses", no_argument, nullptr, opt_real_pauses},
    {"interrupt-pauses", no_argument, nullptr, opt_interrupt_pauses},
    {"park-after", required_argument, nullptr, opt_park_after},
    {"signal", required_argument, nullptr, opt_signal},
    {"deadline", required_argument, nullptr, opt_deadline},
    {"record", required_argument, nullptr, opt_record},
    {"summary", no_argument, nullptr, opt_summary},
    {"timeline", no_argument, nullptr, opt_timeline},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// "+": the first word that is no option is the program; ":": a missing value is told apart.
const char short_options[] = "+:h";

// Ends the tool with one line that says why.
[[noreturn]] void refuse_command(const std::string &why) {
    std::fprintf(stderr, "korvane-sim: %s\n", why.c_str());
    std::exit(tool_failed);
}

// Why the value of the option being read is refused.
struct BadValue {
    const char *why;
};

[[noreturn]] void bad_value(const char *why) {
    throw BadValue{why};
}

// A whole decimal number from lo to hi, or nothing.
std::optional<long long> whole(std::string_view text, long long lo, long long hi) {
    long long v = 0;
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || stop != end || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

// A whole decimal number from lo to hi; the tool ends with why if it is not one.
long long in_range(std::string_view text, long long lo, long long hi, const char *why) {
    std::optional<long long> v = whole(text, lo, hi);
    if (!v) {
        bad_value(why);
    }
    return *v;
}

int32_t int32(std::string_view text, const char *why) {
    return static_cast<int32_t>(in_range(text, INT32_MIN, INT32_MAX, why));
}

// A number from 1 to most, or a name the C library gives one (EPERM; SIGTERM or TERM).
std::optional<int> number_or_name(std::string_view text, int most, const char *(*name_of)(int),
                                  std::string_view prefix) {
    if (std::optional<long long> v = whole(text, 1, most)) {
        return static_cast<int>(*v);
    }
    if (text.substr(0, prefix.size()) == prefix) {
        text.remove_prefix(prefix.size());
    }
    for (int i = 1; i <= most; i++) {
        const char *n = name_of(i);
        if (n != nullptr && text == n) {
            return i;
        }
    }
    return std::nullopt;
}

// I=VALUE.
void set_tunable(ksim::Config &config, std::string_view arg) {
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
        bad_value("expected I=VALUE");
    }
    long long index =
        in_range(arg.substr(0, eq), 0, ksim::tunable_count - 1, "the tunables are 0 to 8");
    config.tunables[index] = int32(arg.substr(eq + 1), "the value is not a 32-bit integer");
}

// CODES=VALUE[@N]; a refusal's value is an errno.
ksim::Rule rule(std::string_view arg, bool refusal) {
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
        bad_value("expected CODES=VALUE[@N]");
    }
    std::string_view codes = arg.substr(0, eq), value = arg.substr(eq + 1);
    ksim::Rule r;
    if (size_t at = value.find('@'); at != std::string_view::npos) {
        r.from_call = static_cast<long>(
            in_range(value.substr(at + 1), 1, LONG_MAX, "calls are counted from 1"));
        value = value.substr(0, at);
    }
    if (codes == "all") {
        r.first = INT32_MIN;
        r.last = INT32_MAX;
    } else {
        size_t dash = codes.find('-');
        std::optional<long long> low =
            whole(codes.substr(0, dash), 0, ksim::first_unknown_code - 1);
        std::optional<long long> high =
            dash == std::string_view::npos
                ? low
                : whole(codes.substr(dash + 1), 0, ksim::first_unknown_code - 1);
        if (!low || !high) {
            bad_value("the codes are 0 to 19, LOW-HIGH or all");
        }
        if (*low > *high) {
            bad_value("LOW-HIGH is the wrong way round");
        }
        r.first = static_cast<int32_t>(*low);
        r.last = static_cast<int32_t>(*high);
    }
    if (!refusal) {
        r.result = int32(value, "the result is not a 32-bit integer");
        return r;
    }
    std::optional<int> err = number_or_name(value, 4095, strerrorname_np, "");
    if (!err) {
        bad_value("a refusal is an errno from 1 to 4095, or its name");
    }
    r.result = -*err;
    return r;
}

// SIG@pause=N[:TITLE] or SIG@held[:TITLE].
ksim::Signal planned_signal(std::string_view arg) {
    size_t at = arg.find('@');
    if (at == std::string_view::npos) {
        bad_value("expected SIG@pause=N or SIG@held");
    }
    std::optional<int> signo = number_or_name(arg.substr(0, at), 64, sigabbrev_np, "SIG");
    if (!signo) {
        bad_value("unknown signal");
    }
    std::string_view when = arg.substr(at + 1), title;
    if (size_t colon = when.find(':'); colon != std::string_view::npos) {
        title = when.substr(colon + 1);
        when = when.substr(0, colon);
    }
    if (when == "held") {
        return ksim::signal_when_held(*signo, std::string(title));
    }
    if (when.substr(0, 6) != "pause=") {
        bad_value("expected SIG@pause=N or SIG@held");
    }
    long long n = in_range(when.substr(6), 1, INT_MAX, "pauses are counted from 1");
    return ksim::signal_at_pause(*signo, static_cast<int>(n), std::string(title));
}

std::chrono::milliseconds deadline(std::string_view arg) {
    double seconds = -1;
    const char *end = arg.data() + arg.size();
    auto [stop, ec] = std::from_chars(arg.data(), end, seconds);
    if (ec != std::errc() || stop != end || !std::isfinite(seconds) || seconds < 0 ||
        seconds > 1e6) {
        bad_value("expected a number of seconds from 0 to 1000000");
    }
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// What the command line asks for besides the run itself.
struct Outputs {
    FILE *record = nullptr;
    std::string record_path;
    bool summary = false;
    bool timeline = false;
};

void take_option(int opt, const char *arg, ksim::Config &config, Outputs &outputs) {
    std::string_view value = arg ? arg : "";
    switch (opt) {
    case opt_tunable:
        set_tunable(config, value);
        break;
    case opt_refuse:
    case opt_answer:
        config.rules.push_back(rule(value, opt == opt_refuse));
        break;
    case opt_daemon_returns:
        config.daemon_result = arg ? int32(value, "the result is not a 32-bit integer") : 0;
        break;
    case opt_euid:
        config.euid =
            static_cast<uint32_t>(in_range(value, 0, UINT32_MAX, "the id is 0 to 4294967295"));
        break;
    case opt_cap_sys_admin:
        if (value != "yes" && value != "no") {
            bad_value("expected yes or no");
        }
        config.sys_admin = value == "yes";
        break;
    case opt_any_caller:
        config.any_caller = true;
        break;
    case opt_fail_fork:
        config.fail_fork =
            static_cast<long>(in_range(value, 1, LONG_MAX, "forks are counted from 1"));
        break;
    case opt_real_pauses:
        config.instant_pauses = false;
        break;
    case opt_interrupt_pauses:
        config.interrupt_pauses = true;
        break;
    case opt_park_after:
        config.park_after =
            static_cast<int>(in_range(value, 0, INT_MAX, "expected a number of pauses, 0 or more"));
        break;
    case opt_signal:
        config.signals.push_back(planned_signal(value));
        break;
    case opt_deadline:
        config.deadline = deadline(value);
        break;
    case opt_record:
        if (value.empty()) {
            bad_value("expected a file name");
        }
        outputs.record_path = value;
        break;
    case opt_summary:
        outputs.summary = true;
        break;
    case opt_timeline:
        outputs.timeline = true;
        break;
    }
}

bool is_long_option(int val) {
    return std::any_of(std::begin(options), std::end(options),
                       [val](const option &o) { return o.name != nullptr && o.val == val; });
}

// Reads the options into config and outputs; gives the index of the program's name.
int read_command_line(int argc, char **argv, ksim::Config &config, Outputs &outputs) {
    opterr = 0; // the reasons are this tool's own lines
    int opt, index = -1;
    while ((opt = getopt_long(argc, argv, short_options, options, &index)) != -1) {
        if (opt == 'h') {
            std::fputs(usage_text, stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : tool_failed);
        }
        if (opt == ':') {
            refuse_command(std::string(argv[optind - 1]) + ": the option needs a value");
        }
        if (opt == '?') {
            if (optopt == 0) {
                refuse_command(std::string(argv[optind - 1]) + ": unknown or ambiguous option");
            }
            if (is_long_option(optopt)) {
                refuse_command(std::string(argv[optind - 1]) + ": the option takes no value");
            }
            refuse_command(std::string("-") + static_cast<char>(optopt) + ": unknown option");
        }
        try {
            take_option(opt, optarg, config, outputs);
        } catch (const BadValue &bad) {
            refuse_command(std::string("--") + options[index].name +
                           (optarg ? " " + std::string(optarg) : "") + ": " + bad.why);
        }
    }
    if (optind >= argc) {
        refuse_command("no program given");
    }
    return optind;
}

volatile sig_atomic_t stopped_by = 0;

void on_stop_signal(int signo) {
    stopped_by = signo;
    ksim::request_stop();
}

} // namespace

int main(int argc, char **argv) {
    ksim::Config config;
    Outputs outputs;
    int program = read_command_line(argc, argv, config, outputs);
    config.argv.assign(argv + program, argv + argc);
    // Opened before the run, so that a record that cannot be written costs no run.
    if (!outputs.record_path.empty()) {
        outputs.record = std::fopen(outputs.record_path.c_str(), "wb");
        if (outputs.record == nullptr) {
            refuse_command("cannot write " + outputs.record_path + ": " + strerror(errno));
        }
    }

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
        std::fprintf(stderr, "%s\n", e.what());
        return tool_failed;
    }
    if (outputs.record != nullptr) {
        std::string lines = ksim::to_json_lines(report);
        bool written = std::fwrite(lines.data(), 1, lines.size(), outputs.record) == lines.size();
        if (std::fclose(outputs.record) != 0 || !written) {
            refuse_command("cannot write " + outputs.record_path + ": " + strerror(errno));
        }
    }
    if (outputs.timeline) {
        std::fputs(ksim::timeline(report).c_str(), stderr);
    }
    if (outputs.summary) {
        std::fputs(ksim::summary(report).c_str(), stderr);
    }
    if (report.stopped && stopped_by != 0) {
        return 128 + stopped_by;
    }
    return report.status;
}
