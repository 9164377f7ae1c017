#include "velk_agents/constants.hpp"

#include <filesystem>

namespace velk_agents::constants {

const std::string& BASE_DIR() {
    // The directory of the constants module: the package's header directory, made absolute
    // once and kept for the life of the process.
    static const std::string dir =
        std::filesystem::absolute(std::filesystem::path(VELK_AGENTS_PACKAGE_DIR)).lexically_normal().string();
    return dir;
}

}  // namespace velk_agents::constants
