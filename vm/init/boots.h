// The guest's boots, one a file, each a run of report sections; the kernel
// command line picks one (see init.cpp). Adding a check to a boot means its
// file here and its expectation, vm/expect/BOOT.
#pragma once

#include <string>

// korvane_vm=commands: the call itself, then the shared command lines.
void commands_boot();
// korvane_vm=daemons: the flush daemon's call, then the program's two daemons.
void daemons_boot();
// korvane_vm=exits: every way out of the flush daemon's call, and what the next daemon gets.
void exits_boot();
// korvane_vm=stock: the same binary on a kernel without the call.
void stock_boot();

// korvane_vm=generated: the command lines and raw scripts that the seed on the
// kernel command line makes (korvane_seed=, korvane_lines=).
void generated_boot();

// The value of NAME= on the kernel command line; empty if it has none.
std::string kernel_arg(const std::string &name);

// The lines of the shared case list (/cases) that boot runs, each from the
// kernel's defaults: what it printed, how it ended, what it left.
void run_cases(const std::string &boot);
