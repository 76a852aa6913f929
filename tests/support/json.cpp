#include "tests/support/json.h"

bool json_object_line(const std::string &line) {
    return json_object(line).has_value();
}

std::optional<nlohmann::json> json_object(const std::string &line) {
    // The parser takes line feeds and carriage returns around a value too; a line has none.
    if (line.find_first_of("\r\n") != std::string::npos || !nlohmann::json::accept(line)) {
        return std::nullopt;
    }
    nlohmann::json value = nlohmann::json::parse(line);
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}
