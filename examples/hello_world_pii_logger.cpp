// A logger from the logger manager with PII masking switched on. The program logs one record
// whose text carries sample personal data (an identity-card number, an e-mail address, two
// telephone numbers and a taxpayer number) through a logger for which the logger manager has
// installed the masking filter, so the record reaches standard error with each datum
// replaced by its mask. It takes no arguments and prints nothing on standard output.

#include "velk_agents/utils/logger_manager.hpp"

#include <logging/levels.hpp>

#include <string>

namespace {

// Invented samples of the forms the masking is meant to catch.
const std::string sensitive_info =
    "NIK 3201234567890123\n"
    "Email budi.santoso@example.co.id\n"
    "Telepon +628123456789 dan 0812345678901.\n"
    "NPWP 12.345.678.9-012.345";

}  // namespace

int main() {
    // Run as a program, the module's logger carries the name "__main__"; taking it from the
    // logger manager installs the masking for that name.
    auto& logger = velk_agents::utils::LoggerManager().get_logger("__main__");
    logger.set_level(velk::logging::DEBUG);
    logger.info("Logging sensitive information for processing: \n" + sensitive_info);
    return 0;
}
