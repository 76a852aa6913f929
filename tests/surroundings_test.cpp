// What around the shipped binary must not change what it does: the
// environment, where the words that are not options stand, and whether its
// two streams go to one file.
#include <errno.h>
#include <gtest/gtest.h>
#include <libgen.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/simrun.h"
#include "tests/support/texts.h"

namespace {

using ksim::Kind;

// Sets an environment variable for the life of a scope.
struct ScopedEnv {
    std::string name;
    std::string old;
    bool had;
    ScopedEnv(const char *n, const std::string &value) : name(n) {
        const char *v = getenv(n);
        had = v != nullptr;
        old = had ? v : "";
        setenv(n, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

// What a process did, as the record describes it, less what differs between
// two runs of the same thing: process ids and the value holder's address.
std::string conduct(const ksim::Process &p) {
    std::string s;
    for (ksim::Event e : p.events) {
        if ((e.kind == Kind::fork || e.kind == Kind::setsid) && e.result && *e.result > 0) {
            e.result = 1;
        }
        if (e.kind == Kind::korvane && e.code % 2 == 0) {
            e.data = 0;
        }
        s += ksim::describe(e) + " [" + e.title() + "]\n";
    }
    return s + "fate " + ksim::fate_name(p.fate) + " " + std::to_string(p.status) + "\n";
}

std::string conduct(const ksim::Report &r) {
    std::string s;
    for (const ksim::Process &p : r.processes) {
        s += conduct(p) + "--\n";
    }
    return s;
}

// glibc's parser reads POSIXLY_CORRECT to decide whether the first word that
// is not an option ends the options. The program must not care.
TEST(Environment, PosixlyCorrectChangesNothing) {
    const std::vector<std::vector<std::string>> lines = {
        {"foo", "-d"},
        {"-d", "foo", "-3", "60", "-d"},
        {"foo", "bar", "-0", "7", "-d"},
        {"foo", "-9"},
        {"foo", "-h"},
        {"foo", "-s"},
        {"-d3", "5", "x", "-", "-d"},
        {"-d", "--", "-3", "1"},
        {"foo", "-f", "1"}, // as root: the daemons, whose titles spread over "foo"
        {"word", "-s", "4", "-f", "2", "more"},
        {},
    };
    for (uint32_t euid : {superuser, ordinary_user}) {
        for (const std::vector<std::string> &args : lines) {
            std::string shown = "euid " + std::to_string(euid) + ":";
            for (const std::string &a : args) {
                shown += " " + a;
            }
            SCOPED_TRACE(shown);
            ksim::Config config = korvane_config(args, euid);
            config.rules = {ksim::refuse(1, EIO, 3)};
            SimRun plain = run_sim(config);
            SimRun posix = [&] {
                ScopedEnv env("POSIXLY_CORRECT", "1");
                return run_sim(config);
            }();
            EXPECT_EQ(posix.out, plain.out);
            EXPECT_EQ(posix.err, plain.err);
            EXPECT_EQ(posix.report.status, plain.report.status);
            EXPECT_EQ(posix.report.tunables, plain.report.tunables);
            EXPECT_EQ(conduct(posix.report), conduct(plain.report));
        }
    }
}

// The titles are written over the strings where the process received them;
// words before the options must not shorten the area they measure.
TEST(Titles, WholeWhateverTheOrderOfTheWords) {
    std::string dir = korvane_bin;
    dir = dirname(dir.data());
    ScopedEnv path("PATH", dir + ":" + getenv("PATH"));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"foo", "-f", "1"}, {"-f", "1", "foo"}, {"a", "b", "-s", "2", "c", "-f", "1"}}) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        ksim::Config config = korvane_config(args);
        config.argv[0] = "korvane"; // shorter than every title, and found in PATH
        config.rules = {ksim::refuse(1, EIO)};
        SimRun r = run_sim(config);
        ASSERT_EQ(r.report.processes.size(), 3u);
        EXPECT_EQ(r.report.processes[1].titles.front(), "korvane (daemon)");
        EXPECT_EQ(r.report.processes[2].titles,
                  (std::vector<std::string>{"update (korvane)", "update (sync)"}));
    }
}

// Both streams into one file: each diagnostic stands after the output it
// follows, as it happened.
TEST(Streams, InOrderInOneFile) {
    // clang-format off
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<ksim::Rule> rules;
        std::string merged;
    } cases[] = {
        {"read_refused_midway", {"-d"}, {ksim::refuse_range(8, 18, EPERM)},
         version_line + listing_line(0, 25) + listing_line(1, 500) + listing_line(2, 64) +
         listing_line(3, 64) + "tessimar:(3) korvane(00000008,&d)=-1 1\n"},
        {"listed_twice_refused_each_time", {"-d", "-d"}, {ksim::refuse_range(4, 18, EIO)},
         version_line + listing_line(0, 25) + listing_line(1, 25) +
         "tessimar:(1) korvane(00000004,&d)=-1 5\n" +
         version_line + listing_line(0, 25) + listing_line(1, 25) +
         "tessimar:(1) korvane(00000004,&d)=-1 5\n"},
        {"write_refused_after_listing", {"-d", "-3", "60"}, {ksim::refuse(9, EPERM), ksim::refuse_range(4, 18, EPERM)},
         version_line + listing_line(0, 25) + listing_line(1, 25) +
         "tessimar:(1) korvane(00000004,&d)=-1 1\n"
         "tessimar: korvane(9,60)=-1 1\n"},
        {"parser_after_listing", {"-d", "-9"}, {ksim::refuse_range(4, 18, EPERM)},
         version_line + listing_line(0, 25) + listing_line(1, 25) +
         "tessimar:(1) korvane(00000004,&d)=-1 1\n"
         + korvane_bin + ": invalid option -- '9'\n" + usage_for(korvane_bin)},
        {"usage_after_full_listing", {"-d", "-h"}, {}, default_listing + usage_for(korvane_bin)},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ksim::Config config = korvane_config(c.args);
        // The shell sends both streams of the program to the one output.
        config.argv.insert(config.argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
        config.rules = c.rules;
        SimRun r = run_sim(config);
        EXPECT_EQ(r.out, c.merged);
        EXPECT_EQ(r.err, "");
    }
}

// The same on this machine's kernel, which has no call 134.
TEST(Streams, InOrderInOneFileOnThisKernel) {
    RunResult r = run_program("/bin/sh", {"sh", "-c", "exec \"$0\" -d 2>&1", korvane_bin});
    EXPECT_EQ(r.out,
              version_line + listing_line(0, 0) + "tessimar:(0) korvane(00000002,&d)=-1 38\n");
    EXPECT_EQ(r.status, 0);
}

} // namespace
