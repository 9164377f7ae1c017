#pragma once
/// @file
/// @brief The formatter base in '%' style.

#include "logging/record.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::logging {

/// @brief The exception as formatted text: "<Kind>: <what>\n" (only "<Kind>\n" when the text
/// is empty), preceded by its causes, innermost first, each followed by the line that links it
/// to the next. C++ keeps no traceback, so this is all there is. Empty for a null pointer.
std::string format_exception_text(const std::exception_ptr& e);

/// @brief Turns a record into text with a format in '%' style: `%(name)s`, `%(levelname)-8s`,
/// `%(msecs)03d`, `%(lineno)d`, `%%`; any record attribute can be named.
///
/// `format` sets the record's "message" attribute (and "asctime" when the format uses it),
/// fills the format, then appends exception text and stack information on further lines.
///
/// @par Errors
/// The constructor throws `velk::ValueError` "Invalid format '<fmt>' for '%' style" when
/// the format holds no field. `format` throws `velk::ValueError` "Formatting field not found
/// in record: '<name>'" for an unknown field and `velk::TypeError` for a value that does not
/// fit its conversion.
/// @par Thread safety
/// A formatter never changes after construction; one instance serves every thread.
class Formatter {
public:
    /// @param fmt the format, "%(message)s" when absent.
    /// @param datefmt the `strftime` format of "asctime"; when absent or empty,
    ///        "%Y-%m-%d %H:%M:%S,<msecs>".
    explicit Formatter(std::optional<std::string> fmt = std::nullopt,
                       std::optional<std::string> datefmt = std::nullopt);
    virtual ~Formatter();

    Formatter(const Formatter&) = default;
    Formatter& operator=(const Formatter&) = default;

    /// The whole text of the record.
    virtual std::string format(LogRecord& record) const;

    /// The record's creation time in local time, by `datefmt`.
    virtual std::string format_time(const LogRecord& record,
                                    const std::optional<std::string>& datefmt) const;

    /// The exception text, without its last line end.
    virtual std::string format_exception(const std::exception_ptr& e) const;

    /// Fills the format from the record's fields (no exception text).
    std::string format_message(const LogRecord& record) const;

    /// True when the format names "asctime".
    bool uses_time() const noexcept { return uses_time_; }

    const std::string& fmt() const noexcept { return fmt_; }
    const std::optional<std::string>& datefmt() const noexcept { return datefmt_; }

    struct Segment;

private:
    std::string fmt_;
    std::optional<std::string> datefmt_;
    std::shared_ptr<const std::vector<Segment>> segments_;
    bool uses_time_ = false;
};

}  // namespace velk::logging
