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
    int out = memfd_create("stdout", 0);
    int err = memfd_create("stderr", 0);
    config.stdout_fd = out;
    config.stderr_fd = err;
    SimRun r;
    r.report = ksim::run(config);
    r.out = slurp(out);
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
