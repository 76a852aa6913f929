// A strict check of JSON lines, enough to tell a valid record line from a broken one.
#pragma once

#include <string>

// Whether line is exactly one JSON object, with nothing but blanks around it.
bool json_object_line(const std::string &line);
