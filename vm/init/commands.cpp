// The commands boot: call 134 raw (tunables, refusals, flushes and the
// refusal switch, a caller without the superuser's rights), then the shared
// command lines, which the stock boot runs too.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "trace/proc.h"
#include "vm/common/cases.h"
#include "vm/common/line.h"
#include "vm/common/say.h"
#include "vm/init/boots.h"
#include "vm/init/call.h"
#include "vm/init/clock.h"
#include "vm/init/deadlines.h"
#include "vm/init/disk.h"
#include "vm/init/process.h"
#include "vm/init/procs.h"
#include "vm/init/text.h"
#include "vm/init/waits.h"

namespace {

// One command line of the shared list, from the kernel's defaults: what it
// printed, how it ended, and what it left in the kernel.
void run_case(const command_case &c) {
    // Without this, tunables written by one case, or a switch it left on, would show in the next
    // one's report.
    reset_kernel();
    long flushes = kernel_value("flushes");
    pid_t pid = start_program(c.args, c.who == "user", false);
    // The output files are read only after this wait, so a program that ended has written all it
    // will.
    std::string how = end_of(pid, deadline::command);
    section("case " + c.name);
    say(command_line(c.who, c.args));
    say("stdout " + quote(ktrace::read_file(out_path)));
    say("stderr " + quote(ktrace::read_file(err_path)));
    say("status " + how);
    say(tunables_line());
    // A count of -1 means the kernel has no such counter, and a difference would then be
    // meaningless.
    say(flushes < 0 ? "flushes none"
                    : "flushes +" + std::to_string(kernel_value("flushes") - flushes));
    // What is left is reported before kill_leftovers clears it for the next case.
    say(left_line());
    kill_leftovers();
}

// ---- The call, raw ----

void raw_tunables() {
    section("raw tunables");
    for (int i = 0; i < korvane_tunable_count; i++) {
        // Starting from -1 on each pass shows a read that stored nothing, and keeps the previous
        // tunable's value from being printed again.
        int32_t v = -1;
        answer a = call(korvane_read_code(i), (intptr_t)&v);
        say("read " + std::to_string(i) + " code=" + std::to_string(korvane_read_code(i)) + " " +
            text(a) + " value=" + std::to_string(v));
    }
    say("proc tunables " + quote(ktrace::read_file(std::string(sysctl_dir) + "tunables")));
    // One value for each tunable, all different, so that a write landing in the wrong place shows
    // in the line read back. Both ends of the 32-bit range are among them.
    const int32_t values[korvane_tunable_count] = {INT32_MIN, -1,     0,    1, INT32_MAX,
                                                   7,         100000, -500, 42};
    for (int i = 0; i < korvane_tunable_count; i++) {
        int32_t code = korvane_write_code(i);
        say("write " + std::to_string(i) + " code=" + std::to_string(code) +
            " value=" + std::to_string(values[i]) + " " + text(call(code, values[i])));
    }
    say(tunables_line());
    say("proc tunables " + quote(ktrace::read_file(std::string(sysctl_dir) + "tunables")));
    reset_kernel();
    say("after reset " + tunables_line());
}

void raw_refusals() {
    section("raw refusals");
    for (int32_t code : {-1, 20, 21, 1000, INT32_MAX, INT32_MIN}) {
        say("code=" + std::to_string(code) + " " + text(call(code, 0)));
    }
    // These three are read codes, which take data as the address to store to; each address is one
    // this process cannot write.
    say("read to address 0: " + text(call(2, 0)));
    say("read to a kernel address: " + text(call(18, (intptr_t)0xc0000000u)));
    say("read to an unmapped address: " + text(call(4, (intptr_t)0x1000)));
}

void raw_flush() {
    section("raw flush");
    // Both counters are read before the first call, and every later difference is taken from these
    // same values. The flushes lines are therefore running totals, not counts since the line
    // before.
    long f = kernel_value("flushes");
    long r = kernel_value("refused_flushes");
    say("code=1 " + text(call(1, 0)));
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    say("switch on " + std::to_string(set_kernel_value("refuse_flush", "1")));
    say("refuse_flush " + trim(ktrace::read_file(std::string(sysctl_dir) + "refuse_flush")));
    say("code=1 " + text(call(1, 0)));
    say("code=1 " + text(call(1, 0)));
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    say("refused +" + std::to_string(kernel_value("refused_flushes") - r));
    int32_t v = -1;
    // Made with the switch still on, to show whether refusing flushes also affects reading a
    // tunable.
    answer a = call(2, (intptr_t)&v);
    say("code=2 while refusing " + text(a) + " value=" + std::to_string(v));
    say("switch to 2 errno=" + std::to_string(set_kernel_value("refuse_flush", "2")));
    say("switch off " + std::to_string(set_kernel_value("refuse_flush", "0")));
    say("code=1 " + text(call(1, 0)));
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
    say("counter write errno=" + std::to_string(set_kernel_value("flushes", "0")));
}

// One code 1 writes every dirty byte out to the disk; a refused one writes
// none, and nothing else writes them meanwhile.
void raw_disk() {
    section("raw disk");
    std::string ready = disk_setup();
    say("disk " + ready);
    if (ready != "ready") {
        return;
    }
    say("dirtied 1024 kB " + yes_no(dirty_the_disk(1024)));
    say("dirty at least 1024 kB " + yes_no(dirty_kb() >= 1024));
    // Dirty data that drained by itself would make the zero after code 1 prove nothing, so this
    // wait shows first that it stays.
    pause_ms(1500);
    say("after 1.5 s without a flush, dirty at least 1024 kB " + yes_no(dirty_kb() >= 1024));
    // Taken right before the call, after the dirtying, so that the difference covers what is
    // written from here on.
    long w = disk_written_kb();
    say("code=1 " + text(call(1, 0)));
    say("dirty after code 1 " + std::to_string(dirty_kb()) + " kB");
    say("written by code 1 at least 1024 kB " + yes_no(disk_written_kb() - w >= 1024));
    say("switch on " + std::to_string(set_kernel_value("refuse_flush", "1")));
    say("dirtied 1024 kB " + yes_no(dirty_the_disk(1024)));
    // Read again because the first flush and the new dirtying may both have moved the count.
    w = disk_written_kb();
    say("code=1 " + text(call(1, 0)));
    say("after a refused code 1, dirty at least 1024 kB " + yes_no(dirty_kb() >= 1024));
    say("written by a refused code 1 " + std::to_string(disk_written_kb() - w) + " kB");
    // The switch has to be off before the last call, which is there to write out what the refused
    // one left dirty.
    say("switch off " + std::to_string(set_kernel_value("refuse_flush", "0")));
    say("code=1 " + text(call(1, 0)));
    say("dirty after code 1 " + std::to_string(dirty_kb()) + " kB");
}

// "read N bytes" of the kernel's list of tunables, or the errno of the
// refusal: what this process may see of it.
std::string proc_tunables_read() {
    int fd = open((std::string(sysctl_dir) + "tunables").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "open errno=" + std::to_string(errno);
    }
    char buf[256];
    // A single read into 256 bytes, so the count reported can never exceed that. Opening and
    // reading are reported apart, since permission may be refused at either step.
    ssize_t n = read(fd, buf, sizeof buf);
    std::string how =
        n < 0 ? "read errno=" + std::to_string(errno) : "read " + std::to_string(n) + " bytes";
    // The text is built before close, which could change errno.
    close(fd);
    return how;
}

// Every code, from a process without the superuser's rights.
void raw_user() {
    section("raw user");
    long f = kernel_value("flushes");
    pid_t pid = fork();
    if (pid == 0) {
        // Rights are dropped in a child, so the parent keeps its own for the sections that follow.
        if (!become(caller::user)) {
            say("setuid failed errno=" + std::to_string(errno));
            _exit(1);
        }
        std::vector<int32_t> codes{INT32_MIN, -1};
        // With the three extremes around them, the codes 0 to 20 make 24 calls.
        for (int32_t code = 0; code <= 20; code++) {
            codes.push_back(code);
        }
        codes.push_back(INT32_MAX);
        int32_t v = -1;
        for (int32_t code : codes) {
            // Even codes get the address of v and odd ones the plain number 77. INT32_MIN counts
            // as even; -1 % 2 is -1 in C++, not 0, so -1 gets 77. If a read got through, v would
            // no longer be -1, and a write that got through would leave a 77 in the parent's
            // tunables line.
            intptr_t data = code % 2 == 0 ? (intptr_t)&v : 77;
            say("user code=" + std::to_string(code) + " " + text(call(code, data)));
        }
        say("user value untouched " + std::to_string(v));
        say("user proc tunables " + proc_tunables_read());
        // _exit keeps the child from returning into the parent's run of sections.
        _exit(0);
    }
    std::string how = end_of_killed(pid, deadline::entry);
    say("user process " + how);
    say(tunables_line());
    // The child's code 1 is among the calls, so a flush it was allowed would show here.
    say("flushes +" + std::to_string(kernel_value("flushes") - f));
}

// Rights are the capability CAP_SYS_ADMIN, not the user id: root without it
// is refused as an ordinary user is, by the call and by the list of tunables.
void raw_rights() {
    section("raw rights");
    say("root proc tunables " + proc_tunables_read());
    pid_t pid = fork();
    if (pid == 0) {
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface passes 64 capability bits as two 32-bit halves, so the array
        // needs two elements.
        __user_cap_data_struct data[2]{};
        // The current sets are fetched first, so that capset changes one bit and hands the others
        // back as they were.
        if (syscall(SYS_capget, &head, data) != 0) {
            say("capget failed errno=" + std::to_string(errno));
            _exit(1);
        }
        // CAP_SYS_ADMIN is number 21, below 32, so its bit lies in the first half. Only the
        // effective set loses it; the user id stays root's.
        data[0].effective &= ~(1u << CAP_SYS_ADMIN);
        if (syscall(SYS_capset, &head, data) != 0) {
            say("capset failed errno=" + std::to_string(errno));
            _exit(1);
        }
        int32_t v = -1;
        say("root without CAP_SYS_ADMIN code=2 " + text(call(2, (intptr_t)&v)) +
            " value=" + std::to_string(v));
        // A write that was accepted would leave a 5 in the tunables line the parent prints
        // afterwards.
        say("root without CAP_SYS_ADMIN code=7 " + text(call(7, 5)));
        say("root without CAP_SYS_ADMIN code=0 " + text(call(0, 0)));
        say("root without CAP_SYS_ADMIN proc tunables " + proc_tunables_read());
        _exit(0);
    }
    std::string how = end_of_killed(pid, deadline::entry);
    say("process " + how);
    say(tunables_line());
}

} // namespace

void run_cases(const std::string &boot) {
    std::vector<command_case> cases;
    std::string error;
    // One bad line stops the whole list: no case runs, and the report carries the error instead.
    if (!parse_cases(ktrace::read_file("/cases"), cases, error)) {
        say("bad case line " + quote(error));
        return;
    }
    for (const command_case &c : cases) {
        if (case_in_boot(c, boot)) {
            run_case(c);
        }
    }
}

void commands_boot() {
    // raw_tunables restores the defaults, and raw_flush and raw_disk turn the refusal switch off
    // before they finish, so each later section starts without refusals. The shared cases come
    // last and reset the kernel themselves.
    raw_tunables();
    raw_refusals();
    raw_flush();
    raw_disk();
    raw_user();
    raw_rights();
    run_cases("commands");
}
