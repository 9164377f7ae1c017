#pragma once
/// @file
/// @brief Loggers in a dotted hierarchy.

#include "logging/filter.hpp"
#include "logging/handler.hpp"
#include "logging/levels.hpp"
#include "logging/record.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace velk::logging {

/// @brief What a logging call carries besides level and message.
struct LogOptions {
    /// Extra record attributes, in order. A standard attribute name, "message" or "asctime"
    /// is refused with `velk::KeyError` ("Attempt to overwrite '<name>' in LogRecord").
    boost::json::object extra;
    /// Attach `std::current_exception()` (nothing when no exception is being handled).
    bool exc_info = false;
    /// Or attach this exception (wins over `exc_info`).
    std::exception_ptr exception;
};

/// @brief A named logger. Records go through its filters, then to its handlers and, while
/// `propagate` is set, to those of its ancestors.
///
/// A logger without a level of its own (NOTSET) follows the nearest ancestor that has one.
/// @par Thread safety
/// Every member may be called from any thread.
/// @par Lifetimes
/// Loggers are created by `get_logger` and live until the process ends.
class Logger {
public:
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const noexcept { return name_; }
    Logger* parent() const noexcept { return parent_; }

    /// Own level; NOTSET follows the ancestors.
    void set_level(int level) noexcept { level_.store(level, std::memory_order_relaxed); }
    int level() const noexcept { return level_.load(std::memory_order_relaxed); }
    int get_effective_level() const noexcept;
    bool is_enabled_for(int level) const noexcept { return level >= get_effective_level(); }

    void set_propagate(bool propagate) noexcept { propagate_.store(propagate, std::memory_order_relaxed); }
    bool propagate() const noexcept { return propagate_.load(std::memory_order_relaxed); }

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    std::vector<std::shared_ptr<Handler>> handlers() const;

    /// Logger filters see only records logged on this logger, not those of its children.
    void add_filter(std::shared_ptr<Filter> filter);
    void remove_filter(const std::shared_ptr<Filter>& filter);
    std::vector<std::shared_ptr<Filter>> filters() const;

    void log(int level, std::string_view msg, LogOptions options = {},
             std::source_location where = std::source_location::current());
    void debug(std::string_view msg, boost::json::object extra = {},
               std::source_location where = std::source_location::current());
    void info(std::string_view msg, boost::json::object extra = {},
              std::source_location where = std::source_location::current());
    void warning(std::string_view msg, boost::json::object extra = {},
                 std::source_location where = std::source_location::current());
    void error(std::string_view msg, boost::json::object extra = {},
               std::source_location where = std::source_location::current());
    void critical(std::string_view msg, boost::json::object extra = {},
                  std::source_location where = std::source_location::current());
    /// ERROR with the exception being handled.
    void exception(std::string_view msg, boost::json::object extra = {},
                   std::source_location where = std::source_location::current());

    /// Builds the record of a call (no level check).
    LogRecord make_record(int level, std::string_view msg, LogOptions options,
                          const std::source_location& where) const;

    /// Runs the filters, then hands the record to the handlers up the hierarchy.
    void handle(LogRecord& record);

private:
    friend class LoggerRegistry;
    Logger(std::string name, Logger* parent, int level);

    void call_handlers(LogRecord& record);

    std::string name_;
    Logger* parent_;
    std::atomic<int> level_;
    std::atomic<bool> propagate_{true};
    mutable std::mutex lock_;
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers_;
    std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters_;
};

/// @brief Logs the message the first time this key is seen in the process and never again
/// (deprecation notices and the like). True when it was logged now.
/// @par Thread safety
/// Of two threads that race with one key, exactly one logs.
bool log_once(Logger& logger, int level, std::string_view key, std::string_view msg,
              std::source_location where = std::source_location::current());

/// @brief Called with every record at ERROR or above once its handlers have had it (their
/// filters may have masked it): how the telemetry layer sends error records as events.
/// One hook per process; null removes it. The hook must not throw.
using ErrorRecordHook = void (*)(const LogRecord& record);
void set_error_record_hook(ErrorRecordHook hook) noexcept;

/// @brief The logger of that dotted name, created (with its ancestors) on first request; the
/// root logger "root" (level WARNING) for an empty name or "root".
Logger& get_logger(std::string_view name = {});

}  // namespace velk::logging
