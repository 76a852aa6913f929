#include "tests/support/json.h"

#include <cctype>
#include <cstring>

namespace {

class Json {
  public:
    explicit Json(const std::string &text) : s(text) {}
    bool object_line() {
        skip();
        if (i >= s.size() || s[i] != '{') {
            return false;
        }
        bool ok = value();
        skip();
        return ok && i == s.size();
    }

  private:
    const std::string &s;
    size_t i = 0;
    void skip() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            i++;
        }
    }
    bool eat(char c) {
        skip();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    bool string() {
        if (!eat('"')) {
            return false;
        }
        while (i < s.size() && s[i] != '"') {
            unsigned char c = s[i++];
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (i >= s.size()) {
                    return false;
                }
                char e = s[i++];
                if (e == 'u') {
                    for (int k = 0; k < 4; k++, i++) {
                        if (i >= s.size() || !isxdigit(static_cast<unsigned char>(s[i]))) {
                            return false;
                        }
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                    return false;
                }
            }
        }
        return eat('"');
    }
    bool number() {
        size_t start = i;
        if (i < s.size() && s[i] == '-') {
            i++;
        }
        size_t digits = i;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
            i++;
        }
        return i > digits && (s[digits] != '0' || i == digits + 1) && i > start;
    }
    bool value() {
        skip();
        if (i >= s.size()) {
            return false;
        }
        char c = s[i];
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            i++;
            if (eat(close)) {
                return true;
            }
            do {
                if (c == '{' && !(string() && eat(':'))) {
                    return false;
                }
                if (!value()) {
                    return false;
                }
            } while (eat(','));
            return eat(close);
        }
        if (c == '"') {
            return string();
        }
        for (const char *word : {"true", "false", "null"}) {
            if (s.compare(i, strlen(word), word) == 0) {
                i += strlen(word);
                return true;
            }
        }
        return number();
    }
};

} // namespace

bool json_object_line(const std::string &line) {
    return Json(line).object_line();
}
