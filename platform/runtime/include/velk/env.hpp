#pragma once
/// @file
/// @brief Environment lookup and `.env` files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

/// The value of an environment variable, or none when it is not set.
std::optional<std::string> getenv(const std::string& name);

/// The value of an environment variable, or `fallback` when it is not set.
std::string getenv_or(const std::string& name, std::string fallback);

/// Sets (or with `overwrite` false, only adds) an environment variable.
void setenv(const std::string& name, const std::string& value, bool overwrite = true);

/// Removes an environment variable.
void unsetenv(const std::string& name);

/// Parses the text of a `.env` file into KEY, VALUE pairs in file order.
///
/// Lines are `KEY=VALUE`, optionally prefixed by `export `; blank lines and `#` comments
/// are skipped; values may be single-quoted (taken literally), double-quoted (with \n, \t,
/// \" and \\ escapes) or bare (a ` #` starts a comment). `${VAR}` and `${VAR:-default}` in
/// unquoted and double-quoted values expand from the pairs read so far and the process
/// environment: the environment wins unless `override_env` is set.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text, bool override_env = false);

/// Loads a `.env` file into the environment. Variables already set win unless
/// `override_env` is true. A missing file is not an error: the result is then false.
bool load_dotenv(const std::filesystem::path& path = ".env", bool override_env = false);

}  // namespace velk
