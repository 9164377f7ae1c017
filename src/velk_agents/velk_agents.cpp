/*
 * Returns the package's description text and its directory, the latter taken from
 * VELK_AGENTS_PACKAGE_DIR.
 */
#include "velk_agents/velk_agents.hpp"

namespace velk_agents {

const char* package_doc() noexcept {
    return "velk_agents\n\n"
           "The package provides modules and classes for managing and executing agents within "
           "generative-AI applications.";
}

const char* package_path() noexcept { return VELK_AGENTS_PACKAGE_DIR; }

}  // namespace velk_agents
