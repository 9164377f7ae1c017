#pragma once
/// @file
/// @brief `QiraConnector`: the HTTP client of the QIRA platform API.
///
/// The API: `POST <base>/<action>/<endpoint>` with the endpoint's parameters as a JSON
/// body answers a JSON object (the page: "data", "meta", ...); `GET <base>/modules` lists
/// the apps; `GET <base>/<app>/tools` describes an app's tools. The key goes in the one
/// header `X-Api-Key` (none without a key).

#include <velk/errors.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qira_connectors {

/// @brief A failed platform call. Its text names the call and what went wrong; it never
/// carries the API key (a key the platform echoes is replaced by "***").
class QiraError : public velk::RuntimeError {
public:
    QiraError(const std::string& message, int status = 0) : velk::RuntimeError(message), status_(status) {}
    const char* kind() const noexcept override { return "QiraError"; }
    /// The HTTP status the platform answered, 0 when it answered none.
    int status() const noexcept { return status_; }

private:
    int status_;
};

/// The overall deadline of one platform call, retries and their waits included.
inline constexpr std::chrono::milliseconds DEFAULT_DEADLINE{60000};
/// The largest answer body one attempt reads.
inline constexpr std::size_t DEFAULT_MAX_BODY = 64u * 1024u * 1024u;

/// @brief Settings of one connector.
struct ConnectorOptions {
    /// Bounds connecting and each read of one attempt.
    std::chrono::milliseconds timeout{30000};
    /// Bounds one call as a whole: every attempt, every backoff wait and every byte of
    /// the answers. A platform that drips its answer, or answers each attempt just before
    /// `timeout`, fails with `QiraError` once this has passed (60 s by default). Zero or
    /// negative: no overall deadline.
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE;
    /// Bytes of one answer body at most (64 MiB by default); a larger or never-ending
    /// body fails the call with `QiraError` without a retry.
    std::size_t max_body = DEFAULT_MAX_BODY;
    /// Wait before the second attempt; doubled for each later one (at most 8 s). Zero
    /// retries at once. A 429 answer's Retry-After (seconds, at most 30) is honoured when
    /// it asks for longer, unless the backoff is zero.
    std::optional<std::chrono::milliseconds> backoff;
    /// A PEM file of CA certificates to trust instead of the system store. Certificates
    /// are always verified.
    std::optional<std::string> ca_file;
};

/// The backoff of connectors built without one of their own (500 ms at start). Tests set
/// it to zero.
void set_default_backoff(std::chrono::milliseconds backoff);
std::chrono::milliseconds default_backoff();

/// The `X-Api-Key` header name.
inline constexpr std::string_view API_KEY_HEADER = "X-Api-Key";

/// @brief The URL of one endpoint: `<base>/<action>/<endpoint>`, each name percent-encoded
/// as one path segment, so a name can never leave the base address.
/// @par Errors
/// `velk::ValueError` for a name that is empty, "." or "..".
std::string endpoint_url(std::string_view api_base_url, std::string_view action, std::string_view endpoint);

/// @brief The platform client.
///
/// Each call is one request, tried up to `max_attempts` times when it cannot connect,
/// times out, or the platform answers 429 or 5xx. Other error statuses, a body that is not
/// a JSON object, and redirects (never followed, so the key stays with the base's origin)
/// fail at once.
///
/// The synchronous operations block the calling thread (on a worker thread when an event
/// loop already runs on it).
/// @par Thread safety
/// Calls may run side by side from any thread; the client keeps no per-call state.
/// @par Errors
/// `QiraError` for a failed call; `velk::ValueError` for a bad name or base address.
class QiraConnector {
public:
    /// @param api_key none or empty sends no key header.
    /// @par Errors `velk::ValueError` when the base address is not an http(s) URL or
    /// carries user information.
    QiraConnector(std::string api_base_url, std::optional<std::string> api_key, ConnectorOptions options = {});

    const std::string& api_base_url() const noexcept { return base_; }
    const ConnectorOptions& options() const noexcept { return options_; }

    /// One request of one endpoint: the page (a JSON object) and facts of the exchange
    /// ({"status", "attempts", "bytes"}; "bytes" is the size of the page's body).
    /// @par Errors `velk::TypeError` when `input_` is not a mapping.
    std::pair<boost::json::object, boost::json::object> execute(std::string_view action, std::string_view endpoint,
                                                                int max_attempts, const boost::json::value& input_);
    boost::asio::awaitable<std::pair<boost::json::object, boost::json::object>> async_execute(
        std::string action, std::string endpoint, int max_attempts, boost::json::value input_);

    /// The platform's app names in its order (`GET <base>/modules`: a list of texts, or
    /// {"modules": [...]}).
    std::vector<std::string> get_available_modules(int max_attempts = 3);
    /// An app's tool descriptions (`GET <base>/<app>/tools`: a list, or {"tools": [...]}).
    boost::json::array get_tool_descriptions(std::string_view app, int max_attempts = 3);

    /// Replaces every occurrence of the key in `text` with "***".
    std::string scrub(std::string text) const;
    /// What an error answer's body says, for an error text: its "error", "message" or
    /// "detail" text, else the body itself, with the key replaced by "***" wherever it
    /// stands (also inside JSON escapes) before the text is cut to 200 characters, so that
    /// no part of a key that crosses the cut survives.
    std::string error_detail(const std::string& body) const;

private:
    boost::asio::awaitable<std::pair<boost::json::value, boost::json::object>> call(std::string method, std::string url,
                                                                                    std::string what,
                                                                                    std::optional<std::string> body,
                                                                                    int max_attempts);
    template <class F> auto blocking(F&& make);

    std::string base_;
    std::optional<std::string> key_;
    ConnectorOptions options_;
};

}  // namespace qira_connectors
