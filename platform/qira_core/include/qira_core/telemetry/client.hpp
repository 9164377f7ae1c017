#pragma once
/// @file
/// @brief `TelemetryClient`: sends error and transaction events to the error service's
/// envelope endpoint in the background.

#include "qira_core/telemetry/dsn.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace qira_core::telemetry {

/// @brief Settings of a client.
struct ClientOptions {
    std::string environment = "production";
    std::string release;
    /// Events waiting to be sent at most; when full the oldest is dropped (and counted).
    std::size_t queue_capacity = 100;
    /// Bounds connecting and reading of one envelope post.
    std::chrono::milliseconds timeout{5000};
    /// Rate-limit pause after a 429 without a usable Retry-After.
    std::chrono::seconds default_retry_after{60};
    /// Events carry request data and user details when true. Secrets are masked either way.
    bool send_default_pii = false;
};

/// @brief A finished span of an instrumented operation: only its name, its times, its
/// status and the type of the exception that ended it.
struct SpanRecord {
    std::string name;
    double start_timestamp = 0;  ///< seconds since the epoch
    double timestamp = 0;
    std::string status = "ok";  ///< "ok" or "internal_error"
    std::string exception_type;  ///< empty when it succeeded
};

/// @brief The background sender.
///
/// `capture_*` build an event, mask values under secret keys (key, token, secret,
/// password, auth, authorization, cookie ...) and queue it; one worker thread posts the
/// queued envelopes. A 429 answer pauses sending for its Retry-After (events of the pause
/// are dropped and counted); a failed post drops its event. Nothing is retried.
/// @par Thread safety
/// Every member may be called from any thread.
/// @par Lifetimes
/// Destruction flushes for up to one `timeout`, then stops the worker.
class TelemetryClient {
public:
    TelemetryClient(Dsn dsn, ClientOptions options);
    ~TelemetryClient();
    TelemetryClient(const TelemetryClient&) = delete;
    TelemetryClient& operator=(const TelemetryClient&) = delete;

    /// An error event for an exception: its type and message.
    std::string capture_exception(const std::exception_ptr& error);
    std::string capture_message(const std::string& message, const std::string& level = "info");
    /// A transaction event for one span.
    std::string capture_span(const SpanRecord& span);
    /// Queues an event as given (after masking); answers its event id.
    std::string capture_event(boost::json::object event, const std::string& item_type = "event");

    /// Waits until the queue is empty and nothing is in flight, or the time is up; true
    /// when everything queued before the call was handled.
    bool flush(std::chrono::milliseconds timeout);

    std::size_t sent() const;
    std::size_t dropped() const;
    const ClientOptions& options() const noexcept;
    const Dsn& dsn() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qira_core::telemetry
