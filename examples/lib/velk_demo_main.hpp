#pragma once
/// @file
/// @brief The body of the `velk_demo` program.

#include <ostream>

/// Builds an artifact from a few bytes, hashes it, builds response metadata and a token
/// usage sum, logs each as a JSON line on stderr and writes a short summary to `out`.
/// Returns the process exit code.
int velk_demo_main(std::ostream& out);
