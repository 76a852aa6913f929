// The generated checks' host side: the guest's static i386 build makes the same lines as the
// host's, every raw script reaches every code and every edge of the data word, and the lines
// made from a simulator's Report count only the processes still there at its end; the replays
// run side by side, each contained.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "trace/proc.h"
#include "vm/common/generate.h"
#include "vm/common/line.h"
#include "vm/compare/replay.h"

namespace {

// The guest makes its lines with the i386 build, the host replays them with its own: the two
// listings must be the same, byte for byte.
TEST(GeneratedLines, SameOnTheGuestsBuildAndTheHosts) {
#ifndef KORVANE_VM_RAW
    GTEST_SKIP() << "no i386 build of the guest's programs";
#else
    for (const char *seed : {"0", "1", "4166079677", "18446744073709551615"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        RunResult guest =
            run_program(KORVANE_VM_RAW, {"korvane-vm-raw", "--lines", seed, "0", "3000"});
        RunResult host =
            run_program(KORVANE_VM_COMPARE, {"korvane-vm-compare", "lines", seed, "0", "3000"});
        EXPECT_EQ(guest.status, 0);
        EXPECT_EQ(host.status, 0);
        EXPECT_EQ(std::count(host.out.begin(), host.out.end(), '\n'), 3000);
        ASSERT_EQ(guest.out, host.out);
        // A line is the same when it is made alone.
        RunResult alone =
            run_program(KORVANE_VM_COMPARE, {"korvane-vm-compare", "lines", seed, "1234", "1"});
        EXPECT_EQ(alone.out, split_lines(host.out).at(1234) + "\n");
    }
#endif
}

// A report that ran another seed or count, or stopped short, is no pass: the first checks say
// which, and the status is 1.
TEST(GeneratedLines, AnotherSeedOrAShortReportFails) {
#ifndef KORVANE_VM_RAW
    GTEST_SKIP() << "no i386 build of the guest's programs";
#else
    struct {
        const char *name;
        std::string report;
        std::string first; // the first TAP lines
    } cases[] = {
        {"another_seed", "@vm == generated\n@vm seed 2 lines 3\n@vm == done\n",
         "not ok 1 - generated: the guest ran seed 1 lines 3\n"
         "# kernel:    seed 2 lines 3\n"
         "# simulator: seed 1 lines 3\n"
         "ok 2 - generated: the guest's report is whole\n"},
        {"cut_short", "@vm == generated\n@vm seed 1 lines 3\n",
         "ok 1 - generated: the guest ran seed 1 lines 3\n"
         "not ok 2 - generated: the guest's report is whole\n"},
        {"nothing_reported", "",
         "not ok 1 - generated: the guest ran seed 1 lines 3\n# not reported\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A name of this run's own: another suite on the machine writes its own.
        std::string report = testing::TempDir() + "korvane-generated-report.XXXXXX";
        int fd = mkstemp(report.data());
        ASSERT_GE(fd, 0);
        FILE *f = fdopen(fd, "w");
        ASSERT_NE(f, nullptr);
        fputs(c.report.c_str(), f);
        fclose(f);
        RunResult r =
            run_program(KORVANE_VM_COMPARE, {"korvane-vm-compare", "generated", KORVANE_BIN,
                                             KORVANE_VM_RAW, "1", "3", report});
        remove(report.c_str());
        EXPECT_EQ(r.out.substr(0, c.first.size()), c.first);
        EXPECT_NE(r.out.find("\nnot ok "), std::string::npos) << "the lines were not reported";
        // The replays behind the verdict ran to their ends, none to its deadline.
        EXPECT_EQ(r.out.find("deadline"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1);
    }
#endif
}

// Every caller's lines come from every caller, and the seed changes them.
TEST(GeneratedLines, EveryCallerAndEverySeedItsOwn) {
    std::set<caller> callers;
    size_t same = 0;
    for (long k = 0; k < 200; k++) {
        generated_line a = generate_line(7, k);
        callers.insert(a.who);
        same += listed(a) == listed(generate_line(8, k));
    }
    EXPECT_EQ(callers.size(), std::size(every_caller));
    EXPECT_LT(same, 20u);
}

// Each raw script makes every code 0..19, codes outside them, and each read meets every kind
// of data word; it holds daemons and ends each.
TEST(RawScripts, ReachEveryCodeAndEdge) {
    for (caller who : every_caller) {
        SCOPED_TRACE(caller_name(who));
        std::set<int32_t> codes;
        std::set<data_kind> read_kinds;
        size_t daemons = 0;
        for (const raw_step &s : generate_raw(99, who)) {
            if (s.daemon) {
                daemons++;
                ASSERT_FALSE(s.held.acts.empty());
                daemon_act last = s.held.acts.back();
                bool ends = last == daemon_act::term || last == daemon_act::intr ||
                            last == daemon_act::kill;
                EXPECT_TRUE(ends) << describe(s);
                continue;
            }
            codes.insert(s.call.code);
            if (s.call.code >= 2 && s.call.code <= 18 && s.call.code % 2 == 0) {
                read_kinds.insert(s.call.kind);
            }
        }
        for (int32_t code = -1; code <= 20; code++) {
            EXPECT_EQ(codes.count(code), 1u) << "code " << code;
        }
        EXPECT_EQ(codes.count(INT32_MIN) + codes.count(INT32_MAX), 2u);
        EXPECT_EQ(read_kinds.size(), 9u) << "a data kind no read meets";
        EXPECT_GE(daemons, 10u);
    }
}

// The lines of a replayed command line, from the simulator's Report: the processes left are
// those still there at the end, not those a signal ended during the run; the flushes are not
// counted where any are left, unless asked.
TEST(Replay, LinesOfAReport) {
    auto process = [](ksim::Fate fate, int status) {
        ksim::Process p;
        p.pid = 9;
        p.fate = fate;
        p.status = status;
        return p;
    };
    using ksim::Fate;
    const std::string head = "stdout \"out\"|stderr \"\"|";
    const std::string tunables = "tunables 25 500 64 256 15 3000 500 1884 2|";
    const struct {
        const char *name;
        std::vector<ksim::Process> processes;
        std::string failure;
        bool flushes_if_left;
        std::string lines;
    } cases[] = {
        {"alone",
         {process(Fate::exited, 0)},
         "",
         false,
         head + "status exit 0|" + tunables + "flushes +3|left none"},
        {"children_killed_during_the_run_are_not_left",
         {process(Fate::exited, 1), process(Fate::killed, 9), process(Fate::killed, 15)},
         "",
         false,
         head + "status exit 1|" + tunables + "flushes +3|left none"},
        {"held_parked_and_running_are_left",
         {process(Fate::exited, 0), process(Fate::held, 9), process(Fate::parked, 9),
          process(Fate::killed_at_end, 9), process(Fate::running, 0)},
         "",
         false,
         head + "status exit 0|" + tunables +
             "flushes (not counted: processes are left)|left 4 processes"},
        {"one_left_flushes_counted_when_asked",
         {process(Fate::exited, 0), process(Fate::held, 9)},
         "",
         true,
         head + "status exit 0|" + tunables + "flushes +3|left 1 process"},
        {"program_killed",
         {process(Fate::killed, 11)},
         "",
         false,
         head + "status signal 11|" + tunables + "flushes +3|left none"},
        {"program_left_at_the_end",
         {process(Fate::parked, 9)},
         "",
         true,
         head + "status still running|" + tunables + "flushes +3|left 1 process"},
        {"could_not_run",
         {},
         "korvane-sim: fork: Resource temporarily unavailable",
         false,
         head + "status (the simulator could not run it: korvane-sim: fork: Resource "
                "temporarily unavailable)"},
        {"nothing_recorded",
         {},
         "",
         false,
         head + "status (the simulator could not run it: it recorded no process)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        replayed run;
        run.out = "out";
        run.failure = c.failure;
        run.report.processes = c.processes;
        run.report.tunables = {25, 500, 64, 256, 15, 3000, 500, 1884, 2};
        run.report.flushes = 3;
        std::string lines;
        for (const std::string &l : command_lines_of(run, c.flushes_if_left)) {
            lines += (lines.empty() ? "" : "|") + l;
        }
        EXPECT_EQ(lines, c.lines);
    }
    // A run its deadline ended proves nothing, whatever its processes did: its status says so
    // and names those it still waited for.
    replayed late;
    ksim::Process left = process(Fate::killed_at_end, 9);
    left.titles = {"update (korvane)"};
    late.report.processes = {process(Fate::exited, 0), left, process(Fate::held, 9)};
    late.report.deadline_passed = true;
    EXPECT_EQ(status_line(late), "status (the simulator's run reached its deadline waiting for the "
                                 "end of process 9 \"update (korvane)\" killed_at_end, process 9 "
                                 "(untitled) held)");
    late.report.processes = {process(Fate::exited, 0)};
    EXPECT_EQ(status_line(late), "status (the simulator's run reached its deadline waiting for the "
                                 "end of no process it knew)");
}

// Many runs at once, each in its worker: every replay's lines come back in the order of the
// runs; a worker that ends without sending them, or that outlasts its run, is a line that says
// so; and nothing any run started, or left behind, is still there afterwards.
TEST(Replay, AllRunsInWorkers) {
    auto said = [](const replayed &r) {
        return std::vector<std::string>{"out " + quote(r.out), "err " + quote(r.err),
                                        status_line(r)};
    };
    auto shell = [](const std::string &script, int deadline_ms = 10000) {
        ksim::Config config;
        config.argv = {"/bin/sh", "-c", script};
        config.deadline = std::chrono::milliseconds(deadline_ms);
        return config;
    };
    std::vector<replay> runs;
    runs.reserve(6);
    for (int i = 0; i < 6; i++) {
        runs.push_back(
            {shell("echo " + std::to_string(i) + "; echo e >&2; exit " + std::to_string(i)), said});
    }
    // Leaves a process that outlives the shell, and its own child: the simulator's, then
    // the comparison's, to end. Their pauses are real: on an i386 host the simulator would
    // answer the sleeps' own calls at once.
    ksim::Config leaves = shell("(sleep 100 & sleep 100) & echo left", 300);
    leaves.instant_pauses = false;
    runs.push_back({leaves, said});
    runs.push_back({shell("true"), [](const replayed &) -> std::vector<std::string> { abort(); }});
    runs.push_back({shell("true", 10), [](const replayed &) -> std::vector<std::string> {
                        for (;;) {
                            pause();
                        }
                    }});
    runs.push_back({shell("exec /nonexistent/program"), said});
    std::vector<std::vector<std::string>> lines = replay_all(runs, 3, std::chrono::seconds(1));
    ASSERT_EQ(lines.size(), runs.size());
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(lines[(size_t)i],
                  (std::vector<std::string>{"out \"" + std::to_string(i) + "\\n\"", "err \"e\\n\"",
                                            "status exit " + std::to_string(i)}));
    }
    // Its deadline reached, waiting for what it left.
    ASSERT_EQ(lines[6].size(), 3u);
    EXPECT_EQ(lines[6][0], "out \"left\\n\"");
    EXPECT_EQ(lines[6][2].rfind("status (the simulator's run reached its deadline waiting for the "
                                "end of process ",
                                0),
              0u)
        << lines[6][2];
    ASSERT_EQ(lines[7].size(), 1u);
    EXPECT_EQ(lines[7][0].rfind("(no replay: its worker ended with signal 6 without sending its "
                                "lines after ",
                                0),
              0u)
        << lines[7][0];
    ASSERT_EQ(lines[8].size(), 1u);
    EXPECT_EQ(lines[8][0].rfind("(no replay: its worker was killed past its run's deadline "
                                "after ",
                                0),
              0u)
        << lines[8][0];
    EXPECT_EQ(lines[9][2], "status exit 127");
    EXPECT_EQ(ktrace::children(getpid()), std::vector<pid_t>{});
}

} // namespace
