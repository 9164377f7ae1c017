/*
 * Forwards each call to the process's logging functions by name, keeping no state in the manager
 * itself.
 */
#include "velk_core/utils/logger_manager.hpp"

namespace velk_core::utils {

velk::logging::Logger& LoggerManager::get_logger(std::string_view name) const {
    return velk::logging::get_logger(name);
}

void LoggerManager::set_level(int level, std::string_view name) const {
    velk::logging::get_logger(name).set_level(level);
}

}  // namespace velk_core::utils
