// The record's JSON lines read back with Debian's JSON parser (nlohmann-json3-dev): strictly
// enough to tell a valid line from a broken one, and field by field.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// Whether line is exactly one JSON object, with nothing but blanks and tabs around it.
bool json_object_line(const std::string &line);

// The object a line holds, if json_object_line takes it.
std::optional<nlohmann::json> json_object(const std::string &line);
