// Tables of named cases for parameterised tests. A test file brings the printer in with
// `using ktest::PrintTo;` in its own namespace, where gtest looks for it; gtest then shows a
// case by its name, and case_name names each test after its case.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace ktest {

// Shows a case of a table that has a name as that name.
template <typename Case>
requires requires(const Case &c) {
    std::string_view(c.name);
}
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// The name of a test of a table: its case's own.
inline constexpr auto case_name = [](const auto &info) { return std::string(info.param.name); };

} // namespace ktest
