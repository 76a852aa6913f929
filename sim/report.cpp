// The report's queries and its three forms, all built on one description of an event.
#include "sim/report.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace ksim {

namespace {

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a row reads kind, name, call
struct KindInfo {
    Kind kind;
    const char *name;
    bool shows_call; // the kind covers several calls, so the description names the one made
};

// In the order of the enumeration.
constexpr KindInfo kinds[] = {
    {Kind::exec, "exec", false},
    {Kind::close, "close", false},
    {Kind::chdir, "chdir", false},
    {Kind::sigaction, "sigaction", false},
    {Kind::fork, "fork", true},
    {Kind::setsid, "setsid", false},
    {Kind::geteuid, "geteuid", false},
    {Kind::pause, "pause", true},
    {Kind::korvane, "korvane", false},
    {Kind::sync, "sync", false},
    {Kind::write, "write", false},
    {Kind::exit, "exit", true},
    {Kind::sigreturn, "sigreturn", true}, // sigreturn or rt_sigreturn, as the handler was set
    {Kind::signal_sent, "signal_sent", false},
    {Kind::signal, "signal", false},
};

struct FateInfo {
    Fate fate;
    const char *name;
};

// In the order of the enumeration.
constexpr FateInfo fates[] = {
    {Fate::running, "running"}, {Fate::exited, "exited"}, {Fate::killed, "killed"},
    {Fate::parked, "parked"},   {Fate::held, "held"},     {Fate::killed_at_end, "killed_at_end"},
};

// Whether row i of a name table holds the enumerator of value i, for every row.
template <typename Row, size_t N, typename Enum>
constexpr bool in_order(const Row (&table)[N], Enum Row::*member) {
    // Runs at compile time in the static_asserts below, so a row out of place stops the build
    // instead of giving wrong names at run time.
    for (size_t i = 0; i < N; i++) {
        if (static_cast<size_t>(table[i].*member) != i) {
            return false;
        }
    }
    return true;
}

// The row count is compared too, because in_order sees only the rows that exist: a table lacking
// its last kind would pass it, and kind_name would then read past the end.
static_assert(std::size(kinds) == kind_count && in_order(kinds, &KindInfo::kind),
              "kinds[] must follow Kind");
static_assert(std::size(fates) == fate_count && in_order(fates, &FateInfo::fate),
              "fates[] must follow Fate");

// s in double quotes, with '"' and '\\' escaped, and the bytes outside printable ASCII written
// as \u00XX for JSON, or for the description as \n, \t and \xXX.
std::string quote(std::string_view s, bool json) {
    std::string out = "\"";
    // The bytes are taken as unsigned so that those from 0x80 up compare as large values and print
    // as two hex digits; a negative char would be widened and print as ffffffe9 instead of e9.
    for (unsigned char c : s) {
        char buf[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (!json && c == '\n') {
            out += "\\n";
        } else if (!json && c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            json ? snprintf(buf, sizeof buf, "\\u%04x", c)
                 : snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_string(std::string_view s) {
    return quote(s, true);
}

// Detail keeps the key pointer and not a copy, so the key must outlive the Detail; the callers
// here pass string literals.
Detail number(const char *key, int64_t n) {
    return Detail{key, Detail::Type::number, n, {}};
}

Detail signal(int signo) {
    return Detail{"signal", Detail::Type::signal, signo, {}};
}

Detail word(const char *key, const std::string &w) {
    return Detail{key, Detail::Type::word, 0, w};
}

Detail bytes(const std::string &t) {
    return Detail{"text", Detail::Type::text, 0, t};
}

// A flag has no field of its own: it travels in number as 1 or 0, and the readers test it against
// 0.
Detail flag(const char *key, bool on) {
    return Detail{key, Detail::Type::flag, on ? 1 : 0, {}};
}

const char *boolean(bool b) {
    return b ? "true" : "false";
}

// A signal is written as its number here, while describe turns the same Detail into a name, so 15
// in the record is SIGTERM in the timeline.
std::string json_value(const Detail &d) {
    switch (d.type) {
    case Detail::Type::number:
    case Detail::Type::signal:
        return std::to_string(d.number);
    case Detail::Type::word:
    case Detail::Type::text:
        return json_string(d.text);
    case Detail::Type::flag:
        return boolean(d.number != 0);
    }
    // Reached only if type holds a value outside the enumeration, as each enumerator returns
    // above.
    return {};
}

std::string event_json(const Process &p, const Event &e) {
    std::string o = "{\"event\":" + json_string(kind_name(e.kind)) +
                    ",\"seq\":" + std::to_string(e.seq) + ",\"usec\":" + std::to_string(e.usec) +
                    ",\"pid\":" + std::to_string(p.pid) + ",\"ppid\":" + std::to_string(p.ppid);
    if (!e.call.empty()) {
        o += ",\"call\":" + json_string(e.call);
    }
    for (const Detail &d : details(e)) {
        o += ",\"" + std::string(d.key) + "\":" + json_value(d);
    }
    // Tests whether a result is present, not its value, so a call that returned 0 still gets
    // "result":0, and an event without a result has no such key.
    if (e.result) {
        o += ",\"result\":" + std::to_string(*e.result);
    }
    if (e.injected) {
        o += ",\"injected\":true";
    }
    // Both forms are written because the raw bytes cannot be recovered from the readable title. An
    // event recorded without a command line has neither key.
    if (!e.raw_title.empty()) {
        o += ",\"title\":" + json_string(e.title()) + ",\"raw_title\":" + json_string(e.raw_title);
    }
    return o + "}\n";
}

std::string process_json(const Process &p) {
    std::string o = "{\"event\":\"process\",\"pid\":" + std::to_string(p.pid) +
                    ",\"ppid\":" + std::to_string(p.ppid) +
                    ",\"fate\":" + json_string(fate_name(p.fate)) +
                    ",\"status\":" + std::to_string(p.status) + ",\"titles\":[";
    for (size_t i = 0; i < p.titles.size(); i++) {
        o += (i ? "," : "") + json_string(p.titles[i]);
    }
    return o + "]}\n";
}

std::string end_json(const Report &r) {
    std::string o = "{\"event\":\"end\",\"status\":" + std::to_string(r.status) + ",\"tunables\":[";
    for (int i = 0; i < tunable_count; i++) {
        o += (i ? "," : "") + std::to_string(r.tunables[i]);
    }
    return o + "],\"flushes\":" + std::to_string(r.flushes) +
           ",\"forks\":" + std::to_string(r.forks) +
           ",\"deadline_passed\":" + boolean(r.deadline_passed) +
           ",\"stopped\":" + boolean(r.stopped) + "}\n";
}

// "exited 0", "killed 15", "held": a fate, with the status where it tells something.
std::string fate_line(const Process &p) {
    std::string s = fate_name(p.fate);
    // The other fates print without the status: a process that is parked, held or killed at the
    // end was ended by the run itself, so its number would add nothing to the name.
    if (p.fate == Fate::exited || p.fate == Fate::killed) {
        s += " " + std::to_string(p.status);
    }
    return s;
}

// Where the timeline shows a title that has changed.
constexpr size_t title_column = 40;
// How much of a written text the timeline shows.
constexpr size_t timeline_text = 24;

// Appends one process's section to o. Closes are held back in first_close and last_close until
// another kind of event or the end of the list, so the descriptors 3, 4, 5 in a row come out as
// the single line "close 3 ... 5".
void timeline_of(const Process &p, std::string &o) {
    o += "pid " + std::to_string(p.pid) + " (parent " + std::to_string(p.ppid) + "), " +
         fate_line(p) + "\n";
    // A run of closes, as the daemon start-up makes, is one line.
    int first_close = -1, last_close = -1;
    auto show_closes = [&] {
        o += "  close " + std::to_string(first_close);
        if (last_close != first_close) {
            o += " ... " + std::to_string(last_close);
        }
        o += "\n";
        // Back to -1, which means that no run is open; without this the same run would be printed
        // again before the next event.
        first_close = -1;
    };
    std::string last_title;
    for (const Event &e : p.events) {
        if (e.kind == Kind::close) {
            // Only the first close of a run sets the start, while the end moves with each one. The
            // descriptors between them are not checked, so the line shows the two ends and does
            // not promise an unbroken range.
            first_close = first_close < 0 ? e.fd : first_close;
            last_close = e.fd;
            continue;
        }
        if (first_close >= 0) {
            // The pending run has to be written before this event's own line, or the closes would
            // appear after something that followed them.
            show_closes();
        }
        std::string line = "  " + describe(e, timeline_text);
        // Compared with the last title shown, so an unchanged title is not repeated but a return
        // to an earlier one is shown again. Events without a raw title leave last_title alone.
        if (!e.raw_title.empty() && e.title() != last_title) {
            last_title = e.title();
            // Pads to the title column, but with at least one space: a line of 30 characters grows
            // to 40, and one of 45 to 46, so a long description is never cut.
            line.resize(std::max(line.size() + 1, title_column), ' ');
            line += "title " + json_string(last_title);
        }
        o += line + "\n";
    }
    // A process whose last events are closes has no later event to print the run, so it is written
    // here.
    if (first_close >= 0) {
        show_closes();
    }
}

} // namespace

std::string Event::title() const {
    return readable_title(raw_title);
}

// The whole title must match, unlike the planned signals, for which a part of the title is enough.
bool Process::has_title(std::string_view title) const {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// The pointers lead into events, so they are valid only until that vector is changed or the
// Process is moved or destroyed. The same holds for first and for the queries of Report.
std::vector<const Event *> Process::of(Kind kind) const {
    std::vector<const Event *> out;
    for (const Event &e : events) {
        if (e.kind == kind) {
            out.push_back(&e);
        }
    }
    return out;
}

const Event *Process::first(Kind kind) const {
    auto it = std::find_if(events.begin(), events.end(),
                           [kind](const Event &e) { return e.kind == kind; });
    return it == events.end() ? nullptr : &*it;
}

const Process *Report::find(std::string_view title) const {
    auto it = std::find_if(processes.begin(), processes.end(),
                           [title](const Process &p) { return p.has_title(title); });
    return it == processes.end() ? nullptr : &*it;
}

std::vector<const Process *> Report::find_all(std::string_view title) const {
    std::vector<const Process *> out;
    for (const Process &p : processes) {
        if (p.has_title(title)) {
            out.push_back(&p);
        }
    }
    return out;
}

const Process *Report::find_pid(pid_t pid) const {
    auto it = std::find_if(processes.begin(), processes.end(),
                           [pid](const Process &p) { return p.pid == pid; });
    return it == processes.end() ? nullptr : &*it;
}

// Compares only the recorded parent, so grandchildren are left out; an id without children gives
// an empty list.
std::vector<const Process *> Report::children(pid_t pid) const {
    std::vector<const Process *> out;
    for (const Process &p : processes) {
        if (p.ppid == pid) {
            out.push_back(&p);
        }
    }
    return out;
}

std::vector<const Event *> Report::all(Kind kind) const {
    std::vector<const Event *> out;
    for (const Process &p : processes) {
        std::vector<const Event *> mine = p.of(kind);
        out.insert(out.end(), mine.begin(), mine.end());
    }
    // The events were gathered process by process; sorting by seq, which counts across the whole
    // run, restores the order in which they happened.
    std::sort(out.begin(), out.end(),
              [](const Event *a, const Event *b) { return a->seq < b->seq; });
    return out;
}

const char *kind_name(Kind kind) {
    // Indexes without a bounds check, relying on the assertion that row i holds the kind of value
    // i.
    return kinds[static_cast<size_t>(kind)].name;
}

const char *fate_name(Fate fate) {
    return fates[static_cast<size_t>(fate)].name;
}

std::string signal_name(int signo) {
    // Gives the name without its prefix, "TERM" for 15, and null for a number that has none, such
    // as a real-time signal; hence the prefix added here and the fallback with the number.
    const char *abbrev = sigabbrev_np(signo);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signo);
}

// Both event_json and describe go through this list, so a fact added here appears in the record
// and in the one-line form alike, in the order given.
std::vector<Detail> details(const Event &e) {
    switch (e.kind) {
    case Kind::exec:
    case Kind::chdir:
        return {word("text", e.text)};
    case Kind::close:
        return {number("fd", e.fd)};
    case Kind::write:
        return {number("fd", e.fd), bytes(e.text)};
    case Kind::sigaction:
        return {signal(e.signo), word("handler", e.handler)};
    case Kind::signal:
        // An empty text is left out, so the record has no "text" key for a signal that came at an
        // ordinary moment.
        if (e.text.empty()) {
            return {signal(e.signo), word("handler", e.handler)};
        }
        return {signal(e.signo), word("handler", e.handler), word("text", e.text)};
    case Kind::signal_sent:
        return {signal(e.signo), word("text", e.text)};
    case Kind::korvane:
        return {number("code", e.code), number("data", e.data), flag("held", e.held)};
    case Kind::pause:
        return {number("sec", e.sec), number("nsec", e.nsec), flag("absolute", e.absolute)};
    case Kind::exit:
        return {number("status", e.status)};
    // These kinds are listed rather than covered by a default, so that a compiler can warn when a
    // new kind is not handled here.
    case Kind::fork:
    case Kind::setsid:
    case Kind::geteuid:
    case Kind::sync:
    case Kind::sigreturn:
        return {};
    }
    return {};
}

std::string describe(const Event &e, size_t text_limit) {
    const KindInfo &k = kinds[static_cast<size_t>(e.kind)];
    std::string s = k.name;
    if (k.shows_call) {
        s += " " + e.call;
    }
    for (const Detail &d : details(e)) {
        switch (d.type) {
        case Detail::Type::number:
            s += " " + std::to_string(d.number);
            break;
        case Detail::Type::signal:
            s += " " + signal_name(static_cast<int>(d.number));
            break;
        case Detail::Type::word:
            s += " " + d.text;
            break;
        case Detail::Type::text:
            // Cut before quoting, so the limit counts the program's bytes and not the longer
            // escapes: with a limit of 24, a text of 30 bytes shows its first 24 and then "...".
            // The default limit, npos, keeps everything.
            s += " " + quote(std::string_view(d.text).substr(0, text_limit), false);
            if (d.text.size() > text_limit) {
                s += "...";
            }
            break;
        case Detail::Type::flag:
            // A false flag leaves no trace in the description, whereas the record writes it as
            // false.
            if (d.number != 0) {
                s += " " + std::string(d.key);
            }
            break;
        }
    }
    if (e.result) {
        s += " = " + std::to_string(*e.result);
    }
    if (e.injected) {
        s += " (injected)";
    }
    return s;
}

std::string to_json_lines(const Report &report) {
    // An Event does not know its process, so each is paired with its owner, which supplies the pid
    // and ppid once the events of all processes are mixed by seq.
    std::vector<std::pair<const Process *, const Event *>> events;
    for (const Process &p : report.processes) {
        for (const Event &e : p.events) {
            events.emplace_back(&p, &e); // cppcheck-suppress useStlAlgorithm ; clearer as it is
        }
    }
    std::sort(events.begin(), events.end(),
              [](const auto &a, const auto &b) { return a.second->seq < b.second->seq; });
    std::string out;
    for (const auto &[p, e] : events) {
        out += event_json(*p, *e);
    }
    for (const Process &p : report.processes) {
        out += process_json(p);
    }
    return out + end_json(report);
}

std::string summary(const Report &report) {
    std::string o = "korvane-sim: status " + std::to_string(report.status) + ", " +
                    std::to_string(report.processes.size()) + " processes, " +
                    std::to_string(report.flushes) + " flushes, " + std::to_string(report.forks) +
                    " forks";
    if (report.deadline_passed) {
        o += ", deadline passed";
    }
    if (report.stopped) {
        o += ", stopped";
    }
    o += "\n  tunables:";
    for (int32_t v : report.tunables) {
        o += " " + std::to_string(v);
    }
    o += "\n";
    for (const Process &p : report.processes) {
        // Shows the title recorded last. As titles holds each one once, a process that went back
        // to an earlier title still shows the newest here. A process without titles shows "".
        o += "  pid " + std::to_string(p.pid) + " (parent " + std::to_string(p.ppid) + ") " +
             json_string(p.titles.empty() ? "" : p.titles.back()) + ": " + fate_line(p) + ";";
        const char *sep = " ";
        // Each count is printed even when it is 0, so the lines of all processes have the same
        // shape.
        for (Kind kind : {Kind::korvane, Kind::pause, Kind::fork, Kind::signal}) {
            o += sep + std::to_string(p.of(kind).size()) + " " + kind_name(kind);
            sep = ", ";
        }
        o += "\n";
    }
    return o;
}

std::string timeline(const Report &report) {
    std::string o;
    // Processes follow each other in order of appearance and their events are not interleaved; for
    // the order across processes, to_json_lines sorts by seq.
    for (const Process &p : report.processes) {
        timeline_of(p, o);
    }
    return o;
}

} // namespace ksim
