#include "qira_core/telemetry/telemetry.hpp"

#include "qira_core/logger/secret_masking.hpp"
#include "ids.hpp"

#include <chat/call_tracing.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/json/serialize.hpp>
#include <logging/logger.hpp>
#include <velk/errors.hpp>
#include <velk/json_text.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_set>

namespace qira_core::telemetry {

namespace json = boost::json;

namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<TelemetryClient> client;
    std::string key;  // what the running client was built from
    TracesSampler sampler;
    std::optional<OpenTelemetryConfig> otel;
    std::vector<std::string> instrumented;
    std::unordered_set<std::string> instrumented_set;
};

State& state() {
    static State s;
    return s;
}

// The one check of an instrumented operation while telemetry is off.
std::atomic<bool> tracing{false};

// Microseconds since the epoch: what a span's timestamps are written from.
std::uint64_t now_micros() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

bool sampled(const TracesSampler& sampler, const std::string& name) {
    double rate = 1.0;
    if (sampler) {
        // The sampling context of each thread is made once and lent to each call; a sampler
        // that starts a transaction itself finds none spare and gets a new one.
        thread_local json::object spare;
        json::object context = std::move(spare);
        if (context.empty()) context = json::object{{"transaction_context", json::object{{"name", ""}}}};
        context["transaction_context"].as_object()["name"] = name;
        rate = sampler(context);
        spare = std::move(context);
    }
    if (rate >= 1.0) return true;
    if (!(rate > 0.0)) return false;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < rate;
}

using ids::hex_id;
using ids::random_id;
using velk::append_json_string;

// A time in microseconds since the epoch as seconds with their six decimals, as the SDKs
// write timestamps, written at the end of `digits`; answers the text.
std::string_view number_text(std::uint64_t micros, char (&digits)[32]) {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // The digits of the seconds change once a second: the thread keeps the last ones.
    thread_local std::uint64_t kept_seconds = ~std::uint64_t{0};
    thread_local char kept[24];
    thread_local std::size_t kept_size = 0;
    const std::uint64_t seconds = micros / 1000000;
    if (seconds != kept_seconds) {
        char* at = kept + sizeof kept;
        std::uint64_t left = seconds;
        while (left >= 100) {
            at -= 2;
            std::memcpy(at, pairs + 2 * (left % 100), 2);
            left /= 100;
        }
        if (left >= 10) {
            at -= 2;
            std::memcpy(at, pairs + 2 * left, 2);
        } else {
            *--at = static_cast<char>('0' + left);
        }
        kept_size = static_cast<std::size_t>(kept + sizeof kept - at);
        std::memmove(kept, at, kept_size);
        kept_seconds = seconds;
    }
    // ".ffffff" at the end, the seconds before it.
    const auto frac = static_cast<unsigned>(micros % 1000000);
    char* end = digits + sizeof digits;
    std::memcpy(end - 2, pairs + 2 * (frac % 100), 2);
    std::memcpy(end - 4, pairs + 2 * (frac / 100 % 100), 2);
    std::memcpy(end - 6, pairs + 2 * (frac / 10000), 2);
    end[-7] = '.';
    char* at = end - 7 - kept_size;
    std::memcpy(at, kept, kept_size);
    return {at, static_cast<std::size_t>(end - at)};
}

// What goes between the quotes of `s` as a JSON string: `s` itself when it needs no
// escape (nearly always), else its escaped form, kept in `scratch`.
std::string_view json_body(std::string_view s, std::string& scratch) {
    if (velk::json_string_is_plain(s)) return s;
    scratch.clear();
    append_json_string(scratch, s);
    return std::string_view(scratch).substr(1, scratch.size() - 2);
}

}  // namespace

/// The tags or the data of a span: its members as JSON text (`"key":value` joined by
/// commas), in the order first set; a key set again keeps its place and takes the new
/// value. Written as they are set, so that a span goes out with one copy of them.
class SpanMembers {
public:
    /// Sets `key` to `json_value`, a JSON text.
    void set(std::string_view key, std::string_view json_value) {
        std::string scratch;
        add(json_body(key, scratch), {}, json_value, {});
    }
    /// Sets `key` to the string `value`.
    void set_string(std::string_view key, std::string_view value) {
        std::string key_scratch, value_scratch;
        add(json_body(key, key_scratch), "\"", json_body(value, value_scratch), "\"");
    }
    bool empty() const noexcept { return text_.empty(); }
    /// Forgets every member, keeping the room the text has grown to (up to a bound).
    void clear() noexcept {
        if (text_.capacity() > KEPT_ROOM) std::string().swap(text_);
        else text_.clear();
        members_.clear();
        names_ = 0;
    }
    /// `"key":value` pairs joined by commas, without the braces.
    std::string_view text() const noexcept { return text_; }
    /// Whether a member is named "sentry.op" or "sentry.origin" (what a span writes itself
    /// unless its data names it).
    bool names_op() const noexcept { return names_ & OP; }
    bool names_origin() const noexcept { return names_ & ORIGIN; }

private:
    struct Member {
        std::uint32_t start;     // where it starts in the text
        std::uint32_t key_size;  // of its `"key":`, so that most keys differ without a comparison
    };

    // Appends the member `"key_body":` then the value's pieces, in one copy; a key set
    // before takes the new value in its place.
    void add(std::string_view key_body, std::string_view open, std::string_view value, std::string_view close) {
        using sv = std::string_view;
        if (text_.capacity() < 128) text_.reserve(128);  // a span's few members, without regrowing
        const bool first = text_.empty();
        const auto at = static_cast<std::uint32_t>(text_.size() + (first ? 0 : 1));
        velk::append_pieces(text_, first ? sv() : sv(",", 1), "\"", key_body, "\":", open, value, close);
        if (key_body == "sentry.op") names_ |= OP;
        else if (key_body == "sentry.origin") names_ |= ORIGIN;
        const auto key_size = static_cast<std::uint32_t>(key_body.size() + 3);
        members_.push_back(Member{at, key_size});
        end(at + key_size);
    }
    // The member just appended, from its key: when an earlier member has the same key,
    // its value takes the new one in its place and the new member goes.
    void end(std::size_t value_at) {
        const Member added = members_.back();
        for (std::size_t i = 0; i + 1 < members_.size(); ++i) {
            const Member& m = members_[i];
            if (m.key_size != added.key_size ||
                text_.compare(m.start, added.key_size, text_, added.start, added.key_size) != 0)
                continue;
            const std::size_t old_value = m.start + m.key_size;
            const std::size_t old_end = members_[i + 1].start - 1;  // its comma
            const std::string value = text_.substr(value_at);
            text_.resize(added.start - 1);  // the new member and its comma
            members_.pop_back();
            text_.replace(old_value, old_end - old_value, value);
            const auto shift = static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(old_end - old_value);
            for (std::size_t j = i + 1; j < members_.size(); ++j)
                members_[j].start = static_cast<std::uint32_t>(members_[j].start + shift);
            return;
        }
    }

    static constexpr std::size_t KEPT_ROOM = 1024;

    static constexpr unsigned OP = 1, ORIGIN = 2;

    std::string text_;
    boost::container::small_vector<Member, 6> members_;
    unsigned names_ = 0;  // OP, ORIGIN
};

namespace {

// The status a span takes from an HTTP answer's status, as the error service reads it.
const char* http_span_status(int status) {
    if (status < 400) return "ok";
    switch (status) {
        case 400: return "invalid_argument";
        case 401: return "unauthenticated";
        case 403: return "permission_denied";
        case 404: return "not_found";
        case 409: return "already_exists";
        case 413: return "failed_precondition";
        case 429: return "resource_exhausted";
        case 499: return "cancelled";
        case 501: return "unimplemented";
        case 503: return "unavailable";
        case 504: return "deadline_exceeded";
        default: return status < 500 ? "invalid_argument" : "internal_error";
    }
}

}  // namespace

/// A transaction while it runs: its trace, and the spans of it that have ended.
struct TransactionState {
    std::mutex mutex;
    std::string trace_id;
    std::shared_ptr<TelemetryClient> client;
    std::string spans;  // the spans that have ended, as JSON objects joined by commas
    std::vector<struct SpanState*> open;  // its spans still running
    bool sent = false;                    // the transaction has ended and gone
    std::vector<std::exception_ptr> reported;  // errors sent already, by identity
    std::string head, tail;  // its own members, written when it ends

    // Made ready for another transaction (see `Recycled`).
    void reset() noexcept {
        client.reset();
        for (std::string* text : {&spans, &head, &tail}) {
            if (text->capacity() > KEPT_ROOM) std::string().swap(*text);
            else text->clear();
        }
        open.clear();
        sent = false;
        reported.clear();
    }
    static constexpr std::size_t KEPT_ROOM = 16 * 1024;  // a few dozen spans
    static constexpr std::size_t KEPT = 64;               // at most, per thread
};

struct SpanState {
    std::shared_ptr<TransactionState> tx;
    std::uint64_t span_id = 0;
    std::uint64_t parent_span_id = 0;  // 0 for the transaction itself
    std::string name;
    std::string op_json;  // the operation's kind, as a JSON string
    const void* owner = nullptr;
    std::uint64_t start = 0;  // microseconds since the epoch
    const char* status = "ok";  // one of the fixed status names
    SpanMembers tags;
    SpanMembers data;
    std::atomic<bool> finished{false};

    // Made ready for another span (see `Recycled`); its transaction goes when this was
    // the last span holding it.
    void reset() noexcept {
        tx.reset();
        parent_span_id = 0;
        name.clear();
        op_json.clear();
        owner = nullptr;
        status = "ok";
        tags.clear();
        data.clear();
        finished.store(false, std::memory_order_relaxed);
    }
    static constexpr std::size_t KEPT = 256;  // at most, per thread
};

namespace {

/// @brief The states of spans and transactions, made and let go at every traced call.
/// The thread that lets one go keeps it (up to a bound) for its next one, with the room
/// its strings and lists have grown to: once a thread has warmed up, a span costs one
/// small allocation (the shared pointer's count) instead of one for each of its texts.
/// What is kept is freed when the thread ends; one let go after that is freed at once.
/// `T::KEPT` bounds how many a thread keeps, and `T::reset` makes one ready again.
template <class T>
class Recycled {
public:
    static std::shared_ptr<T> make() {
        T* t = nullptr;
        if (auto* kept = kept_here(); kept && !kept->empty()) {
            t = kept->back();
            kept->pop_back();
        } else {
            t = new T;
        }
        return std::shared_ptr<T>(t, Release{});
    }

private:
    using List = std::vector<T*>;
    static inline thread_local List* kept_ = nullptr;
    static inline thread_local bool gone_ = false;  // the thread's list was freed at its exit

    struct FreeAtThreadExit {
        ~FreeAtThreadExit() {
            gone_ = true;
            if (kept_)
                for (T* t : *kept_) delete t;
            delete std::exchange(kept_, nullptr);
        }
    };
    // The thread's list, made on first use; null once the thread is ending.
    static List* kept_here() {
        if (!kept_ && !gone_) {
            thread_local FreeAtThreadExit owner;  // its end registered once
            auto* list = new List;
            list->reserve(T::KEPT);  // keeping one never allocates
            kept_ = list;
        }
        return kept_;
    }

    struct Release {
        void operator()(T* t) const noexcept {
            List* kept = nullptr;
            try {
                kept = kept_here();
            } catch (...) {
            }
            if (!kept || kept->size() >= T::KEPT) {
                delete t;
                return;
            }
            t->reset();
            kept->push_back(t);
        }
    };
};

}  // namespace

/// What the chat layer's hook needs of a span: its state handed out as a trace context,
/// and taken back as the span to end.
struct SpanAccess {
    static velk::trace::Context release(Span&& span) noexcept { return std::move(span.state_); }
    static Span adopt(const velk::trace::Context& context) noexcept {
        Span span;
        span.state_ = std::static_pointer_cast<SpanState>(context);
        return span;
    }
};

namespace {

// Sends `error` once per transaction: the same error object leaving several spans, or an
// error that carries one already sent as its cause, is not sent again.
void report(SpanState& span, const std::exception_ptr& error) {
    auto& tx = *span.tx;
    {
        std::lock_guard g(tx.mutex);
        for (const auto& seen : tx.reported) {
            if (seen == error) return;
            for (std::exception_ptr cause = error; cause;) {
                if (cause == seen) return;
                try {
                    std::rethrow_exception(cause);
                } catch (const velk::Error& e) {
                    cause = e.cause();
                } catch (...) {
                    cause = nullptr;
                }
            }
        }
        tx.reported.push_back(error);
    }
    json::object trace{{"trace_id", tx.trace_id}, {"span_id", hex_id(span.span_id)}};
    tx.client->capture_exception(error, std::move(trace));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ERROR log records

namespace {

void on_error_record(const velk::logging::LogRecord& record) {
    if (!tracing_on() || record.name.starts_with("qira_core.telemetry")) return;
    auto client = current_client();
    if (!client) return;
    json::object event{{"level", "error"}, {"logger", record.name},
                       {"message", json::object{{"formatted", record.msg}}}};
    if (!record.attributes.empty()) event["extra"] = record.attributes;
    if (record.exc_info) {
        json::object exc{{"type", velk::error_kind(record.exc_info)}, {"value", velk::error_text(record.exc_info)}};
        event["exception"] = json::object{{"values", json::array{exc}}};
    }
    if (auto* s = static_cast<SpanState*>(velk::trace::current_sync().get()); s && s->tx)
        event["contexts"] = json::object{{"trace", json::object{{"trace_id", s->tx->trace_id}, {"span_id", hex_id(s->span_id)}}}};
    client->capture_event(std::move(event));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The chat layer's calls

namespace {

// Ends a chat-layer call's span, whose state its context holds.
void end_chat_call(const velk::trace::Context& context, const std::exception_ptr& error) noexcept {
    Span span = SpanAccess::adopt(context);
    if (error) span.fail(error);
    span.finish();
}

std::optional<velk::chat::TracedCall> trace_chat_call(velk::chat::CallKind kind, const std::string& name,
                                                      const void* owner, const velk::trace::Context& parent) {
    const bool tool = kind == velk::chat::CallKind::tool;
    // The span's name is made in a buffer of the thread that keeps its room.
    thread_local std::string span_name;
    span_name.assign(tool ? "execute_tool " : "chat ");
    span_name += name;
    // A call made again inside its own span (the same object and name) is traced once.
    if (is_span_of(parent, owner, span_name)) return std::nullopt;
    Span span = Span::start(span_name, tool ? "gen_ai.execute_tool" : "gen_ai.chat", parent, owner);
    span.set_data(tool ? "gen_ai.tool.name" : "gen_ai.request.model", name);
    velk::chat::TracedCall call;
    call.context = SpanAccess::release(std::move(span));
    call.end = &end_chat_call;
    return call;
}

}  // namespace

void init_telemetry(const TelemetryConfig& config) {
    std::shared_ptr<TelemetryClient> old;
    velk::http::Server* app = nullptr;
    bool chat_tracing = false;
    {
        auto& s = state();
        if (!config.sentry_config || config.sentry_config->dsn.empty()) {
            std::lock_guard g(s.mutex);
            old = std::move(s.client);
            s.key.clear();
            s.otel.reset();
            tracing.store(false);
        } else {
            const SentryConfig& sc = *config.sentry_config;
            Dsn dsn = Dsn::parse(sc.dsn);
            std::string key = sc.dsn + '\n' + sc.environment + '\n' + sc.release + '\n' + (sc.send_default_pii ? "1" : "0");
            std::lock_guard g(s.mutex);
            s.sampler = sc.traces_sampler;
            s.otel = sc.open_telemetry_config;
            if (s.otel && s.otel->fastapi_config) app = s.otel->fastapi_config->app;
            chat_tracing = s.otel && s.otel->use_langchain;
            if (!(s.client && s.key == key)) {  // else: already running with these settings
                ClientOptions opts;
                opts.environment = sc.environment;
                opts.release = sc.release;
                opts.send_default_pii = sc.send_default_pii;
                old = std::move(s.client);
                s.client = std::make_shared<TelemetryClient>(std::move(dsn), opts);
                s.key = std::move(key);
            }
            tracing.store(true);
            velk::logging::set_error_record_hook(&on_error_record);
        }
    }
    if (app) instrument_server(*app);
    velk::chat::set_call_tracer(chat_tracing ? velk::chat::CallTracer(&trace_chat_call) : velk::chat::CallTracer());
    // The replaced client flushes while being destroyed, outside the lock.
    old.reset();
}

void shutdown_telemetry(std::chrono::milliseconds timeout) {
    std::shared_ptr<TelemetryClient> old;
    {
        auto& s = state();
        std::lock_guard g(s.mutex);
        old = std::move(s.client);
        s.key.clear();
        s.otel.reset();
        tracing.store(false);
    }
    velk::chat::set_call_tracer(nullptr);
    if (old) old->shutdown(timeout);
}

std::shared_ptr<TelemetryClient> current_client() {
    auto& s = state();
    std::lock_guard g(s.mutex);
    return s.client;
}

std::optional<OpenTelemetryConfig> current_open_telemetry_config() {
    auto& s = state();
    std::lock_guard g(s.mutex);
    return s.otel;
}

bool tracing_on() noexcept { return tracing.load(std::memory_order_relaxed); }

namespace {
std::atomic<std::uint64_t> instrumented_generation{0};
}

void QIRAFunctionsInstrumentor::instrument(const std::vector<std::string>& methods) {
    auto& s = state();
    std::lock_guard g(s.mutex);
    for (const auto& m : methods)
        if (s.instrumented_set.insert(m).second) s.instrumented.push_back(m);
    instrumented_generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t QIRAFunctionsInstrumentor::generation() noexcept {
    return instrumented_generation.load(std::memory_order_acquire);
}

std::vector<std::string> QIRAFunctionsInstrumentor::instrumented() {
    auto& s = state();
    std::lock_guard g(s.mutex);
    return s.instrumented;
}

bool QIRAFunctionsInstrumentor::is_instrumented(const std::string& name) {
    auto& s = state();
    std::lock_guard g(s.mutex);
    return s.instrumented_set.count(name) != 0;
}

void QIRAFunctionsInstrumentor::reset_for_testing() {
    auto& s = state();
    std::lock_guard g(s.mutex);
    s.instrumented.clear();
    s.instrumented_set.clear();
    instrumented_generation.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Spans

namespace {

// The members a span and a transaction's trace context share, appended as JSON text, the
// way the SDKs send them: the data carries the span's kind and origin too. `before` and
// `after...` go round them in the same copy: the string grows once for all of it.
template <class... After>
void append_shared_members(std::string& out, const SpanState& s, std::string_view before, const After&... after) {
    using sv = std::string_view;
    char span_id[16], parent_id[16];
    ids::write_hex(span_id, s.span_id);
    const bool child = s.parent_span_id != 0;
    if (child) ids::write_hex(parent_id, s.parent_span_id);
    // The span's own data, then its kind and origin (unless the data names them already).
    const bool more = !s.data.empty();
    const bool op = !s.data.names_op();
    const bool origin = !s.data.names_origin();
    velk::append_pieces(
        out, before, R"("trace_id":")", s.tx->trace_id, R"(","span_id":")", sv(span_id, 16), "\"",
        child ? sv(R"(,"parent_span_id":")") : sv(), child ? sv(parent_id, 16) : sv(), child ? sv("\"") : sv(),
        R"(,"op":)", s.op_json, R"(,"status":")", s.status, R"(","origin":"manual","data":{)", s.data.text(),
        op ? (more ? sv(R"(,"sentry.op":)") : sv(R"("sentry.op":)")) : sv(), op ? sv(s.op_json) : sv(),
        origin ? (more || op ? sv(R"(,"sentry.origin":"manual")") : sv(R"("sentry.origin":"manual")")) : sv(), "}",
        after...);
}

// `logger::is_secret_key`, remembered for the last few keys of the thread: spans are set
// with the same handful of keys over and over.
bool secret_key(std::string_view key) {
    struct Seen {
        std::string key;
        bool secret = false;
    };
    thread_local std::array<Seen, 8> seen;
    thread_local std::size_t next = 0;
    for (const auto& s : seen)
        if (s.key.size() == key.size() && !s.key.empty() && s.key == key) return s.secret;
    const bool secret = logger::is_secret_key(key);
    seen[next++ % seen.size()] = Seen{std::string(key), secret};
    return secret;
}

// A span's status, tags and data change under its transaction's lock: the transaction's
// end, on another thread, writes the spans still running as they are.
template <class Change>
void changing(SpanState& s, Change&& change) {
    if (!s.tx) return change();
    std::lock_guard g(s.tx->mutex);
    change();
}

// A span of a transaction, ended at `end`, appended as a JSON object in one copy (after a
// comma unless it is the first).
void append_span_json(std::string& out, const SpanState& s, std::uint64_t end) {
    using sv = std::string_view;
    std::string scratch;
    char start[32], stop[32];
    const bool tags = !s.tags.empty();
    append_shared_members(out, s, out.empty() ? sv("{") : sv(",{"), R"(,"description":")", json_body(s.name, scratch),
                          R"(","start_timestamp":)", number_text(s.start, start), R"(,"timestamp":)",
                          number_text(end, stop), tags ? sv(R"(,"tags":{)") : sv(), s.tags.text(),
                          tags ? sv("}") : sv(), "}");
}

}  // namespace

Span Span::start(std::string_view name, std::string_view op, const velk::trace::Context& parent, const void* owner) {
    // Always a state, recording or not: it is also what tells a traced operation's second
    // call that it is the traced one.
    Span span;
    auto state = Recycled<SpanState>::make();
    state->span_id = random_id();
    state->start = now_micros();
    state->name.assign(name);
    {
        std::string scratch;
        velk::append_pieces(state->op_json, "\"", json_body(op, scratch), "\"");
    }
    state->owner = owner;
    if (auto* p = static_cast<SpanState*>(parent.get()); p && !p->finished) {
        // Under a span that records nothing (left out by the sampler), nothing records.
        if (p->tx) {
            state->tx = p->tx;
            state->parent_span_id = p->span_id;
            std::lock_guard g(p->tx->mutex);
            p->tx->open.push_back(state.get());
        }
        span.state_ = std::move(state);
        return span;
    }
    if (tracing_on()) {
        auto& s = qira_core::telemetry::state();
        TracesSampler sampler;
        std::shared_ptr<TelemetryClient> client;
        {
            std::lock_guard g(s.mutex);
            client = s.client;
            sampler = s.sampler;
        }
        if (client && sampled(sampler, state->name)) {
            state->tx = Recycled<TransactionState>::make();
            ids::assign_hex128(state->tx->trace_id);
            state->tx->client = std::move(client);
        }
    }
    span.state_ = std::move(state);
    return span;
}

Span& Span::operator=(Span&& other) noexcept {
    if (this != &other) {
        finish();
        state_ = std::move(other.state_);
    }
    return *this;
}

Span::~Span() { finish(); }

bool Span::recording() const noexcept { return state_ && state_->tx; }

void Span::fail(const std::exception_ptr& error) noexcept {
    if (!state_ || !error) return;
    try {
        if (velk::is_cancellation(error)) {
            changing(*state_, [&] { state_->status = "cancelled"; });
            return;
        }
        const std::string type = velk::error_kind(error);
        changing(*state_, [&] {
            state_->status = "internal_error";
            state_->tags.set_string("exception.type", type);
        });
        if (state_->tx) report(*state_, error);
    } catch (...) {
        // Telemetry never breaks the traced operation.
    }
}

void Span::set_http_status(int status) noexcept {
    if (!state_) return;
    try {
        char digits[16];
        const std::string_view code(digits, static_cast<std::size_t>(
                                                std::to_chars(digits, digits + sizeof digits, status).ptr - digits));
        changing(*state_, [&] {
            state_->status = http_span_status(status);
            state_->tags.set_string("http.response.status_code", code);
            state_->data.set("http.response.status_code", code);
        });
    } catch (...) {
    }
}

// Tags and data are masked as they are set, so that a transaction goes out as written.
void Span::set_tag(std::string_view key, std::string_view value) {
    if (!state_) return;
    const std::string_view text = secret_key(key) ? std::string_view(logger::MASKED_SECRET) : std::string_view(value);
    changing(*state_, [&] { state_->tags.set_string(key, text); });
}

void Span::set_data(std::string_view key, json::value value) {
    if (!state_) return;
    if (secret_key(key)) value = logger::MASKED_SECRET;
    else logger::mask_secret_values(value);
    if (value.is_string()) {
        const std::string_view text = value.get_string();
        changing(*state_, [&] { state_->data.set_string(key, text); });
        return;
    }
    const std::string text = json::serialize(value);
    changing(*state_, [&] { state_->data.set(key, text); });
}

void Span::set_data(std::string_view key, std::string_view value) {
    if (!state_) return;
    const std::string_view text = secret_key(key) ? std::string_view(logger::MASKED_SECRET) : value;
    changing(*state_, [&] { state_->data.set_string(key, text); });
}

void Span::finish() noexcept {
    if (!state_) return;
    std::shared_ptr<SpanState> s = std::move(state_);
    s->finished = true;
    if (!s->tx) return;
    try {
        const std::uint64_t end = now_micros();
        auto& tx = *s->tx;
        const bool child = s->parent_span_id != 0;
        if (child) {
            // Written straight into the transaction's text: a few hundred bytes, under a
            // lock that spans of one transaction seldom contend for.
            std::lock_guard g(tx.mutex);
            // Ended after its transaction: it went with it, as it was then.
            if (tx.sent) return;
            if (auto at = std::find(tx.open.begin(), tx.open.end(), s.get()); at != tx.open.end()) tx.open.erase(at);
            if (tx.spans.capacity() < 4096) tx.spans.reserve(4096);
            append_span_json(tx.spans, *s, end);
            return;
        }
        const std::string_view source = s->op_json == R"("http.server")" ? "route" : "custom";
        s->data.set_string("sentry.source", source);
        s->data.set("sentry.sample_rate", "1");
        // The transaction's own members go in texts of its state, which keep their room
        // for the next transaction.
        std::string& fields = tx.head;
        std::string scratch;
        char start_digits[32], end_digits[32];
        velk::append_pieces(fields, R"("transaction":")", json_body(s->name, scratch),
                            R"(","transaction_info":{"source":")", source, R"("},"start_timestamp":)",
                            number_text(s->start, start_digits), R"(,"timestamp":)", number_text(end, end_digits),
                            R"(,"contexts":{"trace":{)");
        append_shared_members(fields, *s, {}, R"(}},"spans":[)");
        {
            std::lock_guard g(tx.mutex);
            tx.sent = true;
            // Spans still running (a stream's producer that ends after its answer went) go
            // with the transaction, ending with it, so that no span's parent is missing.
            for (SpanState* open : tx.open) append_span_json(tx.spans, *open, end);
            tx.open.clear();
        }
        // Sent: no other span changes the spans' text now.
        const std::string& spans = tx.spans;
        std::string& tail = tx.tail;
        tail = "]";
        if (!s->tags.empty()) velk::append_pieces(tail, R"(,"tags":{)", s->tags.text(), "}");
        // The parts go into the envelope as they are: the spans are not copied first.
        tx.client->capture_transaction_text(tx.trace_id, s->name, {fields, spans, tail});
    } catch (...) {
        // Telemetry never breaks the traced operation.
    }
}

SpanInfo span_info(const velk::trace::Context& context) {
    SpanInfo info;
    if (auto* s = static_cast<SpanState*>(context.get())) {
        info.name = s->name;
        info.owner = s->owner;
        if (s->tx) {
            info.trace_id = s->tx->trace_id;
            info.span_id = hex_id(s->span_id);
        }
    }
    return info;
}

bool is_span_of(const velk::trace::Context& context, const void* owner, std::string_view name) noexcept {
    const auto* s = static_cast<const SpanState*>(context.get());
    return s && s->owner == owner && s->name == name;
}

void capture_exception(const std::exception_ptr& error, const velk::trace::Context& context) {
    if (auto* s = static_cast<SpanState*>(context.get()); s && s->tx && !s->finished) {
        report(*s, error);
        return;
    }
    if (auto client = current_client()) client->capture_exception(error);
}

// ---------------------------------------------------------------------------------------
// Web applications

velk::http::Handler traced_handler(std::string method, std::string route, velk::http::Handler handler) {
    std::string name = method + " " + route;
    return [name = std::move(name), handler = std::move(handler)](velk::http::ServerRequest& req,
                                                                   velk::http::ServerResponse& res)
               -> boost::asio::awaitable<void> {
        if (!tracing_on()) {
            co_await handler(req, res);
            co_return;
        }
        velk::trace::Key key = &(co_await velk::trace::this_coro_key());
        Span span = Span::start(name, "http.server", velk::trace::current(key));
        span.set_data("http.request.method", req.method);
        span.set_data("url.path", req.path);
        velk::trace::Scope scope(key, span.context());
        std::exception_ptr error;
        try {
            co_await handler(req, res);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // The server answers an error that escapes a handler with 500.
            span.fail(error);
            if (!velk::is_cancellation(error)) span.set_http_status(500);
            std::rethrow_exception(error);
        }
        span.set_http_status(res.status);
        // A detached answer (a stream) goes on after the handler: the transaction ends with
        // it, so that the spans of the work it streams are part of it.
        res.hold_until_end(std::make_shared<Span>(std::move(span)));
    };
}

void instrument_server(velk::http::Server& app) {
    app.decorate_routes([](const std::string& method, const std::string& route, velk::http::Handler handler) {
        return traced_handler(method, route, std::move(handler));
    });
}

}  // namespace qira_core::telemetry
