// The command line and the daemons it starts.
#pragma once

#include <stdint.h>

// The program's entry: acts on each option in order, then lists, or starts
// the daemons. Returns the exit status (some paths end the process instead).
int korvane_main(int argc, char **argv);

// Writes the usage text to standard error and ends the process with status 1.
[[noreturn]] void print_usage(char **argv);

// Converts text as strtol does in base 10 (leading blanks, a sign, digits up to
// the first non-digit, 0 without digits), clamped to the signed 32-bit range.
int32_t convert_number(const char *text);

// What a run without a listing does: the superuser gets the flush daemon and
// the update process and status 0; anyone else one flush, one sync and status 0.
int start_daemons(int argc, char **argv, int32_t flush_delay, int32_t sync_delay);
