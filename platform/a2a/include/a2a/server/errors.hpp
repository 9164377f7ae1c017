#pragma once
/// @file
/// @brief `ServerError`: a request refused with a JSON-RPC error.

#include <a2a/types.hpp>

#include <stdexcept>
#include <string>

namespace velk::a2a::server {

/// @brief Raised by the request handler; the application answers with `error()`.
class ServerError : public std::runtime_error {
public:
    explicit ServerError(JsonRpcError error)
        : std::runtime_error(error.message), error_(std::move(error)) {}
    /// An error of `code` with its standard text, or `message` when given.
    ServerError(ErrorCode code, std::string message = {})
        : ServerError(make(code, std::move(message))) {}

    const JsonRpcError& error() const noexcept { return error_; }
    ErrorCode code() const noexcept { return static_cast<ErrorCode>(error_.code); }

private:
    static JsonRpcError make(ErrorCode code, std::string message) {
        auto e = JsonRpcError::make(code);
        if (!message.empty()) e.message = std::move(message);
        return e;
    }
    JsonRpcError error_;
};

}  // namespace velk::a2a::server
