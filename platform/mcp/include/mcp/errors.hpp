#pragma once
/// @file
/// @brief Errors of the MCP kit.
///
/// - `McpError`: the server answered a request with a JSON-RPC error; carries the
///   server's code, message and data unchanged (what the peer said, apart from our text).
/// - `McpTransportError`: the connection failed (the server exited, closed the stream,
///   sent something that is not a JSON-RPC message, answered with an HTTP error status,
///   forgot the session).
/// - `velk::TimeoutError`: a request got no answer within its time-out.

#include <velk/errors.hpp>

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velk::mcp {

/// @brief A JSON-RPC error answered by the peer. `what()` is the peer's message.
class McpError : public velk::Error {
public:
    McpError(std::int64_t code, const std::string& message, std::optional<boost::json::value> data = std::nullopt)
        : velk::Error(message), code_(code), data_(std::move(data)) {}
    std::int64_t code() const noexcept { return code_; }
    const std::optional<boost::json::value>& data() const noexcept { return data_; }
    const char* kind() const noexcept override { return "McpError"; }

private:
    std::int64_t code_;
    std::optional<boost::json::value> data_;
};

/// @brief The transport to an MCP server failed; the session is unusable afterwards.
/// `status()` is the HTTP status when the failure was an HTTP error answer, else 0.
class McpTransportError : public velk::Error {
public:
    explicit McpTransportError(const std::string& message, int status = 0, std::exception_ptr cause = nullptr)
        : velk::Error(message, std::move(cause)), status_(status) {}
    int status() const noexcept { return status_; }
    const char* kind() const noexcept override { return "McpTransportError"; }

private:
    int status_;
};

}  // namespace velk::mcp
