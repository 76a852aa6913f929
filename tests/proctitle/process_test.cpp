// Real processes started with crafted argument and environment lists, titling
// themselves while /proc/PID/cmdline is read from outside, as ps reads it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "trace/proc.h"

using namespace std::string_literals;

namespace {

// A running title probe; whatever is left of it at the end is killed and reaped.
class Probe {
  public:
    Probe(const char *path, const std::vector<std::string> &args,
          const std::vector<std::string> &env)
        : program_(path, args, {.env = env, .input = true}) {}

    bool started() const {
        return program_.pid() > 0;
    }

    // Asks for title and waits (at most five seconds) until it is written: the probe answers
    // each title with one '+'.
    bool set_title(const std::string &title) {
        acknowledged_++;
        if (!program_.send(title + "\n")) {
            return false;
        }
        const std::string &out = program_.output(acknowledged_, std::chrono::seconds(5));
        return out == std::string(acknowledged_, '+');
    }

    std::string cmdline() const {
        return ktrace::cmdline(program_.pid());
    }

  private:
    Started program_;
    size_t acknowledged_ = 0;
};

struct Case {
    const char *name;
    std::vector<std::string> args, env;
    std::vector<std::string> titles;
    std::vector<std::string> cmdlines; // as read after each title
};

const Case cases[] = {
    // Until the argument area's last byte changes, the kernel shows that area alone.
    {"fits_in_argv0",
     {"probe-argv-zero", "one"},
     {"A=1"},
     {"tiny"},
     {"tiny"s + std::string(12, '\0') + "one\0"s}},
    {"within_arguments",
     {"p", "0123456789"},
     {"A=1"},
     {"abcdef"},
     {"abcdef"s + std::string(7, '\0')}},
    {"into_environment",
     {"korvane"},
     {"HOME=/", "TERM=linux"},
     {"korvane (daemon)"},
     {"korvane (daemon)\0"s}},
    {"cut_in_environment", {"p", "xy"}, {"E=1"}, {"abcdefghijklmnopqrstuvwxyz"}, {"abcdefgh\0"s}},
    {"cut_without_environment", {"p", "xy"}, {}, {"abcdefgh"}, {"abcd\0"s}},
    {"update_then_sync",
     {"korvane"},
     {"HOME=/", "TERM=linux"},
     {"update (korvane)", "update (sync)"},
     {"update (korvane)\0"s, "update (sync)\0"s}},
};

struct Param {
    const char *build; // which build of the title writer the probe carries
    const char *path;
    const Case *c;
};

std::vector<Param> params() {
    std::vector<Param> ps;
    for (const Case &c : cases) {
        ps.push_back({"host", TITLE_PROBE, &c});
#ifdef TITLE_PROBE_I386
        ps.push_back({"i386", TITLE_PROBE_I386, &c});
#endif
    }
    return ps;
}

void PrintTo(const Param &p, std::ostream *os) {
    *os << p.c->name << " (" << p.build << ")";
}

class Processes : public testing::TestWithParam<Param> {
  protected:
    static void SetUpTestSuite() {
        // A probe that died must fail the test, not end the test run.
        signal(SIGPIPE, SIG_IGN);
    }
};

TEST_P(Processes, CmdlineShowsTitle) {
    const Case &c = *GetParam().c;
    Probe probe(GetParam().path, c.args, c.env);
    ASSERT_TRUE(probe.started());
    for (size_t i = 0; i < c.titles.size(); i++) {
        SCOPED_TRACE("title \"" + c.titles[i] + "\"");
        ASSERT_TRUE(probe.set_title(c.titles[i]));
        EXPECT_EQ(probe.cmdline(), c.cmdlines[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Processes, testing::ValuesIn(params()),
                         [](const testing::TestParamInfo<Param> &info) {
                             return std::string(info.param.c->name) + "_" + info.param.build;
                         });

} // namespace
