#pragma once
/// @file
/// @brief Masking of personal data in log messages.

#include <optional>
#include <string>
#include <string_view>

namespace qira_core::logger {

/// @brief Installs, once per logger name, a filter that masks e-mail addresses, phone
/// numbers, 16-digit identity numbers and tax numbers in every record that reaches that
/// logger's handlers, its own records and those of its descendants alike, before any handler
/// formats it: the message, every text inside the extra fields, the exception's text (and its
/// causes') and cached exception and stack texts. The masked record goes on masked to the
/// ancestors' handlers. Absent or empty name: the root logger.
///
/// Calling it again for a name already set up changes nothing. With
/// `pii_regex_process_enabled` false nothing is installed.
/// @par Thread safety
/// Safe to call from any thread.
void init_regex_pii_logging_handler(std::optional<std::string> logger_name = std::nullopt,
                                    bool pii_regex_process_enabled = true);

/// @brief The text with personal data masked. What is masked, as regular expressions (the
/// scanner that does it is hand-written for speed and matches exactly these, left to right,
/// the first rule that matches at a place winning):
/// - e-mail address, "[EMAIL]":
///   `(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}`
///   (the longest domain that ends in a label of letters);
/// - Indonesian tax number (NPWP), "[NPWP]": `\d{2}\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}(?!\d)` or a
///   standalone run of 15 digits `\d{15}(?!\w)`;
/// - 16-digit identity number (NIK), "[NIK]": `\d{16}(?!\w)`, or four groups of four split by
///   blanks `\d{4} \d{4} \d{4} \d{4}(?!\d)` or dashes `\d{4}-\d{4}-\d{4}-\d{4}(?!\d)`;
/// - phone number, "[PHONE]": Indonesian mobile `(?:\+62[ -]?|62|0)8(?:[ -]?\d){8,11}(?!\d)`,
///   or international `\+\d(?:[ -]?\d){7,14}(?!\d)`.
/// Every number rule starts only where no letter, digit, '_' or '+' comes before, and nothing
/// is masked where a letter follows at once ("0812345678901abc" is an identifier).
std::string mask_pii(std::string_view text);

/// @brief Appends the masked text to `out` when there is anything to mask; false (and `out`
/// untouched) when the text holds no personal data.
bool mask_pii_into(std::string_view text, std::string& out);

}  // namespace qira_core::logger
