// Process titles, written over the argument strings that process listings show.
#include "proctitle/proctitle.h"

#include <string.h>
#include <unistd.h>

// The address of the terminating zero of the last string that follows on from
// argv[0] without a gap: the arguments in order, then the environment strings
// in order if the first of them continues the arguments. Only strings that
// begin exactly at the next byte count, so the area never reaches memory that
// is not one of the process's own strings.
static char *area_end(char **argv, int argc, char **envp) {
    char *end = argv[0] + strlen(argv[0]);
    for (int k = 1; k < argc; k++) {
        if (argv[k] == end + 1) {
            end = argv[k] + strlen(argv[k]);
        }
    }
    // A cleared environment (clearenv) leaves no list at all.
    if (envp != nullptr && envp[0] == end + 1) {
        for (char **e = envp; *e != nullptr; e++) {
            if (*e == end + 1) {
                end = *e + strlen(*e);
            }
        }
    }
    return end;
}

void set_process_title_env(char **argv, int argc, char **envp, const char *title) {
    // Without an argument string there is no area to write over.
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
        return;
    }
    size_t title_len = strlen(title);
    // Measured anew every time: an earlier title has replaced argv[0], and the
    // strings after it may now be zeros or pieces of that title.
    size_t argv0_len = strlen(argv[0]);
    if (title_len <= argv0_len) {
        memset(argv[0], 0, argv0_len);
        memcpy(argv[0], title, title_len + 1);
        return;
    }
    size_t area = (size_t)(area_end(argv, argc, envp) - argv[0]) + 1;
    memset(argv[0], 0, area);
    // The last byte stays zero, so a title too long for the area is cut and
    // the next call still finds argv[0] ending inside the area.
    strncpy(argv[0], title, area - 1);
}

void set_process_title(char **argv, int argc, const char *title) {
    set_process_title_env(argv, argc, environ, title);
}
