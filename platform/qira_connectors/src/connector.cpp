#include "qira_connectors/connector.hpp"

#include <http/client.hpp>
#include <http/url.hpp>
#include <velk/run_sync.hpp>
#include <velk/utf8.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>

namespace qira_connectors {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::atomic<long long> default_backoff_ms{500};

constexpr std::chrono::milliseconds max_backoff{8000};
constexpr std::chrono::milliseconds max_retry_after{30000};

void check_segment(std::string_view what, std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        throw velk::ValueError("Invalid QIRA " + std::string(what) + " name");
}

bool retryable_status(int status) { return status == 429 || status >= 500; }

bool retryable_error(const velk::http::HttpError& e) {
    using C = velk::http::HttpErrorCode;
    return e.code() == C::resolve || e.code() == C::connect || e.code() == C::timeout || e.code() == C::io;
}

// What the platform said about a failure: its "error", "message" or "detail", else the
// start of the body.
std::string detail_of(const std::string& body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (!ec && v.is_object()) {
        for (const char* k : {"error", "message", "detail"}) {
            if (const auto* f = v.get_object().if_contains(k)) {
                if (f->is_string()) return velk::utf8_cut(std::string(f->get_string()), 200);
                if (f->is_object())
                    if (const auto* m = f->get_object().if_contains("message"); m && m->is_string())
                        return velk::utf8_cut(std::string(m->get_string()), 200);
            }
        }
    }
    return velk::utf8_cut(velk::utf8_sanitize(body), 200);
}

}  // namespace

void set_default_backoff(std::chrono::milliseconds backoff) { default_backoff_ms.store(backoff.count()); }
std::chrono::milliseconds default_backoff() { return std::chrono::milliseconds(default_backoff_ms.load()); }

std::string endpoint_url(std::string_view api_base_url, std::string_view action, std::string_view endpoint) {
    check_segment("action", action);
    check_segment("endpoint", endpoint);
    std::string path = velk::http::encode_path_segment(action) + "/" + velk::http::encode_path_segment(endpoint);
    return velk::http::join(api_base_url, path);
}

QiraConnector::QiraConnector(std::string api_base_url, std::optional<std::string> api_key, ConnectorOptions options)
    : base_(std::move(api_base_url)), key_(std::move(api_key)), options_(std::move(options)) {
    if (key_ && key_->empty()) key_.reset();
    try {
        velk::http::parse_url(base_);
    } catch (const velk::http::HttpError&) {
        // The text leaves the address out: it may carry user information.
        throw velk::ValueError("QIRA API base address is not a valid http(s) URL without user information");
    }
}

std::string QiraConnector::scrub(std::string text) const {
    if (!key_) return text;
    for (std::size_t at = text.find(*key_); at != std::string::npos; at = text.find(*key_, at + 3))
        text.replace(at, key_->size(), "***");
    return text;
}

asio::awaitable<std::pair<json::value, json::object>> QiraConnector::call(std::string method, std::string url,
                                                                          std::string what,
                                                                          std::optional<std::string> body,
                                                                          int max_attempts) {
    const int attempts = std::max(1, max_attempts);
    const auto base_wait = options_.backoff.value_or(default_backoff());
    std::string last_error;
    int last_status = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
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
        copts.follow_redirects = false;
        copts.ca_file = options_.ca_file;
        std::chrono::milliseconds wait = base_wait * (1LL << std::min(attempt - 1, 4));
        wait = std::min(wait, max_backoff);
        bool retry = false;
        try {
            velk::http::Response resp = co_await velk::http::fetch(std::move(req), copts);
            if (resp.ok()) {
                boost::system::error_code ec;
                json::value v = json::parse(resp.body, ec);
                if (ec) throw QiraError(what + " failed: the platform answered invalid JSON", resp.status);
                json::object facts{{"status", resp.status}, {"attempts", attempt}};
                co_return std::make_pair(std::move(v), std::move(facts));
            }
            last_status = resp.status;
            if (resp.status >= 300 && resp.status < 400)
                throw QiraError(what + " failed: HTTP " + std::to_string(resp.status) + " redirect not followed",
                                resp.status);
            last_error = what + " failed: HTTP " + std::to_string(resp.status) + ": " + scrub(detail_of(resp.body));
            if (!retryable_status(resp.status)) throw QiraError(last_error, resp.status);
            if (resp.status == 429 && base_wait.count() > 0)
                if (auto ra = resp.header("Retry-After")) {
                    try {
                        auto secs = std::chrono::milliseconds(static_cast<long long>(std::stod(*ra) * 1000));
                        wait = std::max(wait, std::min(secs, max_retry_after));
                    } catch (const std::exception&) {
                        // A date form or garbage: keep our own backoff.
                    }
                }
            retry = true;
        } catch (const velk::http::HttpError& e) {
            if (!retryable_error(e)) throw QiraError(what + " failed: " + scrub(e.what()));
            last_error = what + " failed: " + scrub(e.what());
            last_status = 0;
            retry = true;
        }
        if (retry && attempt < attempts && wait.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, wait);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    throw QiraError(last_error + " (after " + std::to_string(attempts) + " attempts)", last_status);
}

template <class F> auto QiraConnector::blocking(F&& make) {
    // The platform calls are synchronous; inside a running loop they run on a worker
    // thread so that the loop's own io_context is never re-entered.
    if (velk::loop_running()) return velk::run_sync_in_thread(std::forward<F>(make));
    return velk::run_sync(std::forward<F>(make));
}

asio::awaitable<std::pair<json::object, json::object>> QiraConnector::async_execute(std::string action,
                                                                                   std::string endpoint,
                                                                                   int max_attempts, json::value input_) {
    if (!input_.is_object()) throw velk::TypeError("input_ must be a mapping of the endpoint's parameters");
    std::string url = endpoint_url(base_, action, endpoint);
    std::string body = json::serialize(input_);
    std::string what = "QIRA " + velk::http::encode_path_segment(action) + "/" + velk::http::encode_path_segment(endpoint);
    auto [v, facts] = co_await call("POST", std::move(url), what, std::move(body), max_attempts);
    if (!v.is_object()) throw QiraError(what + " failed: the platform answered a JSON value that is not an object");
    co_return std::make_pair(std::move(v.get_object()), std::move(facts));
}

std::pair<json::object, json::object> QiraConnector::execute(std::string_view action, std::string_view endpoint,
                                                             int max_attempts, const json::value& input_) {
    std::string a(action), e(endpoint);
    json::value in = input_;
    return blocking([&] { return async_execute(a, e, max_attempts, in); });
}

std::vector<std::string> QiraConnector::get_available_modules(int max_attempts) {
    std::string url = velk::http::join(base_, "modules");
    auto [v, facts] = blocking([&] { return call("GET", url, "QIRA modules", std::nullopt, max_attempts); });
    const json::value* list = &v;
    if (v.is_object())
        if (const auto* m = v.get_object().if_contains("modules")) list = m;
    if (!list->is_array()) throw QiraError("QIRA modules failed: the platform answered no list of apps");
    std::vector<std::string> out;
    for (const auto& n : list->get_array())
        if (n.is_string()) out.emplace_back(n.get_string());
    return out;
}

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
