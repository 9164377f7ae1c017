/*
 * Hands a fixed text of sample personal data to a named logger, guarded so that repeated calls log
 * it a single time.
 */
#include "pii_logger_example.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include <logging/levels.hpp>

#include <mutex>

namespace velk_examples::hello_world_pii_logger {

// Invented samples of the forms the masking is meant to catch.
const std::string sensitive_info =
    "NIK 3201234567890123\n"
    "Email budi.santoso@example.co.id\n"
    "Telepon +628123456789 dan 0812345678901.\n"
    "NPWP 12.345.678.9-012.345";

void run(std::string_view logger_name) {
    static std::once_flag once;
    // The first call decides the logger; a later call with another name does nothing. If the body
    // throws, the flag stays unset and the next call tries again.
    std::call_once(once, [&] {
        auto& logger = velk_agents::utils::LoggerManager().get_logger(logger_name);
        logger.set_level(velk::logging::DEBUG);
        logger.info("Logging sensitive information for processing: \n" + sensitive_info);
    });
}

}  // namespace velk_examples::hello_world_pii_logger
