#pragma once
/// @file
/// @brief Numeric log levels and their names.

#include <string>
#include <string_view>

namespace velk::logging {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

/// @brief The name of a level: "DEBUG", "INFO", ... or a name given with `add_level_name`;
/// "Level <n>" for a level without a name.
/// @par Thread safety
/// Safe to call from any thread, also while another thread adds a name.
std::string get_level_name(int level);

/// @brief Gives a level a name (or renames a standard one).
void add_level_name(int level, std::string name);

}  // namespace velk::logging
