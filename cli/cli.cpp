// The command line: options, the listing, setting tunables and the usage text.
#include "cli/cli.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kernel/korvane.h"

static const char usage_text[] =
    "  -0  Max fraction of LRU list to examine for dirty blocks \n"
    "  -1  Max number of dirty blocks to write each time korvane activated \n"
    "  -2  Num of clean buffers to be loaded onto free list by refill_freelist \n"
    "  -3  Dirty block threshold for activating korvane in refill_freelist \n"
    "  -4  Percentage of cache to scan for free clusters \n"
    "  -5  Time for data buffers to age before flushing \n"
    "  -6  Time for non-data (dir, bitmap, etc) buffers to age before flushing \n"
    "  -7  Time buffer cache load average constant \n"
    "  -8  LAV ratio (used to determine threshold for buffer fratricide) \n"
    "  -d  Display kernel parameters\n"
    "  -f  Call flush this often (in seconds)\n"
    "  -h  Give this help\n"
    "  -s  If acting as update then call sync this often (in seconds)\n";

void print_usage(char **argv) {
    fprintf(stderr, "usage: %s [-012345678] [-d] [-s sync-delay] [-f flush-delay]\n", argv[0]);
    fputs(usage_text, stderr);
    exit(1);
}

int32_t convert_number(const char *text) {
    // long is 64 bits on some hosts, so strtol's own clamping is not enough.
    long n = strtol(text, nullptr, 10);
    if (n > INT32_MAX) {
        return INT32_MAX;
    }
    if (n < INT32_MIN) {
        return INT32_MIN;
    }
    return (int32_t)n;
}

// Puts the listing out now, so that a diagnostic written after it follows it
// in a file or journal that takes both streams. Returns the error number of a
// failed write, or 0.
static int flush_listing() {
    return fflush(stdout) == 0 ? 0 : errno;
}

// Lists the version and every tunable the table names, and returns what
// flush_listing returns. The holder is shared by all reads of the run and never
// reset, so the line of a failed read shows whatever the last successful read
// left in it.
static int show_parameters(int32_t *value) {
    printf("korvane version %s\n", program_version);
    for (int32_t i = 0; param_descriptions[i + 1] != nullptr; i++) {
        int32_t code = korvane_read_code(i);
        int32_t result = korvane(code, (intptr_t)value);
        printf("%d: %5d %s\n", i, *value, param_descriptions[i + 1]);
        if (result != 0) {
            int err = errno;
            int write_error = flush_listing();
            fprintf(stderr, "tessimar:(%d) korvane(%08x,&d)=%d %d\n", i, (unsigned)code, result,
                    err);
            return write_error;
        }
    }
    return flush_listing();
}

static void set_parameter(int32_t i, const char *text) {
    int32_t code = korvane_write_code(i);
    int32_t value = convert_number(text);
    int32_t result = korvane(code, value);
    if (result != 0) {
        int err = errno;
        fprintf(stderr, "tessimar: korvane(%d,%d)=%d %d\n", code, value, result, err);
        exit(1);
    }
}

// A listing that never reached its reader must not end as if it had.
// write_error is the first failure of an earlier flush, or 0.
[[noreturn]] static void finish_listing(const char *name, int write_error) {
    if (fclose(stdout) != 0 && write_error == 0) {
        write_error = errno;
    }
    if (write_error != 0) {
        fprintf(stderr, "%s: write error: %s\n", name, strerror(write_error));
        exit(1);
    }
    exit(0);
}

int korvane_main(int argc, char **argv) {
    int32_t flush_delay = 5;
    int32_t sync_delay = 30;
    bool parameters_shown = false;
    int write_error = 0;
    int32_t value = 0;
    int opt;

    // The leading '-' hands each word that is not an option back in its place
    // (as 1), which is ignored: the parser then neither reorders argv, whose
    // strings the process titles are written over, nor reads POSIXLY_CORRECT.
    while ((opt = getopt(argc, argv, "-dhs:f:1:2:3:4:5:6:7:8:0:")) != -1) {
        switch (opt) {
        case 1:
            break;
        case 'd': {
            int err = show_parameters(&value);
            write_error = write_error != 0 ? write_error : err;
            parameters_shown = true;
            break;
        }
        case 'h':
            print_usage(argv);
        case 's':
            sync_delay = convert_number(optarg);
            break;
        case 'f':
            flush_delay = convert_number(optarg);
            break;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '0':
            set_parameter(opt - '0', optarg);
            break;
        default:
            print_usage(argv);
        }
    }
    if (parameters_shown) {
        finish_listing(argv[0], write_error);
    }
    return start_daemons(argc, argv, flush_delay, sync_delay);
}
