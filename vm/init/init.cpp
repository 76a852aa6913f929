// PID 1 of the test guest. It runs one boot's scenarios against the kernel it
// booted on, reports every observation on the serial console in the line form
// of vm/common/line.h, for the host to hold against what it expects, and
// powers the machine off. The kernel command line picks the boot from the
// table below, made from vm/boots; each boot lives in a file of its own (see
// boots.h).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "trace/proc.h"
#include "vm/common/line.h"
#include "vm/common/say.h"
#include "vm/init/boots.h"
#include "vm/init/call.h"
#include "vm/init/text.h"

namespace {

// The boots, by the kind that korvane_vm= names. (cppcheck does not follow the
// generated table into the rows.)
const struct {
    const char *name; // cppcheck-suppress unusedStructMember
    void (*run)();    // cppcheck-suppress unusedStructMember
} boots[] = {
#define BOOT(kind) {#kind, kind##_boot},
#include "boot-kinds.h"
#undef BOOT
};

void first_read() {
    int32_t v = -1;
    answer a = call(2, (intptr_t)&v);
    section("raw first-read");
    say("raw code=2 " + text(a) + " value=" + std::to_string(v));
}

[[noreturn]] void power_off() {
    sync();
    // Without ACPI the kernel cannot power off; QEMU, started with
    // -no-reboot, ends on a restart instead.
    if (access("/sys/firmware/acpi", F_OK) == 0) {
        reboot(RB_POWER_OFF);
    }
    reboot(RB_AUTOBOOT);
    for (;;) {
        pause();
    }
}

} // namespace

std::string kernel_arg(const std::string &name) {
    for (const std::string &w : words(ktrace::read_file("/proc/cmdline"))) {
        if (w.rfind(name + "=", 0) == 0) {
            return w.substr(name.size() + 1);
        }
    }
    return "";
}

int main() {
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/dev", 0755);
    mkdir("/tmp", 01777);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    // The report's serial line (the second; the kernel's messages have the
    // first) becomes the controlling terminal of this session, so that a
    // daemon without one shows that it let it go.
    setsid();
    report_fd = open("/dev/ttyS1", O_RDWR);
    if (report_fd < 0) {
        report_fd = open("/dev/console", O_WRONLY | O_NOCTTY);
    }
    for (int fd = 0; fd <= 2; fd++) {
        if (fd != report_fd) {
            dup2(report_fd, fd);
        }
    }
    kmsg_fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);

    // The first thing the program's kernel does: answer code 2 from here.
    first_read();
    std::string boot = kernel_arg("korvane_vm");
    section("boot " + boot);
    say("cpus online " + quote(ktrace::read_file("/sys/devices/system/cpu/online")));
    const auto *b = std::find_if(std::begin(boots), std::end(boots),
                                 [&](const auto &e) { return boot == e.name; });
    if (b != std::end(boots)) {
        b->run();
    } else {
        say("unknown boot " + quote(boot));
    }
    section("done");
    power_off();
}
