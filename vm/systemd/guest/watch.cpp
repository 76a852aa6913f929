// korvane-vm-watch PID TITLE MS: watches process PID while /proc shows it titled TITLE, looking
// every 20 ms for at most MS milliseconds of its life, and prints "LAST FIRST NOW": the
// milliseconds after the process started at which it was last seen titled TITLE and first seen
// otherwise, and what it showed then ("(gone)" once it has ended, TITLE itself if MS ran out).
// The package machines time the update process's switch of titles with it, from the process's
// own start and without the forks of a shell's loop. Status 0; 2 for a bad command line or a
// process that is not there.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "trace/proc.h"

namespace {

// Milliseconds since boot, on the clock that the start times of /proc count on.
long long boot_ms() {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// What pid shows as its title, as ps shows it; "(gone)" once it has ended.
std::string title_of(pid_t pid) {
    std::optional<ktrace::Stat> stat = ktrace::stat_of(pid);
    if (!stat || stat->state == 'Z') {
        return "(gone)";
    }
    return ktrace::readable_title(ktrace::cmdline(pid));
}

} // namespace

int main(int argc, char **argv) {
    char *end = nullptr;
    long pid = argc == 4 ? strtol(argv[1], &end, 10) : 0;
    if (argc != 4 || *end != '\0' || pid <= 0) {
        fprintf(stderr, "usage: korvane-vm-watch PID TITLE MS\n");
        return 2;
    }
    long long give_up = strtoll(argv[3], &end, 10);
    std::optional<ktrace::Stat> stat = ktrace::stat_of((pid_t)pid);
    if (*end != '\0' || give_up <= 0 || !stat) {
        fprintf(stderr, "korvane-vm-watch: no process %s, or a bad MS %s\n", argv[1], argv[3]);
        return 2;
    }
    long long started =
        (long long)(stat->start_time * 1000 / (unsigned long long)sysconf(_SC_CLK_TCK));
    const std::string title = argv[2];
    long long last = 0, now = 0;
    std::string seen;
    for (;;) {
        now = boot_ms() - started;
        seen = title_of((pid_t)pid);
        if (seen != title || now >= give_up) {
            break;
        }
        last = now;
        timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    printf("%lld %lld %s\n", last, now, seen.c_str());
    return 0;
}
