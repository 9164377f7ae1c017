#pragma once
/// @file
/// @brief velk_agents
///
/// velk_agents provides modules and classes for managing and executing agents within
/// generative-AI applications. This header includes nothing else: each module is included
/// where it is used.

namespace velk_agents {

/// The package's documentation text.
const char* package_doc() noexcept;

/// Absolute path of the directory that holds the package's modules.
const char* package_path() noexcept;

}  // namespace velk_agents
