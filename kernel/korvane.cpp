// The kernel's buffer-flush control call and the tunables' table.
#include "kernel/korvane.h"

#include <errno.h>

const char program_version[] = "1.4";

const char *const param_descriptions[] = {
    program_version,
    "Max fraction of LRU list to examine for dirty blocks",
    "Max number of dirty blocks to write each time korvane activated",
    "Num of clean buffers to be loaded onto free list by refill_freelist",
    "Dirty block threshold for activating korvane in refill_freelist",
    "Percentage of cache to scan for free clusters",
    "Time for data buffers to age before flushing",
    "Time for non-data (dir, bitmap, etc) buffers to age before flushing",
    "Time buffer cache load average constant",
    "LAV ratio (used to determine threshold for buffer fratricide).",
    nullptr,
};

int32_t korvane_result(int32_t raw) {
    if (raw < 0) {
        // Negated as unsigned: the negation of INT32_MIN has no signed 32-bit
        // value, and wraps to INT32_MIN itself rather than overflowing.
        errno = (int)(0u - (uint32_t)raw);
        return -1;
    }
    return raw;
}

int32_t korvane(int32_t code, intptr_t data) {
#if defined(__i386__)
    enum { nr_korvane = 134 };
    int32_t raw;
    // Called directly: the C library has no wrapper for this call.
    __asm__ volatile("int $0x80" : "=a"(raw) : "0"(nr_korvane), "b"(code), "c"(data) : "memory");
    return korvane_result(raw);
#else
    (void)code;
    (void)data;
    errno = ENOSYS;
    return -1;
#endif
}
