#include "qira_core/telemetry/client.hpp"

#include "qira_core/logger/secret_masking.hpp"

#include <http/client.hpp>
#include <logging/logger.hpp>
#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>
#include <velk/stop_signals.hpp>

#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qira_core::telemetry {

namespace json = boost::json;

namespace {

constexpr const char* CLIENT_NAME = "velk-agents/0.1.0";

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string iso_time(double seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    int ms = static_cast<int>((seconds - static_cast<double>(t)) * 1000);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, ms);
    return out;
}

velk::logging::Logger& log() { return velk::logging::get_logger("qira_core.telemetry"); }

// Retry-After in seconds, or the service's rate-limit header's first window.
std::optional<std::chrono::seconds> retry_after(const velk::http::Response& r) {
    for (const char* h : {"Retry-After", "X-Sentry-Rate-Limits"}) {
        if (auto v = r.header(h)) {
            try {
                double s = std::stod(*v);
                if (s >= 0 && s < 24 * 3600) return std::chrono::seconds(static_cast<long long>(s + 0.999));
            } catch (const std::exception&) {
            }
        }
    }
    return std::nullopt;
}

}  // namespace

struct TelemetryClient::Impl {
    Dsn dsn;
    ClientOptions options;
    std::string url;
    std::string auth;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::string> queue;
    bool in_flight = false;
    bool stopping = false;
    std::size_t sent = 0;
    std::size_t dropped = 0;
    std::chrono::steady_clock::time_point paused_until{};
    std::thread worker;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;  // stopping with nothing left
            std::string envelope = std::move(queue.front());
            queue.pop_front();
            if (std::chrono::steady_clock::now() < paused_until) {
                ++dropped;
                idle.notify_all();
                continue;
            }
            in_flight = true;
            lock.unlock();
            post(std::move(envelope));
            lock.lock();
            in_flight = false;
            idle.notify_all();
        }
    }

    void post(std::string envelope) {
        velk::http::Request req;
        req.method = "POST";
        req.url = url;
        req.headers.set("Content-Type", "application/x-sentry-envelope");
        req.headers.set("X-Sentry-Auth", auth);
        req.body = std::move(envelope);
        velk::http::ClientOptions copts;
        copts.timeout = options.timeout;
        bool ok = false;
        std::optional<std::chrono::seconds> pause;
        try {
            velk::http::Response resp = velk::run_sync([&] { return velk::http::fetch(req, copts); });
            ok = resp.ok();
            if (resp.status == 429) pause = retry_after(resp).value_or(options.default_retry_after);
            if (!ok) log().warning("Telemetry envelope refused: HTTP " + std::to_string(resp.status));
        } catch (const std::exception& e) {
            // The HTTP layer's texts carry no headers, so the key never shows here.
            log().warning(std::string("Telemetry envelope not sent: ") + e.what());
        }
        std::lock_guard g(mutex);
        if (ok) ++sent;
        else ++dropped;
        if (pause) paused_until = std::chrono::steady_clock::now() + *pause;
    }
};

TelemetryClient::TelemetryClient(Dsn dsn, ClientOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->dsn = std::move(dsn);
    impl_->options = std::move(options);
    if (impl_->options.queue_capacity == 0) impl_->options.queue_capacity = 1;
    impl_->url = impl_->dsn.envelope_url();
    impl_->auth = impl_->dsn.auth_header(CLIENT_NAME);
    Impl* impl = impl_.get();
    impl_->worker = velk::start_thread_without_stop_signals([impl] { impl->run(); });  // never takes a stop signal
}

TelemetryClient::~TelemetryClient() {
    flush(impl_->options.timeout);
    {
        std::lock_guard g(impl_->mutex);
        impl_->stopping = true;
        impl_->dropped += impl_->queue.size();
        impl_->queue.clear();
    }
    impl_->wake.notify_all();
    impl_->worker.join();
}

std::string TelemetryClient::capture_event(json::object event, const std::string& item_type) {
    std::string id = velk::uuid4_hex();
    event["event_id"] = id;
    if (!event.contains("timestamp")) event["timestamp"] = now_seconds();
    event["platform"] = "native";
    event["environment"] = impl_->options.environment;
    if (!impl_->options.release.empty()) event["release"] = impl_->options.release;
    // Values under secret keys never leave the process, whatever send_default_pii says.
    logger::mask_secret_values(event);
    std::string payload = json::serialize(event);
    json::object header{{"event_id", id}, {"sent_at", iso_time(now_seconds())}};
    json::object item{{"type", item_type}, {"length", payload.size()}};
    std::string envelope = json::serialize(header) + "\n" + json::serialize(item) + "\n" + payload + "\n";
    {
        std::lock_guard g(impl_->mutex);
        if (impl_->queue.size() >= impl_->options.queue_capacity) {
            impl_->queue.pop_front();
            ++impl_->dropped;
        }
        impl_->queue.push_back(std::move(envelope));
    }
    impl_->wake.notify_one();
    return id;
}

std::string TelemetryClient::capture_exception(const std::exception_ptr& error) {
    json::object exc{{"type", velk::error_kind(error)}, {"value", velk::error_text(error)}};
    json::object event{{"level", "error"}, {"exception", json::object{{"values", json::array{exc}}}}};
    return capture_event(std::move(event));
}

std::string TelemetryClient::capture_message(const std::string& message, const std::string& level) {
    return capture_event(json::object{{"level", level}, {"message", json::object{{"formatted", message}}}});
}

std::string TelemetryClient::capture_span(const SpanRecord& span) {
    json::object trace{{"trace_id", velk::uuid4_hex()},
                       {"span_id", velk::uuid4_hex().substr(0, 16)},
                       {"op", "function"},
                       {"status", span.status}};
    json::object event{{"type", "transaction"},
                       {"transaction", span.name},
                       {"start_timestamp", span.start_timestamp},
                       {"timestamp", span.timestamp},
                       {"contexts", json::object{{"trace", std::move(trace)}}}};
    if (!span.exception_type.empty()) event["tags"] = json::object{{"exception.type", span.exception_type}};
    return capture_event(std::move(event), "transaction");
}

bool TelemetryClient::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->idle.wait_for(lock, timeout, [&] { return impl_->queue.empty() && !impl_->in_flight; });
}

std::size_t TelemetryClient::sent() const {
    std::lock_guard g(impl_->mutex);
    return impl_->sent;
}

std::size_t TelemetryClient::dropped() const {
    std::lock_guard g(impl_->mutex);
    return impl_->dropped;
}

const ClientOptions& TelemetryClient::options() const noexcept { return impl_->options; }
const Dsn& TelemetryClient::dsn() const noexcept { return impl_->dsn; }

}  // namespace qira_core::telemetry
