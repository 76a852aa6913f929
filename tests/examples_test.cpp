// The documents' examples, run. An example is a transcript: a command after its prompt ("# "
// for the superuser, "$ " for anyone else), then what it prints, then maybe more commands. A
// comment just before it says where it runs:
//
//   manual page:  .\" example: korvane-sim [OPTION...]      README:  <!-- example: real kernel -->
//
// "korvane-sim" runs it under the kernel simulator with those options (the prompt gives the
// effective user id), "real kernel" on this machine's own kernel, which has no call 134. The
// commands run one after another in one shell, with both streams in one pipe as on a terminal,
// and the transcript the run prints must be the document's to the byte. Every run is contained,
// so that no process of it outlives it, in a pid namespace of its own where the kernel gives
// one, and gets an ordinary user's or root's id there as its prompt says. A transcript without a
// comment, a comment without a transcript, a document without examples and a run that does not get
// to its end are failures too.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cases.h"
#include "tests/support/run.h"
#include "trace/proc.h"

namespace {

using ktest::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Example {
    std::string where;                    // document:line of its first line
    bool simulated = false;               // under korvane-sim, or on this machine's kernel
    std::vector<std::string> sim_options; // korvane-sim's options, from the comment
    bool superuser = false;               // "# " prompts rather than "$ "
    std::vector<std::string> lines;       // the transcript as the reader sees it
};

struct Extracted {
    std::vector<Example> examples;
    std::vector<std::string> errors; // each "document:line: what is wrong"
};

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

bool is_command(const std::string &line) {
    return line.rfind("# ", 0) == 0 || line.rfind("$ ", 0) == 0;
}

// The text of a comment that marks an example, "example: ...", read into how it runs; an error
// for a comment that begins so but says nothing the test knows.
struct Marker {
    bool simulated = false;
    std::vector<std::string> sim_options;
};

std::optional<Marker> marker(const std::string &comment, std::string &error) {
    std::vector<std::string> w = words(comment);
    if (w.empty() || w[0] != "example:") {
        return std::nullopt;
    }
    Marker m;
    if (w.size() == 3 && w[1] == "real" && w[2] == "kernel") {
        return m;
    }
    if (w.size() >= 2 && w[1] == "korvane-sim") {
        m.simulated = true;
        m.sim_options.assign(w.begin() + 2, w.end());
        for (const std::string &o : m.sim_options) {
            if (o == "--euid" || o.rfind("--euid=", 0) == 0) {
                error = "the prompt gives the user id, not " + o;
                return std::nullopt;
            }
        }
        return m;
    }
    error = "an example runs under 'korvane-sim [OPTION...]' or on the 'real kernel', not '" +
            comment + "'";
    return std::nullopt;
}

// What a document's scan holds: what it found so far, and the comment that waits for its
// block.
class Scan {
  public:
    explicit Scan(std::string name) : name_(std::move(name)) {}

    std::string at(size_t index) const {
        return name_ + ":" + std::to_string(index + 1);
    }
    void error(size_t index, const std::string &what) {
        x_.errors.push_back(at(index) + ": " + what);
    }
    // A comment's text; one that marks an example waits for the next block.
    void comment(size_t index, const std::string &text) {
        std::string why;
        std::optional<Marker> m = marker(text, why);
        if (!why.empty()) {
            error(index, why);
        }
        if (m) {
            unused_marker();
            pending_ = m;
            pending_at_ = index;
        }
    }
    // A block whose first line has the index first; shown is false if it could not be read.
    void block(size_t first, const std::vector<std::string> &lines, bool shown = true) {
        if (pending_ && shown) {
            add_example(first, *pending_, lines);
        } else if (!pending_) {
            unmarked_block(first, lines);
        }
        pending_.reset();
    }
    // Text that is no block: a waiting comment marks nothing.
    void text() {
        unused_marker();
    }
    Extracted end() {
        unused_marker();
        return x_;
    }

  private:
    std::string name_;
    Extracted x_;
    std::optional<Marker> pending_;
    size_t pending_at_ = 0;

    void unused_marker() {
        if (pending_) {
            error(pending_at_, "a comment that marks no example");
            pending_.reset();
        }
    }
    // A marked block made an example: a transcript that begins with a command, with one
    // prompt.
    void add_example(size_t first, const Marker &m, const std::vector<std::string> &lines) {
        if (lines.empty() || !is_command(lines[0])) {
            error(first, "an example begins with a command after '# ' or '$ '");
            return;
        }
        Example e{at(first), m.simulated, m.sim_options, lines[0][0] == '#', lines};
        for (const std::string &l : lines) {
            if (is_command(l) && (l[0] == '#') != e.superuser) {
                error(first, "an example runs as one user: its prompts are all '# ' or all '$ '");
                return;
            }
        }
        x_.examples.push_back(e);
    }
    // A block that is no example must not look like one, or it would go unchecked.
    void unmarked_block(size_t first, const std::vector<std::string> &lines) {
        for (const std::string &l : lines) {
            if (is_command(l)) {
                error(first, "a transcript without the comment that says where it runs "
                             "(example: korvane-sim ... or example: real kernel)");
                return;
            }
        }
    }
};

// What a line of a roff example shows: the escapes the manual page uses in examples, and an
// error for any other, so that nothing is compared that the reader would not see.
std::optional<std::string> roff_text(const std::string &line, std::string &error) {
    static const std::pair<const char *, const char *> escapes[] = {
        {"\\-", "-"},    {"\\e", "\\"},  {"\\\\", "\\"}, {"\\(aq", "'"},
        {"\\(dq", "\""}, {"\\(ga", "`"}, {"\\(ti", "~"}, {"\\(ha", "^"},
        {"\\&", ""},     {"\\%", ""},    {"\\ ", " "},
    };
    std::string out;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '-') {
            error = "a bare '-' may print as a hyphen; a minus sign is '\\-'";
            return std::nullopt;
        }
        if (line[i] != '\\') {
            out += line[i++];
            continue;
        }
        bool known = false;
        for (const auto &[from, to] : escapes) {
            if (line.compare(i, strlen(from), from) == 0) {
                out += to;
                i += strlen(from);
                known = true;
                break;
            }
        }
        if (!known) {
            error = "an escape this test does not read: " + line.substr(i, 4);
            return std::nullopt;
        }
    }
    return out;
}

// roff: an example is an .EX block after the comment .\" example: ..., with only requests
// between them (.RS, .PP and the like).
Extracted from_manual_page(const std::string &name, const std::string &text) {
    Scan scan(name);
    std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.rfind(".\\\"", 0) == 0) {
            scan.comment(i, line.substr(3));
        } else if (line == ".EX") {
            std::vector<std::string> block;
            bool shown = true;
            size_t j = i + 1;
            for (; j < lines.size() && lines[j] != ".EE"; j++) {
                std::string why;
                std::optional<std::string> s = roff_text(lines[j], why);
                if (!lines[j].empty() && (lines[j][0] == '.' || lines[j][0] == '\'')) {
                    scan.error(j, "a request inside an example: " + lines[j]);
                    shown = false;
                } else if (!s) {
                    scan.error(j, why);
                    shown = false;
                } else {
                    block.push_back(*s);
                }
            }
            if (j == lines.size()) {
                scan.error(i, ".EX without .EE");
            }
            scan.block(i + 1, block, shown);
            i = j;
        } else if (!line.empty() && line[0] != '.') {
            scan.text();
        }
    }
    return scan.end();
}

// Markdown: an example is an indented block (four spaces) or a fenced one (```), after the
// comment <!-- example: ... --> and blank lines.
Extracted from_markdown(const std::string &name, const std::string &text) {
    Scan scan(name);
    std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.rfind("```", 0) == 0) {
            std::vector<std::string> block;
            size_t j = i + 1;
            for (; j < lines.size() && lines[j].rfind("```", 0) != 0; j++) {
                block.push_back(lines[j]);
            }
            if (j == lines.size()) {
                scan.error(i, "a fence that is not closed");
            }
            scan.block(i + 1, block);
            i = j;
        } else if (line.rfind("    ", 0) == 0) {
            std::vector<std::string> block;
            size_t j = i;
            for (; j < lines.size() && lines[j].rfind("    ", 0) == 0; j++) {
                block.push_back(lines[j].substr(4));
            }
            scan.block(i, block);
            i = j - 1;
        } else if (line.rfind("<!--", 0) == 0 && line.size() >= 7 &&
                   line.compare(line.size() - 3, 3, "-->") == 0) {
            scan.comment(i, line.substr(4, line.size() - 7));
        } else if (!line.empty()) {
            scan.text();
        }
    }
    return scan.end();
}

// The line the run prints once every command of the example has run.
const std::string end_line = "[end of the example]";

// Quoted for sh.
std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// The shell script that prints the transcript while it runs the commands: each command line
// as the document shows it, then the command, with $? kept from one command to the next.
std::string script(const Example &e) {
    std::string s = "exec 2>&1\nexample_status() { return \"$1\"; }\n";
    for (const std::string &line : e.lines) {
        if (is_command(line)) {
            s += "example_s=$?; printf '%s\\n' " + quoted(line) +
                 "; example_status \"$example_s\"\n" + line.substr(2) + "\n";
        }
    }
    return s + "printf '%s\\n' " + quoted(end_line) + "\n";
}

std::string transcript(const Example &e) {
    std::string s;
    for (const std::string &line : e.lines) {
        s += line + "\n";
    }
    return s;
}

std::string in_path(const std::string &name) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// A directory whose "korvane" is a copy of the shipped binary: it comes first in the examples'
// PATH, so that they call the program by its name, as a reader does. Any user may enter it and
// run the copy, also one whose ids a run as root takes while the build lies where that user
// cannot go (under /root, say). Removed when it goes.
struct ProgramDir {
    std::string path;
    ProgramDir() {
        char tmpl[] = "/tmp/korvane-examples.XXXXXX";
        std::error_code failed;
        if (mkdtemp(tmpl) != nullptr) {
            fs::permissions(tmpl,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            failed);
            if (!failed) {
                fs::copy_file(KORVANE_BIN, std::string(tmpl) + "/korvane", failed);
            }
            if (failed) {
                fs::remove_all(tmpl, failed);
            } else {
                path = tmpl;
            }
        }
    }
    ~ProgramDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// How the example's run went: why it did not get to the end, or what it printed.
struct Outcome {
    std::string failure; // empty if the run ended well
    std::string out;     // the transcript it printed, the end line taken off
    // From the start of the run, once the machine is held, until the run and whatever it left
    // are gone: the wait for the hold, which other runs decide, is not in it.
    std::chrono::steady_clock::duration took{};
};

// How the runs are kept from the rest of the machine: the best of these that the kernel gives
// (a chroot or a container's profile refuses user namespaces, and an ordinary user without one
// has no PID namespace either). KORVANE_TEST_CONTAINMENT=pid or =subreaper has the runner take
// nothing better than that, so that the suite runs the examples each way where all are given.
enum class Containment {
    // A user namespace, in which the prompt's user is mapped, and a PID namespace in it.
    user_namespace,
    // As root: a PID namespace, and an ordinary user's ids taken directly inside it.
    pid_namespace,
    // The test process is the subreaper of all a run starts, and kills what is left of it; as
    // root, an ordinary user's ids are taken directly. What looks at every process (ps,
    // pkill) then sees the machine's, so that a run holds the machine alone.
    subreaper,
};

const char *const containment_switch = "KORVANE_TEST_CONTAINMENT";

// unshare's options for a PID namespace alone. The mount namespace that takes its /proc keeps
// the propagation of the mounts as they are: in a chroot, whose root is no mount, unshare
// cannot make them all private. /proc is made private before the new one goes on it.
const std::vector<std::string> pid_alone = {"--propagation", "unchanged"};

// Whether the kernel gives the namespaces that unshare's options ask for, tried once.
bool unshare_works(const std::string &unshare, std::vector<std::string> options) {
    std::vector<std::string> argv = {"unshare"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--pid", "--fork", "--kill-child", "--mount-proc", "true"});
    return run_program(unshare, argv).status == 0;
}

Containment containment(const std::string &unshare) {
    static const Containment best = [&unshare] {
        const char *asked = getenv(containment_switch);
        std::string most = asked ? asked : "";
        if (most.empty() && unshare_works(unshare, {"--user", "--map-root-user"})) {
            return Containment::user_namespace;
        }
        if (most != "subreaper" && geteuid() == 0 && unshare_works(unshare, pid_alone)) {
            return Containment::pid_namespace;
        }
        return Containment::subreaper;
    }();
    return best;
}

// The ordinary user of the examples that run as root would have one.
const std::string ordinary_user = "65534";

// Runs the example contained as way says, or as well as the kernel allows.
Outcome run_example(const Example &e, std::chrono::milliseconds most = 60s,
                    std::optional<Containment> way = std::nullopt) {
    static ProgramDir dir;
    if (dir.path.empty()) {
        return {"no directory for the program's name", ""};
    }
    std::string unshare = in_path("unshare");
    if (unshare.empty()) {
        return {"no unshare (util-linux), which keeps the run in a namespace of its own", ""};
    }
    Containment how = way.value_or(containment(unshare));
    // Root for '# ', an ordinary user otherwise; under the simulator the user is the one it
    // plays, and the run's own user only traces.
    bool as_root = e.superuser || e.simulated;
    if (e.superuser && !e.simulated && geteuid() != 0 && how != Containment::user_namespace) {
        return {"a superuser's example on this machine's kernel needs root or a user namespace, "
                "which the kernel refuses",
                ""};
    }
    // The example's shell, under the simulator if it says so.
    std::vector<std::string> command;
    if (e.simulated) {
        command.push_back(KSIM_TOOL);
        command.insert(command.end(), e.sim_options.begin(), e.sim_options.end());
        command.insert(command.end(), {"--euid", e.superuser ? "0" : "1000", "--"});
    }
    command.insert(command.end(), {"sh", "-c", script(e)});
    // What comes before it: the namespaces, and the ordinary user's ids.
    std::vector<std::string> argv;
    Spawn spawn;
    if (how == Containment::user_namespace) {
        argv = {"unshare", "--user"};
        if (as_root) {
            argv.push_back("--map-root-user");
        } else {
            argv.insert(argv.end(),
                        {"--map-user=" + ordinary_user, "--map-group=" + ordinary_user});
        }
    } else if (how == Containment::pid_namespace) {
        argv = {"unshare"};
        argv.insert(argv.end(), pid_alone.begin(), pid_alone.end());
    }
    if (!argv.empty()) {
        argv.insert(argv.end(), {"--pid", "--fork", "--kill-child", "--mount-proc"});
    }
    if (!as_root && geteuid() == 0 && how != Containment::user_namespace) {
        if (how == Containment::subreaper) {
            spawn.user = static_cast<uid_t>(std::stoul(ordinary_user));
        } else {
            std::string setpriv = in_path("setpriv");
            if (setpriv.empty()) {
                return {"no setpriv (util-linux), which gives the run an ordinary user's ids", ""};
            }
            argv.insert(argv.end(), {setpriv, "--reuid=" + ordinary_user,
                                     "--regid=" + ordinary_user, "--clear-groups",
                                     // the signal --kill-child asked for, which new ids clear
                                     "--pdeathsig", "keep", "--"});
        }
    }
    std::string path = argv.empty() ? (e.simulated ? KSIM_TOOL : "/bin/sh") : unshare;
    argv.insert(argv.end(), command.begin(), command.end());

    std::vector<std::string> env = {"PATH=" + dir.path + ":/usr/bin:/bin", "LC_ALL=C"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char *v = getenv(name)) {
            env.push_back(std::string(name) + "=" + v);
        }
    }
    std::string cwd = dir.path;
    spawn.before_exec = [cwd] {
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
    };
    spawn.env = env;
    // Alone on the machine, and what the run leaves behind killed with it, as its namespace
    // would take it away; the run is gone before the sweep, and the sweep before the hold.
    bool swept = how == Containment::subreaper;
    spawn.leaves_processes = swept;
    // The program's own hold is then no wait.
    MachineHold held(swept);
    auto began = std::chrono::steady_clock::now();
    Outcome o = [&]() -> Outcome {
        struct Sweep {
            bool on;
            ~Sweep() {
                if (on) {
                    reap_adopted();
                }
            }
        } sweep{swept};
        Started run(path, argv, spawn);
        auto start = std::chrono::steady_clock::now();
        bool ended = run.line_after(end_line, most).has_value();
        if (!ended && std::chrono::steady_clock::now() - start >= most) {
            std::string so_far = run.output(0, 0ms);
            return {"it did not get to its end within " + std::to_string(most.count()) +
                        " ms; it printed:\n" + so_far,
                    so_far};
        }
        RunResult r = run.finish();
        if (!ended) {
            return {"it ended before its last command had run, with status " +
                        std::to_string(r.status) + "; it printed:\n" + r.out +
                        (r.err.empty() ? "" : "and on its standard error:\n" + r.err),
                    r.out};
        }
        std::string tail = end_line + "\n";
        if (!r.out.ends_with(tail)) {
            return {"it printed after its end:\n" + r.out, r.out};
        }
        std::string out = r.out.substr(0, r.out.size() - tail.size());
        if (r.status != 0 || !r.err.empty()) {
            return {"status " + std::to_string(r.status) + (e.simulated ? " of korvane-sim" : "") +
                        (r.err.empty() ? "" : ", and on its standard error:\n" + r.err),
                    out};
        }
        return {"", out};
    }();
    o.took = std::chrono::steady_clock::now() - began;
    return o;
}

// The first line where two texts part, as "line N: document «...», run «...»".
std::string first_difference(const std::string &doc, const std::string &run) {
    std::vector<std::string> a = split_lines(doc), b = split_lines(run);
    for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
        std::string x = i < a.size() ? "«" + a[i] + "»" : "nothing";
        std::string y = i < b.size() ? "«" + b[i] + "»" : "nothing";
        if (x != y) {
            return "line " + std::to_string(i + 1) + ": document " + x + ", run " + y;
        }
    }
    return "the same lines, but not the same bytes (a line feed at the end?)";
}

// Why the example does not hold, or nothing.
std::string verdict(const Example &e, std::chrono::milliseconds most = 60s,
                    std::optional<Containment> way = std::nullopt) {
    Outcome o = run_example(e, most, way);
    if (!o.failure.empty()) {
        return e.where + ": " + o.failure;
    }
    std::string doc = transcript(e);
    if (o.out != doc) {
        return e.where + ": the run prints otherwise, " + first_difference(doc, o.out) +
               "\ndocument:\n" + doc + "run:\n" + o.out;
    }
    return "";
}

using Extractor = Extracted (*)(const std::string &name, const std::string &text);

void check_document(const std::string &name, Extractor extract) {
    std::string text = ktrace::read_file(std::string(KORVANE_SOURCE_DIR) + "/" + name);
    ASSERT_FALSE(text.empty()) << "cannot read " << name;
    Extracted x = extract(name, text);
    for (const std::string &error : x.errors) {
        ADD_FAILURE() << error;
    }
    ASSERT_FALSE(x.examples.empty()) << name << " has no example that this test finds";
    // Side by side: most of the time goes to the pauses of the examples that wait. Without a
    // PID namespace each sees the others' processes: one after another then.
    std::launch launch = containment(in_path("unshare")) == Containment::subreaper
                             ? std::launch::deferred
                             : std::launch::async;
    std::vector<std::future<std::string>> verdicts;
    for (const Example &e : x.examples) {
        verdicts.push_back(std::async(launch, [&e] { return verdict(e); }));
    }
    for (auto &v : verdicts) {
        if (std::string why = v.get(); !why.empty()) {
            ADD_FAILURE() << why;
        }
    }
}

TEST(Examples, ManualPage) {
    check_document("doc/korvane.8", from_manual_page);
}

TEST(Examples, Readme) {
    check_document("README.md", from_markdown);
}

// How documents are read: what counts as an example, and what is an error.
struct Reading {
    const char *name;
    bool manual_page; // or markdown
    const char *text;
    size_t examples;
    const char *error; // a part of the first error, or "" for none
};

const Reading readings[] = {
    {"man_example", true,
     ".PP\n.RS\n.\\\" example: real kernel\n.EX\n$ korvane \\-0 10\ntessimar: "
     "korvane(3,10)=\\-1 38\n.EE\n.RE\n",
     1, ""},
    {"man_output_fragment_is_no_example", true, ".EX\n3:    60 Dirty block threshold\n.EE\n", 0,
     ""},
    {"man_unmarked_transcript", true, ".EX\n# korvane \\-d\n.EE\n", 0,
     "doc:2: a transcript without the comment"},
    {"man_marker_before_text", true, ".\\\" example: real kernel\nSome text.\n", 0,
     "doc:1: a comment that marks no example"},
    {"man_marker_at_end", true, ".\\\" example: real kernel\n", 0,
     "doc:1: a comment that marks no example"},
    {"man_two_markers", true,
     ".\\\" example: real kernel\n.\\\" example: real kernel\n.EX\n$ true\n.EE\n", 1,
     "doc:1: a comment that marks no example"},
    {"man_unknown_runner", true, ".\\\" example: qemu\n.EX\n$ true\n.EE\n", 0,
     "doc:1: an example runs under"},
    {"man_euid_in_marker", true, ".\\\" example: korvane-sim --euid 0\n.EX\n$ true\n.EE\n", 0,
     "the prompt gives the user id"},
    {"man_bare_minus", true, ".\\\" example: real kernel\n.EX\n$ korvane -d\n.EE\n", 0,
     "doc:3: a bare '-'"},
    {"man_unknown_escape", true, ".\\\" example: real kernel\n.EX\n$ echo \\fBx\n.EE\n", 0,
     "doc:3: an escape this test does not read"},
    {"man_request_inside", true, ".\\\" example: real kernel\n.EX\n$ true\n.br\n.EE\n", 0,
     "doc:4: a request inside an example"},
    {"man_unclosed", true, ".\\\" example: real kernel\n.EX\n$ true\n", 1, ".EX without .EE"},
    {"man_output_first", true, ".\\\" example: real kernel\n.EX\nout\n$ true\n.EE\n", 0,
     "an example begins with a command"},
    {"man_two_users", true, ".\\\" example: real kernel\n.EX\n$ true\n# true\n.EE\n", 0,
     "an example runs as one user"},
    {"md_indented", false,
     "Text.\n\n<!-- example: korvane-sim --real-pauses -->\n\n    # korvane\n    out\n\nMore.\n", 1,
     ""},
    {"md_fenced", false, "<!-- example: real kernel -->\n```\n$ true\n```\n", 1, ""},
    {"md_install_lines_are_no_example", false, "    make demo     # build\n    make check\n", 0,
     ""},
    {"md_unmarked_transcript", false, "Text.\n\n    $ korvane -d\n    out\n", 0,
     "doc:3: a transcript without the comment"},
    {"md_unmarked_fenced", false, "```sh\n# korvane\n```\n", 0,
     "doc:2: a transcript without the comment"},
    {"md_marker_before_text", false, "<!-- example: real kernel -->\nText.\n", 0,
     "doc:1: a comment that marks no example"},
    {"md_marker_at_end", false, "<!-- example: real kernel -->\n\n", 0,
     "doc:1: a comment that marks no example"},
    {"md_other_comment", false, "<!-- a note -->\n\n    make\n", 0, ""},
};

class DocumentReading : public testing::TestWithParam<Reading> {};

TEST_P(DocumentReading, FindsTheExamplesAndTheErrors) {
    const Reading &r = GetParam();
    Extracted x = r.manual_page ? from_manual_page("doc", r.text) : from_markdown("doc", r.text);
    EXPECT_EQ(x.examples.size(), r.examples);
    if (*r.error == '\0') {
        EXPECT_TRUE(x.errors.empty()) << x.errors.front();
    } else {
        ASSERT_FALSE(x.errors.empty()) << "no error, expected: " << r.error;
        EXPECT_NE(x.errors.front().find(r.error), std::string::npos) << x.errors.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, DocumentReading, testing::ValuesIn(readings), ktest::case_name);

TEST(DocumentReading, EscapesReadAsTheReaderSeesThem) {
    Extracted x = from_manual_page(
        "doc", ".\\\" example: real kernel\n.EX\n$ echo \\(aqa\\e\\(aq \\(dq\\&\\%b\\-c\n.EE\n");
    ASSERT_EQ(x.examples.size(), 1u);
    EXPECT_EQ(x.examples[0].lines, std::vector<std::string>{"$ echo 'a\\' \"b-c"});
    EXPECT_EQ(x.examples[0].where, "doc:3");
    EXPECT_FALSE(x.examples[0].simulated);
}

// The runs judge: a transcript the program prints passes, and every way of not showing what
// the document shows fails.
struct Judged {
    const char *name;
    bool simulated;
    std::vector<std::string> sim_options;
    bool superuser;
    std::vector<std::string> lines;
    const char *failure; // a part of the verdict, or "" for a pass
};

const Judged judged[] = {
    {"real_kernel_refusal",
     false,
     {},
     false,
     {"$ korvane -0 10", "tessimar: korvane(3,10)=-1 38", "$ echo $?", "1"},
     ""},
    {"real_kernel_a_byte_off",
     false,
     {},
     false,
     {"$ korvane -0 10", "tessimar: korvane(3,10)=-1 39"},
     "line 2: document «tessimar: korvane(3,10)=-1 39», run «tessimar: korvane(3,10)=-1 38»"},
    {"real_kernel_line_missing", false, {}, false, {"$ korvane -0 10"}, "line 2: document nothing"},
    {"ordinary_user_on_the_real_kernel",
     false,
     {},
     false,
     {"$ korvane", "korvane: not run as superuser, korvane() and sync() called."},
     ""},
    // Root's daemons on this kernel stay inside the namespace, which ends with the shell.
    {"root_on_the_real_kernel", false, {}, true, {"# korvane -f 1000", "# echo $?", "0"}, ""},
    {"simulated_superuser",
     true,
     {"--tunable", "3=7"},
     true,
     {"# korvane -d | grep '^3:'",
      "3:     7 Dirty block threshold for activating korvane in refill_freelist"},
     ""},
    {"simulated_ordinary_user",
     true,
     {},
     false,
     {"$ korvane -3 60", "tessimar: korvane(9,60)=-1 1"},
     ""},
    {"not_found", false, {}, false, {"$ no-such-command-here"}, "line 2: document nothing"},
    {"simulator_refuses_its_options",
     true,
     {"--no-such-option"},
     true,
     {"# true"},
     "with status 125; it printed:\nand on its standard error:\nkorvane-sim: --no-such-option"},
    {"simulator_deadline",
     true,
     {"--deadline", "0.5", "--real-pauses"},
     true,
     {"# sleep 5"},
     "it ended before its last command had run, with status 137"},
    {"shell_ends_early",
     false,
     {},
     false,
     {"$ exit 3"},
     "it ended before its last command had run, with status 3"},
};

class ExampleRun : public testing::TestWithParam<Judged> {};

TEST_P(ExampleRun, JudgesTheTranscript) {
    const Judged &j = GetParam();
    if (j.superuser && !j.simulated && geteuid() != 0 &&
        containment(in_path("unshare")) != Containment::user_namespace) {
        GTEST_SKIP() << "a superuser's run on this kernel needs root or a user namespace";
    }
    Example e{"doc:1", j.simulated, j.sim_options, j.superuser, j.lines};
    std::string why = verdict(e, 5s);
    if (*j.failure == '\0') {
        EXPECT_EQ(why, "");
    } else {
        EXPECT_NE(why.find(j.failure), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleRun, testing::ValuesIn(judged), ktest::case_name);

TEST(ExampleRun, AShellThatDoesNotEndFailsInTime) {
    Example e{"doc:1", false, {}, false, {"$ sleep 30"}};
    Outcome o = run_example(e, 500ms);
    EXPECT_NE(o.failure.find("it did not get to its end within 500 ms"), std::string::npos)
        << o.failure;
    // Spelt out: cppcheck 2.10 stops on this file with a literal 10s here.
    EXPECT_LT(o.took, std::chrono::seconds(10));
}

// Each way of containing a run, where the kernel gives it: the run has the prompt's user, and
// nothing of it is left once it is over, not what it started in the background, nor what it
// started in a session of its own.
struct Contained {
    const char *name;
    Containment way;
    bool superuser;
};

const Contained containments[] = {
    {"user_namespace_root", Containment::user_namespace, true},
    {"user_namespace_user", Containment::user_namespace, false},
    {"pid_namespace_root", Containment::pid_namespace, true},
    {"pid_namespace_user", Containment::pid_namespace, false},
    {"subreaper_root", Containment::subreaper, true},
    {"subreaper_user", Containment::subreaper, false},
};

// The processes whose arguments hold mark, and that have not ended.
std::vector<pid_t> marked(const std::string &mark) {
    std::vector<pid_t> found;
    for (pid_t pid : ktrace::processes()) {
        std::optional<ktrace::Stat> stat = ktrace::stat_of(pid);
        if (stat && stat->state != 'Z' && ktrace::cmdline(pid).find(mark) != std::string::npos) {
            found.push_back(pid);
        }
    }
    return found;
}

class ExampleContained : public testing::TestWithParam<Contained> {};

TEST_P(ExampleContained, AsItsPromptSaysAndNothingLeft) {
    const Contained &c = GetParam();
    std::string unshare = in_path("unshare");
    ASSERT_FALSE(unshare.empty()) << "no unshare (util-linux)";
    if (c.way == Containment::user_namespace &&
        !unshare_works(unshare, {"--user", "--map-root-user"})) {
        GTEST_SKIP() << "the kernel refuses this process a user namespace";
    }
    if (c.way == Containment::pid_namespace &&
        (geteuid() != 0 || !unshare_works(unshare, pid_alone))) {
        GTEST_SKIP() << "a PID namespace without a user namespace is root's";
    }
    // A mark of this run's own, so that a run beside it is not taken for its leftovers: drawn at
    // random, since process ids repeat across the PID namespaces of suites beside each other.
    std::string mark = std::to_string(100000 + std::random_device{}() % 900000) + ".25";
    char prompt = c.superuser ? '#' : '$';
    Example e{"doc:1",
              false,
              {},
              c.superuser,
              {std::string(1, prompt) + " (setsid sleep " + mark + " &); sleep " + mark +
                   " & test \"$(id -u)\" " + (c.superuser ? "=" : "!=") + " 0 && echo as asked",
               "as asked"}};
    std::string why = verdict(e, 10s, c.way);
    if (c.superuser && geteuid() != 0 && c.way == Containment::subreaper) {
        EXPECT_NE(why.find("needs root or a user namespace"), std::string::npos) << why;
    } else {
        EXPECT_EQ(why, "");
    }
    std::vector<pid_t> left = marked(std::string("sleep") + '\0' + mark);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the run left running";
    for (pid_t pid : left) {
        kill(pid, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Containment, ExampleContained, testing::ValuesIn(containments),
                         ktest::case_name);

} // namespace
