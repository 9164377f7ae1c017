#pragma once
/// @file
/// @brief One log record: what was logged, where, when and by whom.

#include <boost/json/object.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velk::logging {

/// @brief The record that a logger builds for one logging call and hands to its filters and
/// handlers.
///
/// The standard attributes are members. Everything else the record carries lives in
/// `attributes`, in the order it was set: first the caller's extra fields, then attributes
/// that filters and formatters add later ("message" and "asctime" from a `Formatter`).
/// Setting an existing attribute again keeps its place.
///
/// @par Lifetimes
/// `pathname`, `filename`, `module` and `funcName` view text of static storage (the source
/// location of the logging call); keep it that way when building a record by hand.
struct LogRecord {
    std::string name;        ///< logger name
    std::string msg;         ///< the message (there are no separate arguments)
    std::string levelname;
    int levelno = 0;
    std::string_view pathname = "(unknown file)";
    std::string_view filename = "(unknown file)";
    std::string_view module = "unknown";
    int lineno = 0;
    std::string_view funcName = "(unknown function)";
    double created = 0;          ///< seconds since the epoch
    double msecs = 0;            ///< whole milliseconds of `created`
    double relativeCreated = 0;  ///< milliseconds since the logging layer was loaded
    std::uint64_t thread = 0;
    std::string threadName;
    std::int64_t process = 0;
    std::string processName;
    std::exception_ptr exc_info;         ///< the exception the record carries, or null
    std::optional<std::string> exc_text; ///< cached formatted exception
    std::optional<std::string> stack_info;
    boost::json::object attributes;      ///< extra fields, then attributes set later

    /// The message with its arguments filled in (the message itself: there are no arguments).
    const std::string& get_message() const noexcept { return msg; }

    /// Sets an attribute: an existing one keeps its place, a new one goes to the end.
    void set_attribute(std::string_view key, boost::json::value value);

    /// The attribute of that name, or null when there is none.
    const boost::json::value* find_attribute(std::string_view key) const noexcept;
};

/// @brief True for the 21 standard attribute names that a formatter copying "every other
/// attribute" skips: the record's own fields plus `args` and `getMessage`.
bool is_standard_attribute(std::string_view name) noexcept;

/// @brief Fills time, thread and process fields of a record with the current values.
void stamp_record(LogRecord& record);

/// @brief The name of the calling thread as records show it: "MainThread" for the thread that
/// loaded the program, "Thread-<n>" for others unless named with `set_thread_name`.
const std::string& current_thread_name();

/// @brief Names the calling thread for its log records.
void set_thread_name(std::string name);

}  // namespace velk::logging
