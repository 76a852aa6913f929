// Running a program and capturing what it wrote, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
    int status = -1; // exit status, or 128 + signal number
};

// Runs the program at path with argv (argv[0] included) and waits for it. stdout_path,
// when given, is opened for writing as its standard output instead of a pipe
// (for example /dev/full); close_stdout starts it with descriptor 1 closed.
RunResult run_program(const std::string &path, const std::vector<std::string> &argv,
                      const char *stdout_path = nullptr, bool close_stdout = false);

// The bytes of a file (empty if it cannot be read).
std::string read_file(const std::string &path);
