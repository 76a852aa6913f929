// The report's forms, from a report made by hand: every kind of event on one line, the JSON
// lines, the summary and the timeline, byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/report.h"

namespace {

using ksim::Event;
using ksim::Fate;
using ksim::Kind;
using ksim::Process;
using ksim::Report;
using namespace std::string_literals;

// Builds one event for sample(), with usec set to ten times seq, so seq 12 appears as 120 in the
// JSON. Leaving result out stands for a call that has not returned or a record with none to give:
// the forms then print no result at all. Fields set nowhere keep Event's defaults, and the
// expected texts rely on them, as in "korvane 0 0 held".
Event event(Kind kind, long seq, const char *call, std::optional<int64_t> result = {}) {
    Event e;
    e.kind = kind;
    e.seq = seq;
    e.usec = seq * 10;
    e.call = call;
    e.result = result;
    return e;
}

// A run of three processes with an event of every kind, their sequence numbers interleaved.
Report sample() {
    // Each process is filled in completely before the next emplace_back, since growing the
    // container may move its elements and leave an earlier reference dangling.
    Report r;
    r.status = 0;
    // The totals are set by hand and not worked out from the events: the summary says 2 forks for
    // the run although only one fork event is recorded.
    r.tunables = {25, 500, 64, 256, 15, 3000, 500, 1884, 2};
    r.flushes = 1;
    r.forks = 2;

    Process &entry = r.processes.emplace_back();
    entry.pid = 10;
    entry.ppid = 1;
    // The exit status is left at its default, which the expected texts show as "exited 0".
    entry.fate = Fate::exited;
    entry.titles = {"probe x"};
    Event exec = event(Kind::exec, 1, "execve");
    exec.text = "/bin/probe";
    // The s suffix keeps the NUL bytes inside the literal; built from a plain C string, the title
    // would end after "probe".
    exec.raw_title = "probe\0x\0"s;
    entry.events.push_back(exec);
    // Descriptors 0, 1 and 2 take seq 2, 3 and 4, and the last close fails with -9 (EBADF). The
    // timeline folds the three into "close 0 ... 2" whatever their results, while the JSON and
    // describe() keep one entry for each.
    for (int fd = 0; fd < 3; fd++) {
        Event close = event(Kind::close, 2 + fd, "close", fd < 2 ? 0 : -9);
        close.fd = fd;
        entry.events.push_back(close);
    }
    Event chdir = event(Kind::chdir, 5, "chdir", 0);
    chdir.text = "/";
    entry.events.push_back(chdir);
    Event sigaction = event(Kind::sigaction, 6, "rt_sigaction", 0);
    sigaction.signo = 15;
    sigaction.handler = "SIG_IGN";
    entry.events.push_back(sigaction);
    // The call name differs from the kind on purpose: the JSON keeps "geteuid32", and the one-line
    // form prints "geteuid".
    Event geteuid = event(Kind::geteuid, 7, "geteuid32", 0);
    geteuid.injected = true;
    entry.events.push_back(geteuid);
    // The result is the pid of the daemon below. This process goes on at seq 12, leaving 9 to 11
    // to the daemon, so the JSON has to merge events across processes to come out in order.
    entry.events.push_back(event(Kind::fork, 8, "clone", 11));
    // Six bytes with the quotes and the newline counted, which is why the result is 6; they also
    // exercise the escaping.
    Event write = event(Kind::write, 12, "write", 6);
    write.fd = 1;
    write.text = "a \"q\"\n";
    entry.events.push_back(write);
    Event exit = event(Kind::exit, 13, "exit_group");
    // The same raw title as at the exec, so the timeline does not print it a second time.
    exit.raw_title = "probe\0x\0"s;
    entry.events.push_back(exit);

    Process &daemon = r.processes.emplace_back();
    daemon.pid = 11;
    daemon.ppid = 10;
    daemon.fate = Fate::held;
    // The JSON gives this status even for a held process; the summary and the timeline say only
    // "held".
    daemon.status = 9;
    // The first title is shared with the parent, which the Queries test needs, and the last one is
    // what the summary shows.
    daemon.titles = {"probe x", "korvane (daemon)"};
    daemon.events.push_back(event(Kind::setsid, 9, "setsid", 11));
    Event hold = event(Kind::korvane, 10, "korvane");
    // Held with no result: the line ends in "held", and the JSON has no "result" key.
    hold.held = true;
    hold.raw_title = "korvane (daemon)\0\0"s;
    daemon.events.push_back(hold);
    // An empty call name leaves the "call" key out of the JSON. The summary's signal count passes
    // over this kind too: it says 1 signal for this process, for the event at seq 14.
    Event sent = event(Kind::signal_sent, 11, "");
    sent.signo = 15;
    sent.text = "held";
    daemon.events.push_back(sent);
    Event signal = event(Kind::signal, 14, "");
    signal.signo = 15;
    signal.handler = "ignored";
    signal.text = "held";
    daemon.events.push_back(signal);

    Process &update = r.processes.emplace_back();
    update.pid = 12;
    update.ppid = 10;
    update.fate = Fate::parked;
    update.status = 9;
    update.titles = {"update (korvane)", "update (sync)"};
    Event pause = event(Kind::pause, 15, "clock_nanosleep", 0);
    pause.sec = 5;
    pause.raw_title = "update (korvane)\0"s;
    update.events.push_back(pause);
    Event flush = event(Kind::korvane, 16, "korvane", -5);
    // Code 1 refused by a scripted answer: -5 is EIO, and injected adds "(injected)" to the line.
    flush.code = 1;
    flush.injected = true;
    flush.raw_title = "update (korvane)\0"s;
    update.events.push_back(flush);
    update.events.push_back(event(Kind::sync, 17, "sync", 0));
    // A pause that never returned, as a parked process leaves it. Its title differs from the one
    // before, so the timeline prints a title again.
    Event parked = event(Kind::pause, 18, "nanosleep");
    parked.sec = 30;
    parked.nsec = 7;
    parked.absolute = true;
    parked.raw_title = "update (sync)\0"s;
    update.events.push_back(parked);
    return r;
}

// Goes process by process, not by seq, so the write and exit at 12 and 13 come before the daemon's
// setsid at 9.
std::vector<std::string> described(const Report &r) {
    std::vector<std::string> out;
    for (const Process &p : r.processes) {
        for (const Event &e : p.events) {
            out.push_back(ksim::describe(e));
        }
    }
    return out;
}

TEST(Report, EveryKindOnOneLine) {
    EXPECT_EQ(described(sample()), (std::vector<std::string>{
                                       "exec /bin/probe",
                                       "close 0 = 0",
                                       "close 1 = 0",
                                       "close 2 = -9",
                                       "chdir / = 0",
                                       "sigaction SIGTERM SIG_IGN = 0",
                                       "geteuid = 0 (injected)",
                                       "fork clone = 11",
                                       R"(write 1 "a \"q\"\n" = 6)",
                                       "exit exit_group 0",
                                       "setsid = 11",
                                       "korvane 0 0 held",
                                       "signal_sent SIGTERM held",
                                       "signal SIGTERM ignored held",
                                       "pause clock_nanosleep 5 0 = 0",
                                       "korvane 1 0 = -5 (injected)",
                                       "sync = 0",
                                       "pause nanosleep 30 7 absolute",
                                   }));
}

TEST(Report, LongTextsCut) {
    Report r = sample();
    // Index 8 is the write: exec, three closes, chdir, sigaction, geteuid and fork come before it.
    // An event added earlier in sample() shifts it.
    const Event &write = r.processes[0].events[8];
    // The limit counts bytes of the text before escaping: 3 keeps the a, the space and the first
    // quote, and the dots go outside the closing quote.
    EXPECT_EQ(ksim::describe(write, 3), R"(write 1 "a \""... = 6)");
    // A limit equal to the text's length of 6 cuts nothing and adds no dots.
    EXPECT_EQ(ksim::describe(write, 6), R"(write 1 "a \"q\"\n" = 6)");
}

// clang-format off
const std::string sample_json =
R"--({"event":"exec","seq":1,"usec":10,"pid":10,"ppid":1,"call":"execve","text":"/bin/probe","title":"probe x","raw_title":"probe\u0000x\u0000"}
{"event":"close","seq":2,"usec":20,"pid":10,"ppid":1,"call":"close","fd":0,"result":0}
{"event":"close","seq":3,"usec":30,"pid":10,"ppid":1,"call":"close","fd":1,"result":0}
{"event":"close","seq":4,"usec":40,"pid":10,"ppid":1,"call":"close","fd":2,"result":-9}
{"event":"chdir","seq":5,"usec":50,"pid":10,"ppid":1,"call":"chdir","text":"/","result":0}
{"event":"sigaction","seq":6,"usec":60,"pid":10,"ppid":1,"call":"rt_sigaction","signal":15,"handler":"SIG_IGN","result":0}
{"event":"geteuid","seq":7,"usec":70,"pid":10,"ppid":1,"call":"geteuid32","result":0,"injected":true}
{"event":"fork","seq":8,"usec":80,"pid":10,"ppid":1,"call":"clone","result":11}
{"event":"setsid","seq":9,"usec":90,"pid":11,"ppid":10,"call":"setsid","result":11}
{"event":"korvane","seq":10,"usec":100,"pid":11,"ppid":10,"call":"korvane","code":0,"data":0,"held":true,"title":"korvane (daemon)","raw_title":"korvane (daemon)\u0000\u0000"}
{"event":"signal_sent","seq":11,"usec":110,"pid":11,"ppid":10,"signal":15,"text":"held"}
{"event":"write","seq":12,"usec":120,"pid":10,"ppid":1,"call":"write","fd":1,"text":"a \"q\"\u000a","result":6}
{"event":"exit","seq":13,"usec":130,"pid":10,"ppid":1,"call":"exit_group","status":0,"title":"probe x","raw_title":"probe\u0000x\u0000"}
{"event":"signal","seq":14,"usec":140,"pid":11,"ppid":10,"signal":15,"handler":"ignored","text":"held"}
{"event":"pause","seq":15,"usec":150,"pid":12,"ppid":10,"call":"clock_nanosleep","sec":5,"nsec":0,"absolute":false,"result":0,"title":"update (korvane)","raw_title":"update (korvane)\u0000"}
{"event":"korvane","seq":16,"usec":160,"pid":12,"ppid":10,"call":"korvane","code":1,"data":0,"held":false,"result":-5,"injected":true,"title":"update (korvane)","raw_title":"update (korvane)\u0000"}
{"event":"sync","seq":17,"usec":170,"pid":12,"ppid":10,"call":"sync","result":0}
{"event":"pause","seq":18,"usec":180,"pid":12,"ppid":10,"call":"nanosleep","sec":30,"nsec":7,"absolute":true,"title":"update (sync)","raw_title":"update (sync)\u0000"}
{"event":"process","pid":10,"ppid":1,"fate":"exited","status":0,"titles":["probe x"]}
{"event":"process","pid":11,"ppid":10,"fate":"held","status":9,"titles":["probe x","korvane (daemon)"]}
{"event":"process","pid":12,"ppid":10,"fate":"parked","status":9,"titles":["update (korvane)","update (sync)"]}
{"event":"end","status":0,"tunables":[25,500,64,256,15,3000,500,1884,2],"flushes":1,"forks":2,"deadline_passed":false,"stopped":false}
)--";

// The counts on each pid line come from that process's own events, unlike the totals on the first
// line.
const std::string sample_summary =
R"--(korvane-sim: status 0, 3 processes, 1 flushes, 2 forks
  tunables: 25 500 64 256 15 3000 500 1884 2
  pid 10 (parent 1) "probe x": exited 0; 0 korvane, 0 pause, 1 fork, 0 signal
  pid 11 (parent 10) "korvane (daemon)": held; 1 korvane, 0 pause, 0 fork, 1 signal
  pid 12 (parent 10) "update (sync)": parked; 1 korvane, 2 pause, 0 fork, 0 signal
)--";

// Grouped by process, with a title shown only where it has changed: the korvane call at seq 16
// carries the same one as the pause before it and shows none.
const std::string sample_timeline =
R"--(pid 10 (parent 1), exited 0
  exec /bin/probe                       title "probe x"
  close 0 ... 2
  chdir / = 0
  sigaction SIGTERM SIG_IGN = 0
  geteuid = 0 (injected)
  fork clone = 11
  write 1 "a \"q\"\n" = 6
  exit exit_group 0
pid 11 (parent 10), held
  setsid = 11
  korvane 0 0 held                      title "korvane (daemon)"
  signal_sent SIGTERM held
  signal SIGTERM ignored held
pid 12 (parent 10), parked
  pause clock_nanosleep 5 0 = 0         title "update (korvane)"
  korvane 1 0 = -5 (injected)
  sync = 0
  pause nanosleep 30 7 absolute         title "update (sync)"
)--";
// clang-format on

TEST(Report, JsonLines) {
    // Compared whole, so the order of keys, the order of lines and the final newline all count.
    EXPECT_EQ(ksim::to_json_lines(sample()), sample_json);
}

TEST(Report, Summary) {
    EXPECT_EQ(ksim::summary(sample()), sample_summary);
}

TEST(Report, Timeline) {
    EXPECT_EQ(ksim::timeline(sample()), sample_timeline);
}

TEST(Report, WhatTheRunEndedBy) {
    Report r = sample();
    r.deadline_passed = true;
    r.stopped = true;
    // Taken from the last "end" record to the end of the text, so anything written after that
    // record would fail the comparison too.
    std::string json = ksim::to_json_lines(r);
    // clang-format off
    EXPECT_EQ(json.substr(json.rfind("{\"event\":\"end\"")),
              R"({"event":"end","status":0,"tunables":[25,500,64,256,15,3000,500,1884,2],"flushes":1,"forks":2,"deadline_passed":true,"stopped":true})" "\n");
    // clang-format on
    std::string s = ksim::summary(r);
    EXPECT_EQ(s.substr(0, s.find('\n')),
              "korvane-sim: status 0, 3 processes, 1 flushes, 2 forks, deadline passed, stopped");
}

TEST(Report, Queries) {
    Report r = sample();
    EXPECT_EQ(r.find("korvane (daemon)"), &r.processes[1]);
    EXPECT_EQ(r.find("probe x"), &r.processes[0]);
    // Only a whole title matches; the start of one finds nothing.
    EXPECT_EQ(r.find("korvane"), nullptr);
    // Looks through every title a process has had, not just its latest: the daemon is found by the
    // one it started with. The addresses compared show that the results point into the report
    // itself.
    EXPECT_EQ(r.find_all("probe x"),
              (std::vector<const Process *>{&r.processes[0], &r.processes[1]}));
    EXPECT_EQ(r.find_pid(12), &r.processes[2]);
    EXPECT_EQ(r.find_pid(13), nullptr);
    EXPECT_EQ(r.children(10), (std::vector<const Process *>{&r.processes[1], &r.processes[2]}));
    std::vector<long> seqs;
    for (const Event *e : r.all(Kind::korvane)) {
        seqs.push_back(e->seq);
    }
    // Gathered over all processes: 10 is the daemon's held call, 16 the refused flush.
    EXPECT_EQ(seqs, (std::vector<long>{10, 16}));
    EXPECT_EQ(r.processes[2].first(Kind::pause)->seq, 15);
    EXPECT_EQ(r.processes[2].first(Kind::exec), nullptr);
}

// Each enumerator has its own name: a name table out of step would show here too.
TEST(Report, Names) {
    // A set drops duplicates, so its size reaches the count only if no two names are equal.
    std::set<std::string> kinds, fates;
    // The cast relies on the enumerators running from 0 to kind_count - 1 without gaps.
    for (size_t k = 0; k < ksim::kind_count; k++) {
        kinds.insert(ksim::kind_name(static_cast<Kind>(k)));
    }
    for (size_t f = 0; f < ksim::fate_count; f++) {
        fates.insert(ksim::fate_name(static_cast<Fate>(f)));
    }
    EXPECT_EQ(kinds.size(), ksim::kind_count);
    EXPECT_EQ(fates.size(), ksim::fate_count);
    // Distinct names could still be attached to the wrong enumerators, so a few are checked by
    // value.
    EXPECT_STREQ(ksim::kind_name(Kind::signal_sent), "signal_sent");
    EXPECT_STREQ(ksim::fate_name(Fate::killed_at_end), "killed_at_end");
    EXPECT_EQ(ksim::signal_name(15), "SIGTERM");
    // Signal 0 has no name of its own and falls back to its number.
    EXPECT_EQ(ksim::signal_name(0), "signal 0");
}

TEST(Report, ReadableTitle) {
    // NULs at the end are dropped, however many there are.
    EXPECT_EQ(ksim::readable_title("korvane (daemon)\0\0\0"s), "korvane (daemon)");
    // Inside the title each NUL becomes one space, so two in a row, from an empty argument, give
    // two spaces.
    EXPECT_EQ(ksim::readable_title("a\0b\0\0c\0"s), "a b  c");
    EXPECT_EQ(ksim::readable_title("\0\0"s), "");
    EXPECT_EQ(ksim::readable_title(""), "");
    EXPECT_EQ(ksim::readable_title("x"), "x");
}

} // namespace
