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
#include <vector>

#include "sim/sim.h"

namespace {

// Status of the tool itself when it could not do what it was asked (as env and timeout use).
constexpr int tool_failed = 125;

// What the help says before the options and after them.
// clang-format off
const char usage_head[] =
"usage: korvane-sim [OPTIONS] [--] PROGRAM [ARG...]\n"
"Runs PROGRAM under ptrace and plays the kernel for its i386 call 134. PROGRAM gets\n"
"descriptors 0 to 2 of korvane-sim; descriptors above 2 are not passed on.\n";
const char usage_tail[] =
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

// What an option sets, and the value it was given (empty when none was). The options' own
// functions, in the table below, read it; cppcheck does not look into them.
struct Taken {
    ksim::Config &config;
    Outputs &outputs;       // cppcheck-suppress unusedStructMember
    std::string_view value; // cppcheck-suppress unusedStructMember
    bool given;             // cppcheck-suppress unusedStructMember
};

// An option: its name (and letter, if it has one), whether it takes a value, its value's forms
// and its help as the help shows them, and what it sets. The forms are lines, and so is the help:
// each form stands beside the help's line of the same rank, the help's further lines stand alone.
struct Option {
    const char *name;
    char letter;
    int has_arg; // no_argument, required_argument or optional_argument
    const char *forms;
    const char *help;
    void (*take)(const Taken &);
};

[[noreturn]] void show_help();

constexpr Option options[] = {
    {"tunable", 0, required_argument, "I=VALUE", "start tunable I (0..8) at VALUE",
     [](const Taken &t) { set_tunable(t.config, t.value); }},
    {"refuse", 0, required_argument, "CODES=ERRNO[@N]",
     "refuse CODES (a code 0..19, LOW-HIGH or all) with ERRNO (1..4095\n"
     "or a name such as EPERM) from the Nth matching call on",
     [](const Taken &t) { t.config.rules.push_back(rule(t.value, true)); }},
    {"answer", 0, required_argument, "CODES=RESULT[@N]",
     "answer CODES with RESULT from the Nth matching call on",
     [](const Taken &t) { t.config.rules.push_back(rule(t.value, false)); }},
    {"daemon-returns", 0, optional_argument, "RESULT",
     "let code 0 return RESULT (default 0) instead of holding the caller",
     [](const Taken &t) {
         t.config.daemon_result =
             t.given ? int32(t.value, "the result is not a 32-bit integer") : 0;
     }},
    {"euid", 0, required_argument, "ID",
     "answer geteuid32 with ID; call 134 then sees the rights that the\n"
     "kernel gives ID (0: CAP_SYS_ADMIN; any other: none)",
     [](const Taken &t) {
         t.config.euid =
             static_cast<uint32_t>(in_range(t.value, 0, UINT32_MAX, "the id is 0 to 4294967295"));
     }},
    {"cap-sys-admin", 0, required_argument, "yes|no",
     "give call 134 callers that hold CAP_SYS_ADMIN, or that do not\n"
     "(without it or --euid: each process's own effective capabilities)",
     [](const Taken &t) {
         if (t.value != "yes" && t.value != "no") {
             bad_value("expected yes or no");
         }
         t.config.sys_admin = t.value == "yes";
     }},
    {"any-caller", 0, no_argument, "",
     "answer call 134 for every caller, not only for those with\n"
     "CAP_SYS_ADMIN",
     [](const Taken &t) { t.config.any_caller = true; }},
    {"fail-fork", 0, required_argument, "K", "make the Kth fork of the run fail with EAGAIN",
     [](const Taken &t) {
         t.config.fail_fork =
             static_cast<long>(in_range(t.value, 1, LONG_MAX, "forks are counted from 1"));
     }},
    {"real-pauses", 0, no_argument, "", "let pauses really pause",
     [](const Taken &t) { t.config.instant_pauses = false; }},
    {"interrupt-pauses", 0, no_argument, "", "answer pauses with EINTR, the whole time remaining",
     [](const Taken &t) { t.config.interrupt_pauses = true; }},
    {"park-after", 0, required_argument, "N",
     "leave a process stopped at its next pause after N (default 3;\n"
     "0: never)",
     [](const Taken &t) {
         t.config.park_after = static_cast<int>(
             in_range(t.value, 0, INT_MAX, "expected a number of pauses, 0 or more"));
     }},
    {"signal", 0, required_argument,
     "SIG@pause=N[:TITLE]\n"
     "SIG@held[:TITLE]",
     "send SIG to a process at its Nth pause\n"
     "send SIG to a process once it is held in call 0\n"
     "(:TITLE: only processes whose title contains TITLE)",
     [](const Taken &t) { t.config.signals.push_back(planned_signal(t.value)); }},
    {"deadline", 0, required_argument, "SECONDS", "end the run after SECONDS (default 10)",
     [](const Taken &t) { t.config.deadline = deadline(t.value); }},
    {"record", 0, required_argument, "FILE", "write every event to FILE as JSON lines",
     [](const Taken &t) {
         if (t.value.empty()) {
             bad_value("expected a file name");
         }
         t.outputs.record_path = t.value;
     }},
    {"summary", 0, no_argument, "", "write a short summary to standard error",
     [](const Taken &t) { t.outputs.summary = true; }},
    {"timeline", 0, no_argument, "",
     "write every process's calls, with its titles, to standard error",
     [](const Taken &t) { t.outputs.timeline = true; }},
    {"help", 'h', no_argument, "", "show this text", [](const Taken &) { show_help(); }},
};

// getopt's number for an option: its letter, or one above every character, so that an option
// without a letter is told from one with.
constexpr int first_unlettered = 256;

int number_of(const Option &o) {
    return o.letter != 0 ? o.letter : first_unlettered + static_cast<int>(&o - options);
}

// The option that getopt names by number, or none.
const Option *option_numbered(int number) {
    const Option *o = std::find_if(std::begin(options), std::end(options),
                                   [number](const Option &o) { return number_of(o) == number; });
    return o == std::end(options) ? nullptr : o;
}

// The first line of text, taken off it.
std::string_view take_line(std::string_view &text) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return line;
}

std::string usage() {
    constexpr size_t help_column = 30; // or two spaces past an option that reaches it
    std::string text = usage_head;
    for (const Option &o : options) {
        std::string_view forms = o.forms, help = o.help;
        for (bool first = true; !help.empty(); first = false) {
            std::string left = "  ";
            if (first || !forms.empty()) {
                if (o.letter != 0) {
                    left += std::string("-") + o.letter + ", ";
                }
                left += std::string("--") + o.name;
                std::string_view form = take_line(forms);
                if (o.has_arg == optional_argument) {
                    left += "[=" + std::string(form) + "]";
                } else if (o.has_arg == required_argument) {
                    left += " " + std::string(form);
                }
            }
            left.resize(std::max(left.size() + 2, help_column), ' ');
            text += left + std::string(take_line(help)) + "\n";
        }
    }
    return text + usage_tail;
}

void show_help() {
    std::fputs(usage().c_str(), stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : tool_failed);
}

// Reads the options into config and outputs; gives the index of the program's name.
int read_command_line(int argc, char **argv, ksim::Config &config, Outputs &outputs) {
    std::vector<option> longs;
    // "+": the first word that is no option is the program; ":": a missing value is told apart.
    std::string letters = "+:";
    for (const Option &o : options) {
        longs.push_back({o.name, o.has_arg, nullptr, number_of(o)});
        if (o.letter != 0) {
            letters += o.letter;
            letters += o.has_arg == no_argument ? "" : o.has_arg == required_argument ? ":" : "::";
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    opterr = 0; // the reasons are this tool's own lines
    int opt;
    while ((opt = getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr)) != -1) {
        if (opt == ':') {
            refuse_command(std::string(argv[optind - 1]) + ": the option needs a value");
        }
        const Option *o = option_numbered(opt);
        if (o == nullptr) {
            if (optopt == 0) {
                refuse_command(std::string(argv[optind - 1]) + ": unknown or ambiguous option");
            }
            if (option_numbered(optopt) != nullptr) {
                refuse_command(std::string(argv[optind - 1]) + ": the option takes no value");
            }
            refuse_command(std::string("-") + static_cast<char>(optopt) + ": unknown option");
        }
        try {
            o->take({config, outputs, optarg ? optarg : "", optarg != nullptr});
        } catch (const BadValue &bad) {
            refuse_command(std::string("--") + o->name + (optarg ? " " + std::string(optarg) : "") +
                           ": " + bad.why);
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
