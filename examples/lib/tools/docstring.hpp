#pragma once
/// @file
/// @brief Tool descriptions in the stored form of an indented documentation text.

#include <initializer_list>
#include <string>
#include <string_view>

namespace velk_agents::examples::tools {

/// The first line as it is, every later non-empty line indented by `indent` blanks (empty
/// lines stay empty), lines joined with "\n", and a last "\n" plus `indent` blanks: the form a
/// documentation text has in the source it was written in.
inline std::string docstring(std::initializer_list<std::string_view> lines, std::size_t indent = 4) {
    std::string out;
    bool first = true;
    for (std::string_view line : lines) {
        if (!first) {
            out += '\n';
            if (!line.empty()) out.append(indent, ' ');
        }
        out += line;
        first = false;
    }
    out += '\n';
    out.append(indent, ' ');
    return out;
}

}  // namespace velk_agents::examples::tools
