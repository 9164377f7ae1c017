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
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qira_core::telemetry {

/// @brief Settings of a client.
struct ClientOptions {
    std::string environment = "production";
    std::string release;
    /// Events waiting to be sent at most; when full the oldest is dropped (and counted).
    std::size_t queue_capacity = 1024;
    /// Bounds each envelope's post (connecting, sending, reading its answer; a batch has
    /// this much an envelope in all), and the flush of a client that is destroyed.
    std::chrono::milliseconds timeout{5000};
    /// Rate-limit pause after a 429 without a usable Retry-After.
    std::chrono::seconds default_retry_after{60};
    /// Events carry request data and user details when true. Secrets are masked either way.
    bool send_default_pii = false;
};

/// @brief The background sender.
///
/// `capture_*` build an event, mask values under secret keys (key, token, secret,
/// password, auth, authorization, cookie ...) and queue it; one worker thread posts the
/// queued envelopes, up to 32 at a time in their order, pipelined on one kept connection
/// (a batch that is not full waits up to 20 ms for more; `flush` sends it at once). A 429 answer pauses sending for its Retry-After (events of the pause
/// are dropped and counted); a failed post drops its event. Nothing is retried.
/// @par Thread safety
/// Every member may be called from any thread.
/// @par Lifetimes
/// Destruction is `shutdown(timeout)`.
class TelemetryClient {
public:
    TelemetryClient(Dsn dsn, ClientOptions options);
    ~TelemetryClient();
    TelemetryClient(const TelemetryClient&) = delete;
    TelemetryClient& operator=(const TelemetryClient&) = delete;

    /// An error event for an exception: its type and message, under `trace` (the
    /// "contexts"."trace" of the event: trace_id, span_id) when given.
    std::string capture_exception(const std::exception_ptr& error, boost::json::object trace = {});
    std::string capture_message(const std::string& message, const std::string& level = "info");
    /// A transaction event (its "type" set to "transaction").
    std::string capture_transaction(boost::json::object transaction);
    /// A transaction that the tracer wrote itself, with no JSON tree made: `fields` are
    /// its members as JSON text without the braces (name, times, contexts, spans, tags),
    /// every value under a secret key masked already. The client adds the members of
    /// every event. Answers the event id.
    std::string capture_transaction_text(const std::string& trace_id, const std::string& name, std::string_view fields);
    /// The same with the fields given in parts, written one after another.
    std::string capture_transaction_text(const std::string& trace_id, const std::string& name,
                                         std::initializer_list<std::string_view> fields);
    /// Queues an event as given (after masking); answers its event id.
    std::string capture_event(boost::json::object event, const std::string& item_type = "event");

    /// Waits until the queue is empty and nothing is in flight, or the time is up; true
    /// when everything queued before the call was handled.
    bool flush(std::chrono::milliseconds timeout);
    /// Flushes, then stops sending, all within `timeout`: what is still queued then is
    /// dropped, and a post in flight is ended. Later events are dropped. True when
    /// everything was sent or refused before the bound.
    bool shutdown(std::chrono::milliseconds timeout);

    std::size_t sent() const;
    std::size_t dropped() const;
    const ClientOptions& options() const noexcept;
    const Dsn& dsn() const noexcept;

private:
    void enqueue(std::string envelope);
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::thread worker_;
};

}  // namespace qira_core::telemetry
