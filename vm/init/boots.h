// The guest's boots, one a file (vm/init/KIND.cpp), each a run of report
// sections, the kernel command line picking one (korvane_vm=KIND, see
// init.cpp). The build makes their list, boot-kinds.h, from the kinds of the
// boots' table, vm/boots: adding one means its file here, its rows there and
// its expectation, vm/expect/KIND.
#pragma once

#include <string>

// KIND_boot(): the boot korvane_vm=KIND runs.
#define BOOT(kind) void kind##_boot();
#include "boot-kinds.h"
#undef BOOT

// The value of NAME= on the kernel command line; empty if it has none.
std::string kernel_arg(const std::string &name);

// The lines of the shared case list (/cases) that boot runs, each from the
// kernel's defaults: what it printed, how it ended, what it left.
void run_cases(const std::string &boot);
