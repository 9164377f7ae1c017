#pragma once
/// @file
/// @brief Small text operations of the example tools.

#include <string>
#include <string_view>

namespace velk_agents::examples::tools {

/// Title case: a letter is upper case where it starts the text or follows a character that
/// is no letter, lower case elsewhere ("new york" and "NEW YORK" give "New York", "3rd" gives
/// "3Rd"). Letters outside ASCII are left as they are and count as letters.
std::string title_case(std::string_view s);

/// The first character upper case, the others lower case (ASCII).
std::string capitalize(std::string_view s);

/// ASCII upper-casing.
std::string ascii_upper(std::string_view s);

/// The value rounded to two decimals as Python's round(x, 2) does: to the nearest multiple of
/// 0.01 of the exact binary value, ties to even.
double round2(double v);

}  // namespace velk_agents::examples::tools
