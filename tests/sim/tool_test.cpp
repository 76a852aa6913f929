// korvane-sim's command line, end to end: the options it refuses and why, the program it cannot
// run, its help, and options that reach the played kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

// Both macros must expand to something a std::string can be built from. The probe is the program
// that most tests here run under the tool: the words after its name are actions, done in order,
// and most of them print their result as a line, so a test can read from its output what the tool
// did to it.
const std::string probe = KSIM_PROBE;
const std::string tool = KSIM_TOOL;

// The tool's own path goes in front as argv[0], so args holds just what a user would type after
// the command's name. Nothing else is added: a caller that wants a program run must put "--" and
// the program into args itself.
RunResult run_tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(tool, argv);
}

// The reason leaves out the "korvane-sim: " prefix and the final newline, which the test adds. It
// quotes option and value with a space between them even when they were joined by "=", so
// "--daemon-returns=x" is reported as "--daemon-returns x". An option that takes no value is
// quoted as typed: "--summary=x".
struct Refused {
    std::vector<std::string> args; // before "-- PROBE flush"
    std::string reason;            // the one line on standard error
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Refused. With it a failing case is shown by its options, such as "--tunable 9=1 ",
// and not as a dump of the struct's bytes.
void PrintTo(const Refused &c, std::ostream *os) {
    for (const std::string &a : c.args) {
        *os << a << ' ';
    }
}

// The fixture holds no state; it exists to hand each Refused row to the TEST_P below as its
// parameter.
class CommandLine : public testing::TestWithParam<Refused> {};

// Refused before anything runs: status 125, one line, no output of the program.
TEST_P(CommandLine, RefusedWithOneLine) {
    // GetParam() gives a const reference, so the row is copied before the program is appended to
    // it.
    std::vector<std::string> args = GetParam().args;
    // A runnable program follows the bad option, so the refusal cannot be put down to a missing
    // program.
    args.insert(args.end(), {"--", probe, "flush"});
    RunResult r = run_tool(args);
    // The whole of standard error is compared, so a second line or a usage text after the reason
    // would fail too. For the row "--tunable 9=1" the expected text is "korvane-sim: --tunable
    // 9=1: the tunables are 0 to 8" and a newline.
    EXPECT_EQ(r.err, "korvane-sim: " + GetParam().reason + "\n");
    // The probe's flush action prints a "flush: ..." line when it runs, so empty output is the
    // sign that the program was not started.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 125);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Sim, CommandLine, testing::Values(
    Refused{{"--tunable", "0=99999999999"}, "--tunable 0=99999999999: the value is not a 32-bit integer"},
    Refused{{"--tunable", "0=-2147483649"}, "--tunable 0=-2147483649: the value is not a 32-bit integer"},
    Refused{{"--tunable", "9=1"}, "--tunable 9=1: the tunables are 0 to 8"},
    Refused{{"--tunable", "0= 5"}, "--tunable 0= 5: the value is not a 32-bit integer"},
    Refused{{"--tunable", "5"}, "--tunable 5: expected I=VALUE"},
    // A number is the whole word: nothing may trail it.
    Refused{{"--tunable", "0=5x"}, "--tunable 0=5x: the value is not a 32-bit integer"},
    Refused{{"--tunable", "0x=5"}, "--tunable 0x=5: the tunables are 0 to 8"},
    Refused{{"--fail-fork", "2x"}, "--fail-fork 2x: forks are counted from 1"},
    Refused{{"--euid", "0 "}, "--euid 0 : the id is 0 to 4294967295"},
    Refused{{"--park-after", "3."}, "--park-after 3.: expected a number of pauses, 0 or more"},
    Refused{{"--refuse", "1=EPERM@2x"}, "--refuse 1=EPERM@2x: calls are counted from 1"},
    Refused{{"--refuse", "1x=EPERM"}, "--refuse 1x=EPERM: the codes are 0 to 19, LOW-HIGH or all"},
    Refused{{"--answer", "1=7x"}, "--answer 1=7x: the result is not a 32-bit integer"},
    Refused{{"--signal", "TERM@pause=1x"}, "--signal TERM@pause=1x: pauses are counted from 1"},
    Refused{{"--deadline", "1s"}, "--deadline 1s: expected a number of seconds from 0 to 1000000"},
    Refused{{"--fail-fork", "0"}, "--fail-fork 0: forks are counted from 1"},
    Refused{{"--fail-fork", "-1"}, "--fail-fork -1: forks are counted from 1"},
    Refused{{"--refuse", "5-2=EPERM"}, "--refuse 5-2=EPERM: LOW-HIGH is the wrong way round"},
    Refused{{"--refuse", "1=EPERM@0"}, "--refuse 1=EPERM@0: calls are counted from 1"},
    Refused{{"--refuse", "1=EPERM@-1"}, "--refuse 1=EPERM@-1: calls are counted from 1"},
    Refused{{"--refuse", "134=EPERM"}, "--refuse 134=EPERM: the codes are 0 to 19, LOW-HIGH or all"},
    Refused{{"--refuse", "2-20=EIO"}, "--refuse 2-20=EIO: the codes are 0 to 19, LOW-HIGH or all"},
    // The code just past the last one the played kernel knows.
    Refused{{"--refuse", "20=EIO"}, "--refuse 20=EIO: the codes are 0 to 19, LOW-HIGH or all"},
    Refused{{"--answer", "20=1"}, "--answer 20=1: the codes are 0 to 19, LOW-HIGH or all"},
    Refused{{"--refuse", "-1=EIO"}, "--refuse -1=EIO: the codes are 0 to 19, LOW-HIGH or all"},
    Refused{{"--refuse", "all=0"}, "--refuse all=0: a refusal is an errno from 1 to 4095, or its name"},
    Refused{{"--refuse", "2=-5"}, "--refuse 2=-5: a refusal is an errno from 1 to 4095, or its name"},
    Refused{{"--refuse", "2=EWHAT"}, "--refuse 2=EWHAT: a refusal is an errno from 1 to 4095, or its name"},
    Refused{{"--refuse", "2"}, "--refuse 2: expected CODES=VALUE[@N]"},
    Refused{{"--answer", "1=4294967296"}, "--answer 1=4294967296: the result is not a 32-bit integer"},
    Refused{{"--daemon-returns=x"}, "--daemon-returns x: the result is not a 32-bit integer"},
    Refused{{"--euid", "-1"}, "--euid -1: the id is 0 to 4294967295"},
    Refused{{"--euid", "4294967296"}, "--euid 4294967296: the id is 0 to 4294967295"},
    Refused{{"--cap-sys-admin", "1"}, "--cap-sys-admin 1: expected yes or no"},
    Refused{{"--cap-sys-admin="}, "--cap-sys-admin : expected yes or no"},
    Refused{{"--park-after", "-1"}, "--park-after -1: expected a number of pauses, 0 or more"},
    Refused{{"--signal", "KILL@pause=0"}, "--signal KILL@pause=0: pauses are counted from 1"},
    Refused{{"--signal", "KILL@now"}, "--signal KILL@now: expected SIG@pause=N or SIG@held"},
    Refused{{"--signal", "WHAT@held"}, "--signal WHAT@held: unknown signal"},
    Refused{{"--signal", "65@held"}, "--signal 65@held: unknown signal"},
    Refused{{"--deadline", "-1"}, "--deadline -1: expected a number of seconds from 0 to 1000000"},
    Refused{{"--deadline", "inf"}, "--deadline inf: expected a number of seconds from 0 to 1000000"},
    Refused{{"--summary=x"}, "--summary=x: the option takes no value"},
    Refused{{"--help=x"}, "--help=x: the option takes no value"},
    Refused{{"-x"}, "-x: unknown option"},
    Refused{{"-xh"}, "-x: unknown option"},
    Refused{{"--frob"}, "--frob: unknown or ambiguous option"},
    Refused{{"--re", "x"}, "--re: unknown or ambiguous option"},
    Refused{{"--record", "/nonexistent/dir/rec"}, "cannot write /nonexistent/dir/rec: No such file or directory"}));
// clang-format on

TEST(Tool, NeedsAProgram) {
    // The first element has to name its type: the list's element type is deduced from it, and the
    // two braced elements after it cannot supply one.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"--"}, {"--summary"}}) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        RunResult r = run_tool(args);
        EXPECT_EQ(r.err, "korvane-sim: no program given\n");
        EXPECT_EQ(r.status, 125);
    }
    // Here the option is the last word, so there is no value for it to take. The program is
    // missing as well, but the complaint expected is the one about the value.
    RunResult r = run_tool({"--tunable"});
    EXPECT_EQ(r.err, "korvane-sim: --tunable: the option needs a value\n");
    EXPECT_EQ(r.status, 125);
}

// As shells do: 126 for a program that is there but cannot be run, 127 for one not found.
TEST(Tool, ProgramThatCannotRun) {
    TempFile plain("ksim-not-executable");
    ASSERT_EQ(chmod(plain.path.c_str(), 0644), 0);
    const struct {
        std::string program;
        std::string reason;
        int status;
    } cases[] = {
        {plain.path, "Permission denied", 126},
        {"/", "Permission denied", 126},
        {"/nonexistent/program", "No such file or directory", 127},
        {"korvane-no-such-program", "No such file or directory", 127},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        RunResult r = run_tool({"--", c.program});
        EXPECT_EQ(r.err, "korvane-sim: cannot run " + c.program + ": " + c.reason + "\n");
        EXPECT_EQ(r.status, c.status);
    }
}

// clang-format off
const std::string help =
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

TEST(Tool, Help) {
    // "--he" is accepted because it is the beginning of a single option. "--re" is refused in the
    // table above, since it could be --refuse, --real-pauses or --record.
    for (const char *option : {"--help", "-h", "--he"}) {
        SCOPED_TRACE(option);
        // A program is given as well, to show that help takes precedence: the output has to be the
        // help text alone, without the probe's flush line.
        RunResult r = run_tool({option, "--", probe, "flush"});
        // The text is compared byte for byte, so any change to the tool's help has to be made in
        // the constant above too.
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// A help that cannot be written is a failure of the tool, not a help given.
TEST(Tool, HelpIntoAFullOutput) {
    // Opening /dev/full succeeds but each write to it fails with ENOSPC. Buffered output may not
    // meet that error until it is flushed, so the tool has to check the flush and not just the
    // printing. run_program is called directly to redirect standard output, which is why argv[0]
    // is spelled out here.
    RunResult r = run_program(tool, {tool, "--help"}, {.stdout_path = "/dev/full"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 125);
}

// Everything after the program's name is the program's, options of the tool's own included,
// with or without "--" before the name.
TEST(Tool, OptionsAfterTheProgramAreItsOwn) {
    for (bool dashes : {false, true}) {
        SCOPED_TRACE(dashes ? "after --" : "without --");
        // One option of the tool's own stands before the program, so the tool has to parse up to
        // the program's name and stop there.
        std::vector<std::string> args{"--euid", "0"};
        if (dashes) {
            args.push_back("--");
        }
        // Each print action echoes the next word. Had the tool taken "-h", its help would appear;
        // had it taken "--deadline", the following "print" would have been its value; a dropped
        // "--" would be missing from the output. The last action makes the probe exit with 4,
        // which must come back as the tool's status.
        args.insert(args.end(), {probe, "print", "--summary", "print", "-h", "print", "--deadline",
                                 "print", "--", "exit", "4"});
        RunResult r = run_tool(args);
        EXPECT_EQ(r.out, "--summary\n-h\n--deadline\n--\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 4);
    }
}

// What --help promises: a descriptor above 2 that korvane-sim was given is closed for the program.
TEST(Tool, DescriptorsAboveTwoNotPassedOn) {
    int fd = open("/dev/null", O_RDONLY); // inherited by korvane-sim: no O_CLOEXEC
    // The descriptor must still be open here, or the tool would have nothing to inherit. The probe
    // closes that number and then 2: the first must give -9, that is -EBADF, while 2 must give 0,
    // which shows that the low descriptors did get through.
    RunResult r = run_tool({"--", probe, "close", std::to_string(fd), "close", "2"});
    close(fd);
    // open returns the lowest free number. If 0, 1 or 2 was free in the test process, fd would be
    // one of those that are passed on and the test would prove nothing; a failed open is caught
    // here as well.
    ASSERT_GE(fd, 3);
    EXPECT_EQ(r.out, "close " + std::to_string(fd) + ": -9\nclose 2: 0\n");
    EXPECT_EQ(r.status, 0);
}

// The options reach the played kernel: the rights, the values, the scripted answers.
TEST(Tool, OptionsPlayTheKernel) {
    // Results below 0 are negated errno values: -1 is EPERM, -5 EIO, -11 EAGAIN, -38 ENOSYS. A
    // failed read prints -12345 where the value would stand. A rule's @N counts the calls that
    // match its codes, even those that another rule answers: with "all=ENOSYS@2" and "1=7", the
    // first flush is call 1 for "all" and gets 7, the second is call 2 and gets -38, and so does
    // the read after it. "1=EPERM@2" likewise lets the first flush through and refuses the second.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> actions;
        std::string out;
    } cases[] = {
        {{"--euid", "0"}, {"read", "0", "flush"}, "read 0: 0 25\nflush: 0\n"},
        {{"--euid", "1000"},
         {"euid", "read", "0", "flush"},
         "euid: 1000\nread 0: -1 -12345\nflush: -1\n"},
        {{"--euid", "65534", "--any-caller"}, {"euid", "read", "0"}, "euid: 65534\nread 0: 0 25\n"},
        // The kernel's ids go up to 4294967294; the probe prints its 32-bit uid_t as a long.
        {{"--euid", "4294967294"}, {"euid", "read", "0"}, "euid: -2\nread 0: -1 -12345\n"},
        {{"--euid", "0", "--cap-sys-admin", "no"},
         {"euid", "read", "0", "flush"},
         "euid: 0\nread 0: -1 -12345\nflush: -1\n"},
        {{"--cap-sys-admin=yes", "--euid", "1000"},
         {"euid", "read", "0", "flush"},
         "euid: 1000\nread 0: 0 25\nflush: 0\n"},
        {{"--euid=0", "--tunable", "0=-2147483648", "--tunable=8=2147483647"},
         {"read", "0", "read", "8"},
         "read 0: 0 -2147483648\nread 8: 0 2147483647\n"},
        {{"--euid", "0", "--refuse", "2-4=EIO", "--refuse", "1=EPERM@2"},
         {"read", "0", "read", "1", "read", "2", "flush", "flush"},
         "read 0: -5 -12345\nread 1: -5 -12345\nread 2: 0 64\nflush: 0\nflush: -1\n"},
        {{"--euid", "0", "--refuse", "all=ENOSYS@2", "--answer", "1=7"},
         {"flush", "flush", "read", "0"},
         "flush: 7\nflush: -38\nread 0: -38 -12345\n"},
        {{"--euid", "0", "--daemon-returns"}, {"daemon"}, "daemon: 0\n"},
        {{"--euid", "0", "--daemon-returns=-2147483648"}, {"daemon"}, "daemon: -2147483648\n"},
        {{"--euid", "0", "--fail-fork", "2"}, {"fork", "fork"}, "fork: ok\nfork: -11\n"},
        {{"--euid", "0", "--interrupt-pauses"}, {"nanosleep", "2", "5"}, "nanosleep 2 5: -4 2 5\n"},
        {{"--euid", "0", "--signal", "SIGUSR1@pause=1", "--signal", "USR2@pause=2:probe"},
         {"catch", "10", "catch", "12", "sleep", "1", "sleep", "1"},
         "caught 10\nsleep 1: 1\ncaught 12\nsleep 1: 1\n"},
    };
    for (const auto &c : cases) {
        // Tells the rows apart in a failure message by the first word and, if there is one, the
        // third: "--euid 0 --fail-fork 2" is traced as "--euid --fail-fork". A row must have at
        // least one argument, since args[0] is read unchecked.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        std::vector<std::string> args = c.args;
        args.push_back("--");
        args.push_back(probe);
        args.insert(args.end(), c.actions.begin(), c.actions.end());
        RunResult r = run_tool(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // The probe reports failed calls in its output and not in its status, so 0 is expected
        // even in the rows where calls are refused.
        EXPECT_EQ(r.status, 0);
    }
}

// Every option as the help lists it: its letter, if it has one, takes a value exactly when its
// long form does, and does the same as the last word of the command line; a value that it takes
// may not be empty, nor one that it does not take be given.
TEST(Tool, EveryOptionOfTheHelpTakesItsValueAsListed) {
    RunResult shown = run_tool({"--help"});
    ASSERT_EQ(shown.status, 0);
    std::regex row(R"(^  (?:-(.), )?--([a-z-]+)(\[=[^\] ]+\]| [^ ]+)?  )");
    struct Listed {
        std::string letter, name;
        enum { none, required, optional } value;
    };
    std::vector<Listed> listed;
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row) &&
            (listed.empty() || listed.back().name != m[2].str())) {
            std::string form = m[3].str();
            listed.push_back({m[1].str(), m[2].str(),
                              form.empty()     ? Listed::none
                              : form[0] == '[' ? Listed::optional
                                               : Listed::required});
        }
    }
    ASSERT_GE(listed.size(), 10u) << shown.out;
    const std::vector<std::string> program = {"--", probe, "flush"};
    // With no reason given: one line about the option, whatever it says of the value.
    auto refused = [&](const std::vector<std::string> &args, const std::string &reason,
                       const std::string &option = "") {
        RunResult r = run_tool(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 125);
        if (reason.empty()) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("korvane-sim: " + option + " ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, "korvane-sim: " + reason + "\n");
        }
    };
    for (const Listed &o : listed) {
        SCOPED_TRACE("--" + o.name);
        std::string opt = "--" + o.name;
        if (o.value == Listed::none) {
            refused({opt + "=x"}, opt + "=x: the option takes no value");
        } else {
            std::vector<std::string> empty = {opt + "="};
            empty.insert(empty.end(), program.begin(), program.end());
            refused(empty, "", opt);
        }
        if (o.value == Listed::required) {
            refused({opt}, opt + ": the option needs a value");
        }
        if (!o.letter.empty()) {
            RunResult by_name = run_tool({opt}), by_letter = run_tool({"-" + o.letter});
            EXPECT_EQ(by_letter.out, by_name.out);
            std::string err = by_name.err;
            if (size_t at = err.find(opt); at != std::string::npos) {
                err.replace(at, opt.size(), "-" + o.letter);
            }
            EXPECT_EQ(by_letter.err, err);
            EXPECT_EQ(by_letter.status, by_name.status);
        }
    }
}

// A result written into a 64-bit process keeps its sign: the fork made to fail fails with
// EAGAIN there too, and is not taken for a process id.
TEST(Tool, FailedForkOfA64BitProgram) {
    const std::string probe64 = KSIM_PROBE64;
    if (probe64.empty()) {
        GTEST_SKIP() << "no 64-bit probe on a 32-bit host";
    }
    RunResult r = run_tool({"--fail-fork", "1", "--", probe64, "fork", "fork"});
    EXPECT_EQ(r.out, "fork: -11\nfork: ok\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace
