// The kernel's buffer-flush control call, its function codes and the tunables' table. The
// codes, the tunables' count and their defaults here are the call's one description for
// whatever plays or drives it.
#pragma once

#include <stdint.h>

// Function codes of the call.
enum : int32_t {
    korvane_code_daemon = 0, // hand the calling process to the kernel as its flush daemon
    korvane_code_flush = 1,  // one flush of the buffer cache
};

// The code that reads tunable i into the integer whose address is the data word.
constexpr int32_t korvane_read_code(int32_t i) {
    return 2 * i + 2;
}

// The code that sets tunable i to the data word.
constexpr int32_t korvane_write_code(int32_t i) {
    return 2 * i + 3;
}

// The tunable a read or write code addresses.
constexpr int32_t korvane_tunable(int32_t code) {
    return (code - 2) / 2;
}

// The number of tunables the kernel keeps: read codes 2 to 18, write codes 3 to 19.
constexpr int32_t korvane_tunable_count = 9;

// The lowest code the kernel does not know; the negative codes are unknown too.
constexpr int32_t korvane_first_unknown_code = korvane_read_code(korvane_tunable_count);

// Whether code reads a tunable, and whether it sets one.
constexpr bool korvane_is_read(int32_t code) {
    return code >= korvane_read_code(0) && code < korvane_first_unknown_code && code % 2 == 0;
}
constexpr bool korvane_is_write(int32_t code) {
    return code >= korvane_write_code(0) && code < korvane_first_unknown_code && code % 2 == 1;
}

// Tunable 6: the flush daemon's period, in hundredths of a second.
constexpr int32_t korvane_tunable_period = 6;

// The tunables' values as the kernel starts, in index order.
constexpr int32_t korvane_default_tunables[korvane_tunable_count] = {25,   500, 64,   256, 15,
                                                                     3000, 500, 1884, 2};

// The version string, then the description of each tunable in index order,
// then a null end marker: the listing walks this table. The option letters
// -0 ... -8 (cli/cli.cpp) name the same nine tunables.
extern const char *const param_descriptions[];

// The version string, also the first entry of param_descriptions.
extern const char program_version[];

// Turns a raw kernel result into the call's convention: a negative result
// becomes -1 with errno set to its negation; anything else comes back unchanged.
int32_t korvane_result(int32_t raw);

// Issues i386 system call 134 with code and data. Returns the kernel's
// non-negative result, or -1 with errno set. Where the processor has no i386
// call table it returns -1 with errno ENOSYS and makes no system call.
int32_t korvane(int32_t code, intptr_t data);
