#include "qira_core/telemetry/client.hpp"

#include "qira_core/logger/secret_masking.hpp"
#include "ids.hpp"

#include <http/client.hpp>
#include <logging/logger.hpp>
#include <velk/errors.hpp>
#include <velk/json_text.hpp>
#include <velk/run_sync.hpp>
#include <velk/stop_signals.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <vector>

namespace qira_core::telemetry {

namespace json = boost::json;

namespace {

constexpr const char* CLIENT_NAME = "velk-agents/0.1.0";
constexpr const char* SDK_VERSION = "0.1.0";
// The "sdk" member of every event and envelope header, as JSON.
constexpr std::string_view SDK_JSON = R"({"name":"velk-agents.native","version":"0.1.0"})";

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Writes "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 bytes) of a time in seconds since the epoch at
// `out`, by integer arithmetic (the civil date of a day count), as cheap as it can be for
// every envelope.
void write_iso_time(char* out, double seconds) {
    const long long ms_total = static_cast<long long>(seconds * 1000.0);
    long long days = ms_total / 86400000;
    long long ms_of_day = ms_total % 86400000;
    if (ms_of_day < 0) {
        ms_of_day += 86400000;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::memcpy(out, "0000-00-00T00:00:00.000Z", 24);
    auto put = [out](std::size_t at, long long value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, ms_of_day / 3600000, 2);
    put(14, ms_of_day / 60000 % 60, 2);
    put(17, ms_of_day / 1000 % 60, 2);
    put(20, ms_of_day % 1000, 3);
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
    // Settings as JSON texts, for the transactions written without a tree.
    std::string environment_json;
    std::string release_json;
    std::string public_key_json;
    // What an envelope header's trace context holds after its trace id, and a
    // transaction's members after its event id: the same for every envelope.
    std::string trace_context_tail;
    std::string transaction_head_tail;

    // The head of an envelope of one item, written to `out`: the envelope's header, with
    // the trace's sampling context when the event has a trace (`trace_id_json`, and the
    // transaction's name, are JSON texts), and the item's header for a payload of
    // `payload_size` bytes of the type `item_type_json` (a JSON string). The payload and a
    // line break follow it.
    void envelope_head(std::string& out, std::string_view id, std::optional<std::string_view> trace_id_json,
                       std::optional<std::string_view> transaction_json, std::string_view item_type_json,
                       std::size_t payload_size) const {
        using sv = std::string_view;
        char sent_at[24], length[24];
        write_iso_time(sent_at, now_seconds());
        const sv length_text(length, static_cast<std::size_t>(
                                         std::to_chars(length, length + sizeof length, payload_size).ptr - length));
        const bool trace = trace_id_json.has_value(), transaction = trace && transaction_json;
        // One growth of `out` for the whole head.
        velk::append_pieces(out, R"({"event_id":")", id, R"(","sent_at":")", sv(sent_at, 24), R"(","sdk":)", SDK_JSON,
                            trace ? sv(R"(,"trace":{"trace_id":)") : sv(), trace ? *trace_id_json : sv(),
                            trace ? sv(trace_context_tail) : sv(), transaction ? sv(R"(,"transaction":)") : sv(),
                            transaction ? *transaction_json : sv(), trace ? sv("}") : sv(), "}\n{\"type\":",
                            item_type_json, R"(,"length":)", length_text, "}\n");
    }

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::string> queue;
    bool in_flight = false;
    bool stopping = false;
    bool worker_done = false;
    std::size_t sent = 0;
    std::size_t dropped = 0;
    std::chrono::steady_clock::time_point paused_until{};
    // The worker's own loop, run for each post, and its kept-alive connections to the
    // service: one connection carries envelope after envelope, instead of a connect (and
    // a new loop) per envelope.
    boost::asio::io_context loop;
    velk::http::ConnectionPool pool{1};
    // Set while a post runs: `abort` ends it from another thread.
    boost::asio::io_context* posting = nullptr;
    std::shared_ptr<boost::asio::cancellation_signal> post_cancel;
    // What every envelope's request carries but its body, made once.
    velk::http::Request request_template;
    // The answer's header fields the worker reads; the others are passed over.
    velk::http::PipelineOptions pipeline_template;

    // Envelopes sent together at most: one write of all of them and one wait for their
    // answers (pipelined on the kept connection), in the order they were captured. Large,
    // so that the worker wakes seldom: each of its runs takes the serving threads' core
    // and caches from them for a while, whatever it sends.
    static constexpr std::size_t MAX_BATCH = 256;
    // The batch the worker waits to fill, and sends at most: half the queue at most, so
    // that a small queue never drops envelopes while a batch fills, and what is in flight
    // and queued stays within a batch and the queue.
    std::size_t full_batch = MAX_BATCH;
    // How long a batch that is not full waits for more envelopes; a flush or a shutdown
    // ends the wait at once.
    static constexpr std::chrono::milliseconds BATCH_WAIT{20};
    // How long a batch waits after it is written before reading its answers.
    static constexpr std::chrono::microseconds ANSWERS_SETTLE{1000};
    int flushing = 0;       // flush calls waiting
    bool lingering = false;  // the worker waits for a batch to fill: only a full one wakes it

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping || queue.empty()) break;
            if (queue.size() < full_batch && flushing == 0) {
                lingering = true;
                wake.wait_for(lock, BATCH_WAIT, [&] { return stopping || flushing > 0 || queue.size() >= full_batch; });
                lingering = false;
            }
            if (stopping) break;
            std::vector<std::string> batch;
            while (!queue.empty() && batch.size() < full_batch) {
                std::string envelope = std::move(queue.front());
                queue.pop_front();
                if (std::chrono::steady_clock::now() < paused_until) ++dropped;
                else batch.push_back(std::move(envelope));
            }
            if (batch.empty()) {
                idle.notify_all();
                continue;
            }
            in_flight = true;
            lock.unlock();
            post(std::move(batch));
            lock.lock();
            in_flight = false;
            idle.notify_all();
        }
        worker_done = true;
        idle.notify_all();
    }

    // One batch, each answer within `timeout` and the whole batch within that much an
    // envelope: a receiver that answers slowly but never goes silent (a byte at a time)
    // cannot hold the worker longer, and a shutdown ends the batch at once.
    void post(std::vector<std::string> batch) {
        namespace asio = boost::asio;
        const std::size_t count = batch.size();
        velk::http::ClientOptions copts;
        copts.timeout = options.timeout;
        copts.keep_alive = true;
        velk::http::PipelineOptions popts = pipeline_template;
        popts.deadline = std::chrono::steady_clock::now() + options.timeout * static_cast<long>(count);
        bool aborted = false;
        asio::io_context& ctx = loop;
        ctx.restart();
        auto cancel = std::make_shared<asio::cancellation_signal>();
        {
            std::lock_guard g(mutex);
            if (stopping) {
                dropped += count;
                return;
            }
            posting = &ctx;
            post_cancel = cancel;
        }
        velk::http::PipelinedAnswers answers;
        std::exception_ptr error;
        asio::co_spawn(ctx, pool.fetch_all(request_template, std::move(batch), copts, std::move(popts)),
                       asio::bind_cancellation_slot(cancel->slot(),
                                                    [&](std::exception_ptr e, velk::http::PipelinedAnswers a) {
                                                        error = std::move(e);
                                                        answers = std::move(a);
                                                    }));
        {
            velk::LoopScope loop_scope;
            ctx.run();
        }
        {
            std::lock_guard g(mutex);
            posting = nullptr;
            post_cancel.reset();
        }
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& e) {
                // Cancelled by `abort`: the shutdown is ending it.
                if (e.code() == asio::error::operation_aborted) aborted = true;
                else log().warning(std::string("Telemetry envelope not sent: ") + e.what());
            } catch (const std::exception& e) {
                log().warning(std::string("Telemetry envelope not sent: ") + e.what());
            }
        } else if (answers.error) {
            try {
                std::rethrow_exception(answers.error);
            } catch (const std::exception& e) {
                // The HTTP layer's texts carry no headers, so the key never shows here.
                log().warning(std::string("Telemetry envelope not sent: ") + e.what());
            }
        }
        if (aborted) log().warning("Telemetry envelope not sent: the post was ended by the shutdown");
        std::size_t ok = 0;
        std::optional<std::chrono::seconds> pause;
        for (const auto& response : answers.responses) {
            if (response.ok()) ++ok;
            else log().warning("Telemetry envelope refused: HTTP " + std::to_string(response.status));
            if (response.status == 429) pause = retry_after(response).value_or(options.default_retry_after);
        }
        std::lock_guard g(mutex);
        sent += ok;
        dropped += count - ok;
        if (pause) paused_until = std::chrono::steady_clock::now() + *pause;
    }

    // Ends the post in flight at once (it counts as dropped). Called with the lock held.
    void abort_post() {
        if (!posting || !post_cancel) return;
        boost::asio::post(*posting, [signal = post_cancel] { signal->emit(boost::asio::cancellation_type::terminal); });
    }

    // Stops the worker: what is queued is dropped, a post in flight is ended. Waits for the
    // worker until `deadline`; true when it has ended.
    bool stop(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        stopping = true;
        dropped += queue.size();
        queue.clear();
        abort_post();
        wake.notify_all();
        return idle.wait_until(lock, deadline, [&] { return worker_done; });
    }
};

TelemetryClient::TelemetryClient(Dsn dsn, ClientOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->dsn = std::move(dsn);
    impl_->options = std::move(options);
    if (impl_->options.queue_capacity == 0) impl_->options.queue_capacity = 1;
    impl_->full_batch = std::clamp<std::size_t>(impl_->options.queue_capacity / 2, 1, Impl::MAX_BATCH);
    impl_->url = impl_->dsn.envelope_url();
    impl_->auth = impl_->dsn.auth_header(CLIENT_NAME);
    impl_->environment_json = json::serialize(json::string_view(impl_->options.environment));
    impl_->release_json = json::serialize(json::string_view(impl_->options.release));
    impl_->public_key_json = json::serialize(json::string_view(impl_->dsn.public_key));
    std::string& trace_tail = impl_->trace_context_tail;
    trace_tail = R"(,"public_key":)" + impl_->public_key_json + R"(,"environment":)" + impl_->environment_json +
                 R"(,"sample_rate":"1","sampled":"true")";
    if (!impl_->options.release.empty()) trace_tail += R"(,"release":)" + impl_->release_json;
    std::string& head_tail = impl_->transaction_head_tail;
    head_tail = R"(","platform":"native","environment":)" + impl_->environment_json;
    if (!impl_->options.release.empty()) head_tail += R"(,"release":)" + impl_->release_json;
    head_tail += ',';
    auto& request = impl_->request_template;
    request.method = "POST";
    request.url = impl_->url;
    request.headers.set("Content-Type", "application/x-sentry-envelope");
    request.headers.set("X-Sentry-Auth", impl_->auth);
    impl_->pipeline_template.keep_headers = std::vector<std::string>{"Retry-After", "X-Sentry-Rate-Limits"};
    // The service answers a batch's envelopes one by one: read together after a short
    // wait, they cost a read or two instead of a wake-up and a read each.
    impl_->pipeline_template.settle = Impl::ANSWERS_SETTLE;
    // The worker holds the state too: should it ever outlast a shutdown's bound, it is let
    // go and ends on its own.
    std::shared_ptr<Impl> impl = impl_;
    worker_ = velk::start_thread_without_stop_signals([impl] {
        // A background thread: its wake-ups (an answer come, a batch full) do not preempt
        // the application's threads, it runs when they leave the processor. It still gets
        // its fair share, so a busy application does not starve it.
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
        impl->run();
    });  // never takes a stop signal
}

TelemetryClient::~TelemetryClient() { shutdown(impl_->options.timeout); }

bool TelemetryClient::shutdown(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!worker_.joinable()) return true;
    bool flushed = flush(timeout);
    if (impl_->stop(deadline)) worker_.join();
    else worker_.detach();
    return flushed;
}

std::string TelemetryClient::capture_event(json::object event, const std::string& item_type) {
    std::string id = ids::random_hex128(true);
    event["event_id"] = id;
    if (!event.contains("timestamp")) event["timestamp"] = now_seconds();
    event["platform"] = "native";
    event["environment"] = impl_->options.environment;
    if (!impl_->options.release.empty()) event["release"] = impl_->options.release;
    // Values under secret keys never leave the process, whatever send_default_pii says.
    logger::mask_secret_values(event);
    event["sdk"] = json::object{{"name", "velk-agents.native"}, {"version", SDK_VERSION}};
    std::string payload = json::serialize(event);
    // The trace the event belongs to, for the service's sampling and its trace view.
    std::optional<std::string> trace_id_json, transaction_json;
    if (const auto* contexts = event.if_contains("contexts"); contexts && contexts->is_object()) {
        const auto* trace = contexts->as_object().if_contains("trace");
        const auto* trace_id = trace && trace->is_object() ? trace->as_object().if_contains("trace_id") : nullptr;
        if (trace_id) {
            trace_id_json = json::serialize(*trace_id);
            if (const auto* name = event.if_contains("transaction"); name && item_type == "transaction")
                transaction_json = json::serialize(*name);
        }
    }
    std::string envelope;
    envelope.reserve(payload.size() + 512);
    const std::string item_type_json = json::serialize(json::string_view(item_type));
    auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    impl_->envelope_head(envelope, id, view(trace_id_json), view(transaction_json), item_type_json, payload.size());
    envelope += payload;
    envelope += '\n';
    enqueue(std::move(envelope));
    return id;
}

std::string TelemetryClient::capture_transaction_text(const std::string& trace_id, const std::string& name,
                                                      std::string_view fields) {
    return capture_transaction_text(trace_id, name, {fields});
}

std::string TelemetryClient::capture_transaction_text(const std::string& trace_id, const std::string& name,
                                                      std::initializer_list<std::string_view> fields) {
    std::string id = ids::random_hex128(true);
    // Quoted in buffers of the thread that keep their room.
    thread_local std::string quoted_trace_id, quoted_name;
    quoted_trace_id.clear();
    quoted_name.clear();
    velk::append_json_string(quoted_trace_id, trace_id);
    velk::append_json_string(quoted_name, name);
    // The payload: its head, the fields, the sdk; written once straight after the
    // envelope's head, whose item header gives its length.
    constexpr std::string_view head = R"({"type":"transaction","event_id":")";
    constexpr std::string_view sdk_key = R"(,"sdk":)";
    std::size_t payload_size = head.size() + id.size() + impl_->transaction_head_tail.size() + sdk_key.size() +
                               SDK_JSON.size() + 1;
    for (std::string_view part : fields) payload_size += part.size();
    std::string envelope;
    envelope.reserve(payload_size + 512);
    impl_->envelope_head(envelope, id, quoted_trace_id, quoted_name, R"("transaction")", payload_size);
    velk::append_pieces(envelope, head, id, impl_->transaction_head_tail);
    for (std::string_view part : fields) envelope += part;
    velk::append_pieces(envelope, sdk_key, SDK_JSON, "}\n");
    enqueue(std::move(envelope));
    return id;
}

void TelemetryClient::enqueue(std::string envelope) {
    {
        std::lock_guard g(impl_->mutex);
        if (impl_->stopping) {
            ++impl_->dropped;
            return;
        }
        if (impl_->queue.size() >= impl_->options.queue_capacity) {
            impl_->queue.pop_front();
            ++impl_->dropped;
        }
        impl_->queue.push_back(std::move(envelope));
        // A worker filling a batch is woken only by a full one: a wake-up per event would
        // cost two thread switches each.
        if (impl_->lingering && impl_->queue.size() < impl_->full_batch) return;
    }
    impl_->wake.notify_one();
}

std::string TelemetryClient::capture_exception(const std::exception_ptr& error, json::object trace) {
    json::object exc{{"type", velk::error_kind(error)}, {"value", velk::error_text(error)},
                     {"mechanism", json::object{{"type", "generic"}, {"handled", false}}}};
    json::object event{{"level", "error"}, {"exception", json::object{{"values", json::array{exc}}}}};
    if (!trace.empty()) event["contexts"] = json::object{{"trace", std::move(trace)}};
    return capture_event(std::move(event));
}

std::string TelemetryClient::capture_message(const std::string& message, const std::string& level) {
    return capture_event(json::object{{"level", level}, {"message", json::object{{"formatted", message}}}});
}

std::string TelemetryClient::capture_transaction(json::object transaction) {
    transaction["type"] = "transaction";
    return capture_event(std::move(transaction), "transaction");
}

bool TelemetryClient::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // A batch waiting for more envelopes goes at once.
    ++impl_->flushing;
    impl_->wake.notify_all();
    bool done = impl_->idle.wait_for(lock, timeout,
                                     [&] { return (impl_->queue.empty() && !impl_->in_flight) || impl_->worker_done; });
    --impl_->flushing;
    return done;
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
