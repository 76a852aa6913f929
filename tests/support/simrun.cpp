/*
 * Runs a configuration under the simulator and reduces the resulting report to values a test can
 * compare. A configuration from korvane_config, or one built by hand, goes to run_sim, and the
 * other helpers read the report it returns. titled hands back a pointer into that report, so the
 * report must outlive it.
 */
#include "tests/support/simrun.h"

#include <sys/mman.h>
#include <unistd.h>

#include "tests/support/run.h"

const std::string korvane_bin = KORVANE_BIN;

namespace {

// Everything in a memory file, which is then closed.
std::string contents(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    // Reading at the count of bytes gathered so far starts at 0 wherever the writes left the file
    // position.
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0) {
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

} // namespace

SimRun run_sim(ksim::Config config) {
    // Held shared until return, so a run needing the machine alone cannot overlap the simulation.
    MachineHold hold;
    // With a caller's own descriptor this stays -1, and the result's out stays empty.
    int out = config.stdout_fd < 0 ? memfd_create("stdout", 0) : -1;
    int err = memfd_create("stderr", 0);
    if (out >= 0) {
        config.stdout_fd = out;
    }
    config.stderr_fd = err;
    SimRun r;
    r.report = ksim::run(config);
    if (out >= 0) {
        r.out = contents(out);
    }
    r.err = contents(err);
    return r;
}

ksim::Config korvane_config(const std::vector<std::string> &args, uint32_t euid) {
    ksim::Config config;
    config.argv = {korvane_bin};
    config.argv.insert(config.argv.end(), args.begin(), args.end());
    config.euid = euid;
    return config;
}

std::vector<int32_t> korvane_codes(const ksim::Report &report) {
    std::vector<int32_t> codes;
    for (const ksim::Event *e : report.all(ksim::Kind::korvane)) {
        codes.push_back(e->code);
    }
    return codes;
}

const ksim::Process *titled(const ksim::Report &report, const std::string &title) {
    for (const ksim::Process &p : report.processes) {
        for (const std::string &t : p.titles) {
            // Searching backwards from position 0 can match only at the start.
            if (t.rfind(title, 0) == 0) {
                return &p;
            }
        }
    }
    return nullptr;
}

std::string loop_trace(const ksim::Process &process) {
    std::string s;
    for (const ksim::Event &e : process.events) {
        if (e.kind == ksim::Kind::pause) {
            s += " p" + std::to_string(e.sec);
        } else if (e.kind == ksim::Kind::korvane) {
            s += " k" + std::to_string(e.code);
        } else if (e.kind == ksim::Kind::sync) {
            s += " s";
        }
    }
    // Drops the leading space: " p5 k1" gives "p5 k1". On an empty string substr(1) would throw.
    return s.empty() ? s : s.substr(1);
}

std::vector<std::string> described(const std::vector<const ksim::Event *> &events) {
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const ksim::Event *e : events) {
        out.push_back(ksim::describe(*e));
    }
    return out;
}
