// What a guest's kernel console says about its boot: every report of kernel
// trouble (a WARN or BUG, an Oops or panic, a lockdep, hung-task, RCU-stall,
// KASAN or UBSAN report, a stack dump, a crashed process), each with the
// section of the guest's report it came in, and whether the kernel powered
// the machine off after the guest's report had reached its end. The guest's
// init writes "korvane-vm: == NAME" into the kernel's log as it opens each
// section, so that the console itself says where it was.
#pragma once

#include <string>
#include <vector>

#include "vm/common/line.h"

inline constexpr const char console_marker[] = "korvane-vm: == ";

// A console line without its carriage return and its "[ seconds]" stamp.
inline std::string kernel_message(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.rfind('[', 0) == 0) {
        size_t close = line.find("] ");
        if (close != std::string::npos && line.find_first_not_of(" 0123456789.", 1) == close) {
            line.erase(0, close + 2);
        }
    }
    return line;
}

// The lines that open a stack dump: its header ("CPU: 1 PID: 57 Comm: init
// Not tainted ...") and its "Call Trace:".
inline bool stack_dump(const std::string &message) {
    return message.rfind("Call Trace:", 0) == 0 ||
           (message.rfind("CPU: ", 0) == 0 && message.find(" PID: ") != std::string::npos &&
            message.find(" Comm: ") != std::string::npos);
}

// Whether a kernel message reports trouble. The words are matched where the
// kernel starts its reports with them, so that a notice that merely quotes
// one ("RETBleed: WARNING: Spectre v2 mitigation leaves CPU vulnerable") is
// no trouble. The "cut here" line before a WARN is not counted: the WARNING
// line that follows it names the place.
inline bool kernel_trouble(const std::string &message) {
    static const char *const starts[] = {
        "WARNING:",                 // WARN_ON and the lockdep and RCU checkers' reports
        "BUG:",                     // BUG reports: sleeping while atomic, spinlocks, KASAN
        "BUG ",                     // the slab allocator's own checks
        "kernel BUG at",            // BUG_ON
        "watchdog: BUG:",           // soft lockups
        "Oops",                     // a fault in the kernel
        "general protection fault", // the same, on x86
        "Unable to handle kernel",  // a bad kernel address
        "invalid opcode:",          // BUG() as it traps on x86
        "Kernel panic",             // panics, among them an init that died
        "INFO: task ",              // a task hung in the D state
        "INFO: rcu",                // RCU stalls
        "rcu: INFO:",               // RCU stalls, newer wording
        "UBSAN:",                   // undefined behaviour in the kernel
        "traps: ",                  // a process killed by a trap
    };
    for (const char *s : starts) {
        if (message.rfind(s, 0) == 0) {
            return true;
        }
    }
    // Any stack dump, and a process's crash ("init[1]: segfault at 0 ip ...").
    return stack_dump(message) || message.find(": segfault at ") != std::string::npos;
}

struct console_reading {
    size_t lines = 0;                 // the console's lines
    std::vector<std::string> trouble; // each trouble message, "(during SECTION)" after it
    bool reached_end = false;         // the guest opened its section "done"
    bool powered_off = false;         // and the kernel powered off or restarted after that
};

inline console_reading read_console(const std::string &text) {
    console_reading r;
    std::string during = "the boot, before the guest's first section";
    // An OOM kill asked for by sysrq ("Manual OOM execution", as a package
    // machine's check asks for one) dumps the stack of the worker that runs
    // it: from its "invoked oom-killer" to its "Out of memory" line, that
    // dump is no trouble. Any other report of trouble in it still is, and so
    // is an OOM kill nobody asked for. The lines are found wherever they
    // start, for a program's writes to the console may run into them.
    bool oom_asked = false, in_asked_oom = false;
    for (const std::string &line : split_lines(text)) {
        r.lines++;
        std::string m = kernel_message(line);
        if (m.find("sysrq: Manual OOM execution") != std::string::npos) {
            oom_asked = true;
        } else if (oom_asked && m.find(" invoked oom-killer: ") != std::string::npos) {
            oom_asked = false;
            in_asked_oom = true;
        } else if (m.find("Out of memory") != std::string::npos) {
            in_asked_oom = false;
        }
        if (m.rfind(console_marker, 0) == 0) {
            during = "section " + quote(m.substr(sizeof console_marker - 1));
            r.reached_end = r.reached_end || m == std::string(console_marker) + "done";
        } else if (in_asked_oom && stack_dump(m)) {
            continue;
        } else if (kernel_trouble(m)) {
            r.trouble.push_back(m.append(" (during ").append(during).append(")"));
        } else if (r.reached_end &&
                   (m == "reboot: Power down" || m == "reboot: Restarting system")) {
            r.powered_off = true;
        }
    }
    return r;
}
