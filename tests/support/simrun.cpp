#include "tests/support/simrun.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, (off_t)s.size())) > 0) {
        s.append(buf, (size_t)n);
    }
    close(fd);
    return s;
}

} // namespace

SimRun run_sim(ksim::Config config) {
    int out = config.stdout_fd < 0 ? memfd_create("stdout", 0) : -1;
    int err = memfd_create("stderr", 0);
    if (out >= 0) {
        config.stdout_fd = out;
    }
    config.stderr_fd = err;
    SimRun r;
    r.report = ksim::run(config);
    if (out >= 0) {
        r.out = slurp(out);
    }
    r.err = slurp(err);
    return r;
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
    return s.empty() ? s : s.substr(1);
}
