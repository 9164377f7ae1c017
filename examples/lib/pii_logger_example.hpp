#pragma once
/// @file
/// @brief The PII-masked logging example: one record with sample personal data, logged
/// through a logger of the logger manager, which masks it before any handler writes it.

#include <string>
#include <string_view>

namespace velk_examples::hello_world_pii_logger {

/// Four sample lines (identity number, e-mail, two telephone numbers, tax number), no line
/// break at the end.
extern const std::string sensitive_info;

/// Takes the logger `logger_name` from the logger manager (which installs the masking for
/// that name), sets it to DEBUG and logs the samples at INFO. Once per process.
void run(std::string_view logger_name);

}  // namespace velk_examples::hello_world_pii_logger
