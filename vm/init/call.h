// Call 134, made raw from the guest, and the kernel's side of it under
// /proc/sys/korvane/: its counters, its refusal switch and the tunables.
#pragma once

#include <stdint.h>

#include <string>

#include "kernel/korvane.h"
#include "trace/calls.h"

inline constexpr uint64_t nr_korvane = ktrace::number_of(ktrace::Arch::i386, ktrace::Kind::korvane);
inline constexpr uint64_t nr_sync = ktrace::number_of(ktrace::Arch::i386, ktrace::Kind::sync);
inline constexpr const char sysctl_dir[] = "/proc/sys/korvane/";

// What the call answered: its result, and errno when that is negative.
struct answer {
    long result;
    int err;
};

// Makes call 134 with code and data.
answer call(int32_t code, intptr_t data);
// An answer as "result=R errno=E".
std::string text(answer a);
// A counter or switch under /proc/sys/korvane/, or -1 where there is none.
long kernel_value(const char *name);
// Writes a switch or counter under /proc/sys/korvane/; 0 or the errno of the failure.
int set_kernel_value(const char *name, const std::string &value);
// Puts the tunables back to the kernel's defaults and the refusal switch off.
void reset_kernel();
// "tunables" and the nine values read through the call, or why they could not be.
std::string tunables_line();

// Whether pid sleeps inside call 134.
bool in_call(int pid);
// What code 0 answers a second caller while a daemon is held ("result=-1
// errno=16"), or "held as a second daemon" when the kernel holds it too.
std::string second_daemon();
// Code 0 from a child that does nothing else: once it is held, its pid; 0
// when the kernel did not hold it within 5 s (the child is then killed).
int held_daemon();
