#pragma once
/// @file
/// @brief The process-wide logging set-up: JSON or coloured text lines on stderr.

#include "logging/logging.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_agents::utils {

/// Appended to a message that was cut.
inline constexpr std::string_view TRUNCATED_MESSAGE = "... [TRUNCATED]";
/// The longest message kept whole, in code points; a cut message is 500000 code points.
inline constexpr std::size_t MAX_MESSAGE_LENGTH = 499985;

/// ANSI colour sequences of the line frame.
inline constexpr std::string_view COLOR_GREY = "\x1b[90m";
inline constexpr std::string_view COLOR_RESET = "\x1b[0m";
/// Colour of a level that has none in `LOG_COLORS`.
inline constexpr std::string_view COLOR_WHITE = "\x1b[37m";

/// Message colour per numeric level.
inline const std::map<int, std::string> LOG_COLORS = {
    {velk::logging::DEBUG, "\x1b[0m"},  {velk::logging::INFO, "\x1b[32m"},
    {velk::logging::WARNING, "\x1b[33m"}, {velk::logging::ERROR, "\x1b[31m"},
    {velk::logging::CRITICAL, "\x1b[35m"},
};

/// The message colour of a level: its `LOG_COLORS` entry, else white.
std::string_view level_color(int levelno) noexcept;

/// Format text of the traditional output.
inline constexpr std::string_view DEFAULT_LOG_FORMAT =
    "\x1b[90m[%(asctime)s.%(msecs)03d %(name)s %(levelname)s]\x1b[0m %(message)s";
/// Date format of the traditional output.
inline constexpr std::string_view DEFAULT_DATE_FORMAT = "%d/%m/%Y %H:%M:%S";

/// The PII-masking platform library is part of every build.
inline constexpr bool QIRA_CORE_AVAILABLE = true;

/// @brief One JSON object per line: "level", "timestamp" (UTC ISO 8601), "message" (cut to
/// 500000 code points), "error" at ERROR and above, then the record's other attributes;
/// grey, with the message value in its level's colour.
///
/// Values under keys that name a secret (key, token, password, ...) are masked in the line.
/// @par Thread safety
/// Keeps no state; one instance serves every handler and thread.
class StandardizedFormatter : public velk::logging::Formatter {
public:
    StandardizedFormatter();
    std::string format(velk::logging::LogRecord& record) const override;

    /// The record's "error" attribute when it is a mapping, else the details of its
    /// exception {"message", "code": "EXCEPTION", "stacktrace"}, else none.
    static std::optional<boost::json::object> _extract_error_info(
        const velk::logging::LogRecord& record);
};

/// @brief The traditional output: the '%' format with the message in its level's colour.
///
/// Formats a copy of the record, so the record itself (and what other handlers see) stays
/// unchanged.
class ColoredFormatter : public velk::logging::Formatter {
public:
    ColoredFormatter(std::string fmt, std::optional<std::string> datefmt);
    std::string format(velk::logging::LogRecord& record) const override;
};

/// @brief The process-wide owner of the logging set-up. Every construction is a handle to one
/// shared state; the first takes over the root logger (its handlers removed, one JSON handler
/// on stderr, level INFO, no propagation).
/// @par Thread safety
/// Construction is serialised; the other members may be called from any thread.
class LoggerManager {
public:
    LoggerManager();

    /// The logger of that name (the root logger for an empty name), with the PII-masking
    /// filter installed for it.
    velk::logging::Logger& get_logger(std::string_view name = {});

    /// Sets the root logger's level.
    void set_level(int level);

    /// "standardized" or "traditional"; every controlled handler gets a new formatter.
    /// @throws velk::ValueError "output_format must be either 'standardized' or 'traditional'"
    void set_output_format(std::string_view output_format);

    /// Traditional output only: new format text, date format kept.
    /// @throws velk::ValueError outside traditional output, or for a format without fields.
    void set_log_format(std::string_view log_format);

    /// Traditional output only: new date format, format text kept.
    /// @throws velk::ValueError outside traditional output.
    void set_date_format(std::string_view date_format);

    /// Installs the handler with the current formatter on the root logger (null: TypeError).
    void add_handler(std::shared_ptr<velk::logging::Handler> handler);

    /// The current output format, "standardized" or "traditional".
    std::string output_format() const;
    /// The current formatter.
    std::shared_ptr<const velk::logging::Formatter> formatter() const;
    /// The controlled handlers: the default stderr handler first, then those added.
    std::vector<std::shared_ptr<velk::logging::Handler>> handlers() const;

    /// The one-time set-up of the root logger, run by the first construction.
    static void _initialize_root_logger();
    /// Installs the PII-masking filter for that logger name; failures are logged, not raised.
    static void _init_qira_logger(std::optional<std::string_view> logger_name = std::nullopt);
};

namespace detail {
/// The initialiser `_init_qira_logger` calls; tests replace it to see its failure path.
using PiiInitializer = std::function<void(std::optional<std::string> logger_name,
                                          bool pii_regex_process_enabled)>;
/// Replaces the initialiser; an empty function restores the platform library's.
void set_pii_initializer(PiiInitializer initializer);
}  // namespace detail

}  // namespace velk_agents::utils
