#include "vm/init/call.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "vm/init/process.h"

namespace {

constexpr int32_t default_tunables[9] = {25, 500, 64, 256, 15, 3000, 500, 1884, 2};

bool have_kernel_side() {
    return access(sysctl_dir, F_OK) == 0;
}

} // namespace

answer call(int32_t code, intptr_t data) {
    errno = 0;
    long result = syscall(nr_korvane, code, data);
    return {result, result < 0 ? errno : 0};
}

std::string text(answer a) {
    return "result=" + std::to_string(a.result) + " errno=" + std::to_string(a.err);
}

long kernel_value(const char *name) {
    bool ok = false;
    std::string s = slurp(std::string(sysctl_dir) + name, &ok);
    return ok ? std::stol(s) : -1;
}

int set_kernel_value(const char *name, const std::string &value) {
    return put_file(std::string(sysctl_dir) + name, value + "\n");
}

void reset_kernel() {
    for (int i = 0; i < 9; i++) {
        call(3 + 2 * i, default_tunables[i]);
    }
    if (have_kernel_side()) {
        set_kernel_value("refuse_flush", "0");
    }
}

std::string tunables_line() {
    std::string line = "tunables";
    for (int i = 0; i < 9; i++) {
        int32_t v = 0;
        answer a = call(2 + 2 * i, (intptr_t)&v);
        if (a.result != 0) {
            return "tunables unreadable " + text(a);
        }
        line += " " + std::to_string(v);
    }
    return line;
}
