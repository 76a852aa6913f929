// Files and words in the test guest.
#pragma once

#include <string>
#include <vector>

// Writes text to a file that exists; returns 0 or the errno of the failure.
int put_file(const std::string &path, const std::string &text);
// s without the blanks and line feeds at its end.
std::string trim(const std::string &s);
// The words of s, split at blanks, tabs and line feeds.
std::vector<std::string> words(const std::string &s);
// The first n words of s, joined by single blanks.
std::string first_words(const std::string &s, size_t n);
// "yes" or "no".
inline std::string yes_no(bool b) {
    return b ? "yes" : "no";
}
