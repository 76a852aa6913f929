// Run by CTest after the tests that start the shipped binary: no process of the given programs
// may be running any more. Each one found is named and killed, and the check fails; so does a
// machine without /proc, where nothing could be seen.
// usage: korvane_nothing_left PROGRAM...
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "trace/proc.h"

int main(int argc, char **argv) {
    if (!ktrace::link_of(getpid(), "exe")) {
        std::puts("no /proc to look at");
        return 1;
    }
    int status = 0;
    for (pid_t pid : ktrace::processes()) {
        std::optional<std::string> exe = ktrace::link_of(pid, "exe");
        const std::string deleted = " (deleted)"; // a program built again since it started
        if (exe && exe->ends_with(deleted)) {
            exe->resize(exe->size() - deleted.size());
        }
        for (int i = 1; exe && i < argc; i++) {
            if (*exe == argv[i]) {
                std::printf("left running: %d \"%s\" (%s)\n", pid,
                            ktrace::readable_title(ktrace::cmdline(pid)).c_str(), argv[i]);
                kill(pid, SIGKILL);
                status = 1;
            }
        }
    }
    return status;
}
