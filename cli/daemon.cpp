// The daemons: the kernel's flush daemon and the update process.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cli/cli.h"
#include "kernel/korvane.h"
#include "proctitle/proctitle.h"

// Asks for a flush every flush_delay seconds until the kernel first refuses,
// then syncs every sync_delay seconds for good. A pause that a signal cuts
// short is not resumed: an early flush or sync does no harm.
[[noreturn]] static void update_loop(int argc, char **argv, int32_t flush_delay,
                                     int32_t sync_delay) {
    for (;;) {
        sleep((unsigned)flush_delay);
        if (korvane(korvane_code_flush, 0) != 0) {
            break;
        }
    }
    set_process_title(argv, argc, "update (sync)");
    for (;;) {
        sleep((unsigned)sync_delay);
        sync();
    }
}

int start_daemons(int argc, char **argv, int32_t flush_delay, int32_t sync_delay) {
    if (geteuid() != 0) {
        korvane(korvane_code_flush, 0);
        sync();
        fprintf(stderr, "%s: not run as superuser, korvane() and sync() called.\n", argv[0]);
        return 0;
    }

    // The daemons outlive the caller: they must hold none of its terminal,
    // files or directories, nor keep a mounted file system busy. Descriptors
    // 0 to 255 are closed; one above 255 that the caller left open stays open
    // in both daemons.
    for (int fd = 0; fd < 256; fd++) {
        close(fd);
    }
    if (chdir("/") != 0) {
        // Nowhere to report it, and the daemons work anywhere.
    }
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);

    if (fork() == 0) {
        set_process_title(argv, argc, "korvane (daemon)");
        setsid();
        korvane(korvane_code_daemon, 0);
        exit(1);
    }
    if (fork() != 0) {
        return 0;
    }
    set_process_title(argv, argc, "update (korvane)");
    setsid();
    update_loop(argc, argv, flush_delay, sync_delay);
}
