// The guest's side of the report (vm/common/line.h): its lines, its sections
// and the values that depend on timing, written to its serial console.
#pragma once

#include <unistd.h>

#include <string>

#include "vm/common/line.h"

// Where the guest's report goes: its serial console.
inline int report_fd = -1;

// One report line, whole, as far as the console takes it.
inline void say(const std::string &line) {
    std::string whole = report_prefix + line + "\n";
    for (size_t done = 0; done < whole.size();) {
        ssize_t n = write(report_fd, whole.data() + done, whole.size() - done);
        if (n <= 0) {
            return;
        }
        done += (size_t)n;
    }
}

// The kernel's log (/dev/kmsg), where each section is marked as it opens, so
// that the kernel's console says in which one its messages came.
inline int kmsg_fd = -1;

// Opens the section NAME.
inline void section(const std::string &name) {
    if (kmsg_fd >= 0) {
        std::string mark = "korvane-vm: == " + name + "\n";
        (void)!write(kmsg_fd, mark.data(), mark.size());
    }
    say("== " + name);
}

// A value that depends on timing, for the host to hold against a range.
inline void measure(const std::string &name, long long value) {
    say("measure " + name + " " + std::to_string(value));
}
