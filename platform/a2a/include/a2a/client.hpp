#pragma once
/// @file
/// @brief `A2AClient`: JSON-RPC calls to the agent that a card describes.

#include <a2a/types.hpp>

#include <http/client.hpp>
#include <http/headers.hpp>

#include <velk/async_stream.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velk::a2a {

/// @brief A failure of a client call: an error status, a wrong content type, an answer
/// that does not decode, or a transport failure carried as the cause.
class A2AClientError : public velk::Error {
public:
    using velk::Error::Error;
    const char* kind() const noexcept override { return "A2AClientError"; }
};

/// @brief The peer answered with an HTTP error status: "HTTP Error 503: Service
/// Unavailable".
class A2AClientHTTPError : public A2AClientError {
public:
    A2AClientHTTPError(int status, const std::string& message)
        : A2AClientError("HTTP Error " + std::to_string(status) + ": " + message), status_(status) {}
    int status() const noexcept { return status_; }
    const char* kind() const noexcept override { return "A2AClientHTTPError"; }

private:
    int status_;
};

/// @brief The answer was not the JSON the protocol expects: "JSON Error: ...".
class A2AClientJSONError : public A2AClientError {
public:
    explicit A2AClientJSONError(const std::string& message, std::exception_ptr cause = nullptr)
        : A2AClientError("JSON Error: " + message, std::move(cause)) {}
    const char* kind() const noexcept override { return "A2AClientJSONError"; }
};

/// @brief Sends requests to the JSON-RPC endpoint of one agent (the card's `url`). Each
/// call opens its own connection with the options given here.
///
/// @par Thread safety
/// The client holds only settings; streams belong to the loop that reads them.
class A2AClient {
public:
    /// Sends to `agent_card.url`.
    explicit A2AClient(const AgentCard& agent_card, http::ClientOptions options = {}, http::Headers headers = {});
    /// Sends to `url`.
    explicit A2AClient(std::string url, http::ClientOptions options = {}, http::Headers headers = {});

    const std::string& url() const noexcept { return url_; }

    /// `message/stream`: the server's responses in order, each a success holding a
    /// `Task`, `Message`, status update or artifact update, or the server's JSON-RPC
    /// error response. The stream ends with the server's body.
    ///
    /// @par Errors
    /// Raised from `next()`: `HttpError` for transport failures and time-outs,
    /// `A2AClientHTTPError` for an error status, `A2AClientError` for an answer that is
    /// not an event stream or that ends inside an event, `A2AClientJSONError` for an
    /// event that does not decode.
    ///
    /// @par Cancellation
    /// Closing the stream, or terminal cancellation of the reader, closes the connection.
    velk::AsyncStream<SendStreamingMessageResponse> send_message_streaming(SendStreamingMessageRequest request) const;

    /// `message/send`: the answer, a `Task` or `Message`, or the server's error response.
    boost::asio::awaitable<SendMessageResponse> send_message(SendMessageRequest request) const;

    /// Any JSON-RPC call whose answer is one JSON body: the decoded response object.
    boost::asio::awaitable<boost::json::value> call(JsonRpcRequest request) const;

private:
    std::string url_;
    http::ClientOptions options_;
    http::Headers headers_;
};

}  // namespace velk::a2a
