// Starting the program in the test guest: as whom, with which descriptors, and
// where its output goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vm/common/generate.h"

// The shipped program, and where its standard output and error go.
inline constexpr const char program[] = "/bin/korvane";
inline constexpr const char out_path[] = "/tmp/stdout";
inline constexpr const char err_path[] = "/tmp/stderr";

// Makes this process the caller who: uid and gid 1000 for an ordinary user; for a
// root without CAP_SYS_ADMIN, a bounding set without it, so that the next program runs
// without; for a user with it, CAP_SYS_ADMIN kept through the change of ids and made
// ambient, so that the next program runs with it. False if the kernel refused a step.
bool become(caller who);

// Starts file with argv, standard output and error into files, standard input
// from /dev/null and no other descriptors, run by who (see become); traced, it
// is seized before its exec (see trace/start.h). Gives -1 if it cannot be started.
pid_t start_as(const char *file, const std::vector<std::string> &argv, caller who, bool traced);

// Starts the program with argv[0] "korvane", as start_as does; as root, or as
// an ordinary user (uid and gid 1000).
pid_t start_program(const std::vector<std::string> &args, bool user, bool traced);
