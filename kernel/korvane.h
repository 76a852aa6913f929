// The kernel's buffer-flush control call, its function codes and the tunables' table.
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

// The version string, then the description of each tunable in index order,
// then a null end marker: the listing walks this table, nothing else counts tunables.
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
