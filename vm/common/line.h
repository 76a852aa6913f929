// The line form in which the guest reports and the host reads: every report
// line on the serial console starts with report_prefix; texts travel quoted,
// with every byte outside printable ASCII, the quote and the backslash
// escaped, so that output with line feeds, blanks at the end or zero bytes
// arrives intact on one line. The guest writes lines with vm/common/say.h, the
// host reads them with vm/common/report.h, and both read the case list with
// vm/common/cases.h.
#pragma once

#include <string>
#include <vector>

inline constexpr const char report_prefix[] = "@vm ";

inline std::string quote(const std::string &bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f && c != '"') {
            out += (char)c;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + "\"";
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Undoes quote() on text that starts at pos with its opening quote; on
// success leaves pos after the closing quote. Refuses anything quote() would
// not have written.
inline bool unquote(const std::string &text, size_t &pos, std::string &bytes) {
    if (pos >= text.size() || text[pos] != '"') {
        return false;
    }
    bytes.clear();
    for (size_t i = pos + 1; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c != '\\') {
            bytes += c;
            continue;
        }
        if (++i >= text.size()) {
            return false;
        }
        if (text[i] == '\\') {
            bytes += '\\';
        } else if (text[i] == 'n') {
            bytes += '\n';
        } else if (text[i] == 'x' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            bytes += (char)(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return false;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The words of a line, each plain or quoted as quote() writes it; false if a
// quoted one is malformed or runs into the next.
inline bool parse_words(const std::string &line, std::vector<std::string> &words) {
    words.clear();
    for (size_t pos = 0; pos < line.size();) {
        if (line[pos] == ' ') {
            pos++;
        } else if (line[pos] == '"') {
            std::string word;
            if (!unquote(line, pos, word) || (pos < line.size() && line[pos] != ' ')) {
                return false;
            }
            words.push_back(word);
        } else {
            size_t end = line.find(' ', pos);
            if (end == std::string::npos) {
                end = line.size();
            }
            words.push_back(line.substr(pos, end - pos));
            pos = end;
        }
    }
    return true;
}
