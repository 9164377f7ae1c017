/*
 * Sends a platform request over HTTP and turns the answer into JSON or a `QiraError`. The
 * synchronous operations go through `blocking`, which drives a coroutine to its end, and each
 * request passes through `call`, where the retries, the waits and the overall deadline live.
 * `call` returns any JSON value; its callers then check the shape they need, an object for a page
 * or a list for apps and tools. Error texts that quote the platform or the HTTP layer pass through
 * `scrub` first. Calls share the base address, key and options, which are fixed after
 * construction, and the process-wide default backoff.
 */
#include "qira_connectors/connector.hpp"

#include <http/client.hpp>
#include <http/url.hpp>
#include <velk/run_sync.hpp>
#include <velk/secret_text.hpp>
#include <velk/utf8.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <variant>

namespace qira_connectors {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Atomic because `set_default_backoff` may run while calls on other threads read it. A call reads
// it once at its start, so a change affects later calls and not the waits of one under way.
std::atomic<long long> default_backoff_ms{500};

// Caps the computed backoff only. The Retry-After cap below is separate and larger, so a 429 can
// lead to a wait longer than 8 s.
constexpr std::chrono::milliseconds max_backoff{8000};
constexpr std::chrono::milliseconds max_retry_after{30000};

// Dots are unreserved characters that percent-encoding leaves as they are, so "." and ".." would
// still act as path steps after encoding. They have to be refused by name here.
void check_segment(std::string_view what, std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        throw velk::ValueError("Invalid QIRA " + std::string(what) + " name");
}

bool retryable_status(int status) { return status == 429 || status >= 500; }

// Failures to reach the platform or to finish the exchange are worth another attempt. Any other
// code ends the call at the first occurrence.
bool retryable_error(const velk::http::HttpError& e) {
    using C = velk::http::HttpErrorCode;
    return e.code() == C::resolve || e.code() == C::connect || e.code() == C::timeout || e.code() == C::io;
}

// Code points of an error body that reach an error text.
constexpr std::size_t max_detail = 200;

// The platform's own words about a failure: its "error", "message" or "detail" text.
const json::string* stated_detail(const json::value& v) {
    // The keys are tried in order, and one whose value has no usable text falls through to the
    // next: {"error": 5, "message": "busy"} gives "busy", and {"error": {"message": "quota"}}
    // gives "quota". The result points into `v`, so it must be copied before `v` goes away.
    if (!v.is_object()) return nullptr;
    for (const char* k : {"error", "message", "detail"}) {
        if (const auto* f = v.get_object().if_contains(k)) {
            if (f->is_string()) return &f->get_string();
            if (f->is_object())
                if (const auto* m = f->get_object().if_contains("message"); m && m->is_string())
                    return &m->get_string();
        }
    }
    return nullptr;
}

// One attempt's exchange, its failure kept rather than thrown: raced against the
// deadline's timer, which must not outlive a failure that came first.
using Outcome = std::variant<velk::http::Response, std::exception_ptr>;
// The `||` operator waits for the first side that succeeds, and a thrown exception does not count
// as success. If this threw, a connection refused after 5 ms would surface only when the timer
// fired, as a missed deadline. Returned as a value, the failure ends the race at once. The
// parameters are taken by value so that the coroutine frame owns them across suspensions.
asio::awaitable<Outcome> attempt_exchange(velk::http::Request request, velk::http::ClientOptions options) {
    try {
        velk::http::Response response = co_await velk::http::fetch(std::move(request), std::move(options));
        co_return Outcome(std::move(response));
    } catch (...) {
        co_return Outcome(std::current_exception());
    }
}

}  // namespace

void set_default_backoff(std::chrono::milliseconds backoff) { default_backoff_ms.store(backoff.count()); }
std::chrono::milliseconds default_backoff() { return std::chrono::milliseconds(default_backoff_ms.load()); }

// Both names are checked before anything is joined. A slash inside a name becomes part of its
// segment, as in "a/b" giving "a%2Fb", so the only separator added here is the one between action
// and endpoint.
std::string endpoint_url(std::string_view api_base_url, std::string_view action, std::string_view endpoint) {
    check_segment("action", action);
    check_segment("endpoint", endpoint);
    std::string path = velk::http::encode_path_segment(action) + "/" + velk::http::encode_path_segment(endpoint);
    return velk::http::join(api_base_url, path);
}

QiraConnector::QiraConnector(std::string api_base_url, std::optional<std::string> api_key, ConnectorOptions options)
    : base_(std::move(api_base_url)), key_(std::move(api_key)), options_(std::move(options)) {
    // An empty key becomes no key, so `call` and `scrub` need to test only whether `key_` is set.
    if (key_ && key_->empty()) key_.reset();
    // Parsed only to reject a bad address at construction rather than at the first request. The
    // result is dropped, and `base_` keeps the text as given.
    try {
        velk::http::parse_url(base_);
    } catch (const velk::http::HttpError&) {
        // The text leaves the address out: it may carry user information.
        throw velk::ValueError("QIRA API base address is not a valid http(s) URL without user information");
    }
}

std::string QiraConnector::error_detail(const std::string& body) const {
    // The key goes first and the cut after, so no part of a key that crosses the cut is
    // left. A JSON body is written again in one canonical form, so the key is found
    // whatever escapes the platform used.
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    // A body that is not JSON may hold arbitrary bytes, so it is made valid UTF-8 before the cut
    // counts code points.
    if (ec) return velk::utf8_cut(velk::utf8_sanitize(scrub(body)), max_detail);
    // `said` points into `v`; the copy made here is what gets masked and cut.
    if (const json::string* said = stated_detail(v)) return velk::utf8_cut(scrub(std::string(*said)), max_detail);
    return velk::utf8_cut(scrub(json::serialize(v)), max_detail);
}

std::string QiraConnector::scrub(std::string text) const {
    if (!key_) return text;
    // The runtime's masking, which the model roads use too: the key and any long run of it.
    text = velk::redact_secret(text, *key_);
    // The key as it stands inside a JSON text (quotes, backslashes and control
    // characters escaped).
    std::string quoted = json::serialize(json::value(*key_));
    std::string escaped = quoted.substr(1, quoted.size() - 2);
    if (escaped != *key_) text = velk::redact_secret(text, escaped);
    return text;
}

// Runs the attempts one after another until one gives a JSON value, one fails for good, or the
// attempts or the deadline run out. The arguments are held by value in the coroutine, but `key_`
// and `options_` are read through `this`, so the connector must outlive the awaitable.
asio::awaitable<std::pair<json::value, json::object>> QiraConnector::call(std::string method, std::string url,
                                                                          std::string what,
                                                                          std::optional<std::string> body,
                                                                          int max_attempts) {
    using namespace asio::experimental::awaitable_operators;
    using clock = std::chrono::steady_clock;
    // Zero or a negative count still makes one request.
    const int attempts = std::max(1, max_attempts);
    const auto base_wait = options_.backoff.value_or(default_backoff());
    const bool bounded = options_.deadline.count() > 0;
    // Fixed once, before the loop, so that all attempts and waits draw on the same budget instead
    // of each getting a new one.
    const clock::time_point deadline_at = clock::now() + options_.deadline;
    std::string last_error;
    int last_status = 0;
    // Reads `last_status` when it is invoked: running out of time after a 503 reports 503, while
    // running out during the first attempt reports 0. It builds the error and leaves the throw to
    // the caller.
    auto out_of_time = [&] {
        return QiraError(scrub(what + " failed: no complete answer within " + std::to_string(options_.deadline.count()) +
                               " ms"),
                         last_status);
    };
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Built anew in each round because the exchange takes the request by move.
        velk::http::Request req;
        req.method = method;
        req.url = url;
        req.headers.set("Accept", "application/json");
        if (key_) req.headers.set(API_KEY_HEADER, *key_);
        if (body) {
            req.body = *body;
            req.headers.set("Content-Type", "application/json");
        }
        velk::http::ClientOptions copts;
        copts.timeout = options_.timeout;
        // A redirect then arrives as an ordinary 3xx answer and is turned into an error below.
        copts.follow_redirects = false;
        copts.ca_file = options_.ca_file;
        copts.max_body = options_.max_body;
        // With the 500 ms default the waits are 500, 1000, 2000, 4000 and then 8000 ms. The shift
        // stops at 4, a factor of 16, which keeps it in range for any number of attempts; a 100 ms
        // backoff therefore levels off at 1600 ms.
        std::chrono::milliseconds wait = base_wait * (1LL << std::min(attempt - 1, 4));
        wait = std::min(wait, max_backoff);
        bool retry = false;
        try {
            velk::http::Response resp;
            if (bounded) {
                // Casting to milliseconds truncates, so less than 1 ms left counts as expired and
                // no request is started.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - clock::now());
                if (left.count() <= 0) throw out_of_time();
                asio::steady_timer deadline(co_await asio::this_coro::executor, left);
                auto exchange = attempt_exchange(std::move(req), copts);
                auto expiry = deadline.async_wait(asio::use_awaitable);
                auto race = std::move(exchange) || std::move(expiry);
                // The operator folds the outcome's alternatives in: a response, a failure,
                // or the timer's monostate.
                auto first = co_await std::move(race);
                if (std::holds_alternative<std::monostate>(first)) throw out_of_time();
                // Rethrown inside this `try` so that a failure from the race reaches the same
                // `HttpError` handler as one thrown by the plain `fetch` in the other branch.
                if (auto* failed = std::get_if<std::exception_ptr>(&first)) std::rethrow_exception(*failed);
                resp = std::move(std::get<velk::http::Response>(first));
            } else {
                resp = co_await velk::http::fetch(std::move(req), copts);
            }
            if (resp.ok()) {
                boost::system::error_code ec;
                json::value v = json::parse(resp.body, ec);
                // A `QiraError` thrown in this block is not an `HttpError`, so it passes the
                // handler below and ends the call. Malformed JSON in a successful answer is thus
                // not retried.
                if (ec) throw QiraError(scrub(what + " failed: the platform answered invalid JSON"), resp.status);
                json::object facts{{"status", resp.status},
                                   {"attempts", attempt},
                                   {"bytes", static_cast<std::uint64_t>(resp.body.size())}};
                co_return std::make_pair(std::move(v), std::move(facts));
            }
            // Kept before the checks so that a later timeout or the final error can report it.
            last_status = resp.status;
            if (resp.status >= 300 && resp.status < 400)
                throw QiraError(scrub(what + " failed: HTTP " + std::to_string(resp.status) + " redirect not followed"),
                                resp.status);
            // `error_detail` masks the key itself, before its cut, so only the prefix needs
            // `scrub` here.
            last_error = scrub(what + " failed: HTTP " + std::to_string(resp.status) + ": ") + error_detail(resp.body);
            if (!retryable_status(resp.status)) throw QiraError(last_error, resp.status);
            if (resp.status == 429 && base_wait.count() > 0)
                if (auto ra = resp.header("Retry-After")) {
                    // "2" gives 2000 ms, which replaces a 500 ms backoff; "120" is held to 30000
                    // ms; a value shorter than the backoff changes nothing. `std::stod` throws on
                    // text that does not start with a number.
                    try {
                        auto secs = std::chrono::milliseconds(static_cast<long long>(std::stod(*ra) * 1000));
                        wait = std::max(wait, std::min(secs, max_retry_after));
                    } catch (const std::exception&) {
                        // A date form or garbage: keep our own backoff.
                    }
                }
            retry = true;
        } catch (const velk::http::HttpError& e) {
            // Asking again would most likely bring the same oversized body, so this is settled
            // before the retry check.
            if (e.code() == velk::http::HttpErrorCode::body_too_large)
                throw QiraError(scrub(what + " failed: the answer is larger than " + std::to_string(options_.max_body) +
                                      " bytes"));
            if (!retryable_error(e)) throw QiraError(scrub(what + " failed: " + e.what()));
            last_error = scrub(what + " failed: " + e.what());
            // Clears the status of an earlier attempt: a 503 followed by a refused connection ends
            // with status 0, because the last attempt got no answer.
            last_status = 0;
            retry = true;
        }
        // No wait follows the last attempt, since nothing comes after it.
        if (retry && attempt < attempts && wait.count() > 0) {
            if (bounded) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - clock::now());
                // Fails now rather than sleeping into a certain timeout: with 3000 ms left and a
                // 4000 ms wait, the next attempt could not start in time.
                if (wait >= left) throw out_of_time();
            }
            asio::steady_timer timer(co_await asio::this_coro::executor, wait);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // Reached only when the last permitted attempt failed in a retryable way; other failures have
    // thrown inside the loop.
    throw QiraError(scrub(last_error + " (after " + std::to_string(attempts) + " attempts)"), last_status);
}

// `make` is called to create the awaitable, and the caller waits for its result, which is why the
// lambdas below may capture locals by reference. The deduced return type requires this definition
// to stand before its uses.
template <class F> auto QiraConnector::blocking(F&& make) {
    // The platform calls are synchronous; inside a running loop they run on a worker
    // thread so that the loop's own io_context is never re-entered.
    if (velk::loop_running()) return velk::run_sync_in_thread(std::forward<F>(make));
    return velk::run_sync(std::forward<F>(make));
}

// As a coroutine it checks its arguments when awaited, so a bad name or input throws from the
// `co_await` and not from the call that creates the awaitable. Both checks come before any
// request.
asio::awaitable<std::pair<json::object, json::object>> QiraConnector::async_execute(std::string action,
                                                                                   std::string endpoint,
                                                                                   int max_attempts, json::value input_) {
    if (!input_.is_object()) throw velk::TypeError("input_ must be a mapping of the endpoint's parameters");
    std::string url = endpoint_url(base_, action, endpoint);
    std::string body = json::serialize(input_);
    // Uses the encoded names, so control characters or slashes in a name cannot distort the error
    // text.
    std::string what = "QIRA " + velk::http::encode_path_segment(action) + "/" + velk::http::encode_path_segment(endpoint);
    auto [v, facts] = co_await call("POST", std::move(url), what, std::move(body), max_attempts);
    if (!v.is_object())
        throw QiraError(scrub(what + " failed: the platform answered a JSON value that is not an object"));
    co_return std::make_pair(std::move(v.get_object()), std::move(facts));
}

std::pair<json::object, json::object> QiraConnector::execute(std::string_view action, std::string_view endpoint,
                                                             int max_attempts, const json::value& input_) {
    // The views are copied into strings, which the coroutine then receives by value.
    std::string a(action), e(endpoint);
    json::value in = input_;
    return blocking([&] { return async_execute(a, e, max_attempts, in); });
}

std::vector<std::string> QiraConnector::get_available_modules(int max_attempts) {
    std::string url = velk::http::join(base_, "modules");
    auto [v, facts] = blocking([&] { return call("GET", url, "QIRA modules", std::nullopt, max_attempts); });
    // `list` points into `v`. An object without "modules" leaves it on the object itself, which
    // then fails the array check. Entries that are not strings are dropped without an error: ["a",
    // 3, "b"] gives "a" and "b".
    const json::value* list = &v;
    if (v.is_object())
        if (const auto* m = v.get_object().if_contains("modules")) list = m;
    if (!list->is_array()) throw QiraError("QIRA modules failed: the platform answered no list of apps");
    std::vector<std::string> out;
    for (const auto& n : list->get_array())
        if (n.is_string()) out.emplace_back(n.get_string());
    return out;
}

// Checks only that a list came back. Its entries are returned as they are, in the platform's
// order, and the caller must check each one.
json::array QiraConnector::get_tool_descriptions(std::string_view app, int max_attempts) {
    check_segment("app", app);
    std::string seg = velk::http::encode_path_segment(app);
    std::string url = velk::http::join(base_, seg + "/tools");
    auto [v, facts] = blocking([&] { return call("GET", url, "QIRA " + seg + "/tools", std::nullopt, max_attempts); });
    const json::value* list = &v;
    if (v.is_object())
        if (const auto* t = v.get_object().if_contains("tools")) list = t;
    if (!list->is_array()) throw QiraError("QIRA " + seg + "/tools failed: the platform answered no list of tools");
    return list->get_array();
}

}  // namespace qira_connectors
