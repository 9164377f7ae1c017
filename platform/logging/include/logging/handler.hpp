#pragma once
/// @file
/// @brief Handlers: where records go.

#include "logging/filter.hpp"
#include "logging/formatter.hpp"
#include "logging/record.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

namespace velk::logging {

/// @brief Base of every handler: a level, filters, a formatter and its own lock.
///
/// @par Thread safety
/// `handle` runs filters and `emit` while holding the handler's lock (recursive, so a
/// formatter that logs to the same handler does not deadlock); `set_formatter` takes it too.
/// @par Errors
/// A failure while emitting goes to `handle_error`, which writes it to stderr and drops the
/// record; logging never throws into the caller.
class Handler {
public:
    explicit Handler(int level = 0);
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    void set_level(int level) noexcept { level_.store(level, std::memory_order_relaxed); }
    int level() const noexcept { return level_.load(std::memory_order_relaxed); }

    void set_formatter(std::shared_ptr<const Formatter> formatter);
    std::shared_ptr<const Formatter> formatter() const;

    void add_filter(std::shared_ptr<Filter> filter);
    void remove_filter(const std::shared_ptr<Filter>& filter);

    /// Filters, then emits under the lock. True when the record passed the filters.
    bool handle(LogRecord& record);

    /// Writes the record. Called with the lock held.
    virtual void emit(LogRecord& record) = 0;

    /// Reports a failure of `emit` on stderr: "--- Logging error ---", the error, the message.
    virtual void handle_error(const LogRecord& record, const std::exception_ptr& error);

    /// Text of the record by the handler's formatter (a default one when none is set).
    std::string format(LogRecord& record) const;

protected:
    std::recursive_mutex& lock() const noexcept { return lock_; }

private:
    std::atomic<int> level_;
    mutable std::recursive_mutex lock_;
    std::shared_ptr<const Formatter> formatter_;
    std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters_;
    mutable std::mutex filters_lock_;
};

/// @brief Writes each record and a terminator ("\n") to a stream, flushing after each.
/// @par Lifetimes
/// The stream must outlive the handler (or be replaced with `set_stream` first).
class StreamHandler : public Handler {
public:
    /// On `std::cerr`.
    StreamHandler();
    explicit StreamHandler(std::ostream& stream);

    void emit(LogRecord& record) override;

    /// Replaces the stream; returns the old one.
    std::ostream& set_stream(std::ostream& stream);
    std::ostream& stream() const;

    void set_terminator(std::string terminator);

private:
    std::ostream* stream_;
    std::string terminator_ = "\n";
};

}  // namespace velk::logging
