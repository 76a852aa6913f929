/*
 * Small helpers that write a text to a file and cut strings into words at blanks.
 */
#include "vm/init/text.h"

#include <fcntl.h>
#include <unistd.h>

int put_file(const std::string &path, const std::string &text) {
    // Without O_CREAT a missing file is an error, ENOENT, and is not made.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int err = write(fd, text.data(), text.size()) == (ssize_t)text.size() ? 0 : errno;
    close(fd);
    return err;
}

std::string trim(const std::string &s) {
    size_t end = s.find_last_not_of(" \n");
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = s.find_first_not_of(" \t\n", pos)) != std::string::npos) {
        size_t end = s.find_first_of(" \t\n", pos);
        // For the last word end may be npos: substr then takes the rest, and the next search from
        // npos ends the loop.
        out.push_back(s.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string first_words(const std::string &s, size_t n) {
    std::vector<std::string> w = words(s);
    std::string out;
    for (size_t i = 0; i < w.size() && i < n; i++) {
        out += (i ? " " : "") + w[i];
    }
    return out;
}
