#pragma once
/// @file
/// @brief `HttpError`: every failure of the HTTP layer (client, server set-up, SSE decoding).

#include <velk/errors.hpp>

#include <string>

namespace velk::http {

/// @brief What went wrong, for callers that branch on the kind of failure.
enum class HttpErrorCode {
    invalid_url,     ///< the URL does not parse or has an unsupported scheme
    resolve,         ///< the host name did not resolve
    connect,         ///< no connection could be made
    tls,             ///< the TLS handshake failed (certificate verification included)
    timeout,         ///< connecting or one read/write took longer than the time-out
    io,              ///< the connection failed while sending or receiving
    protocol,        ///< the peer sent something that is not valid HTTP or SSE
    body_too_large,  ///< a body (or one SSE event) went over its cap
    status,          ///< the peer answered with an error status (`Response::raise_for_status`)
    redirect,        ///< too many redirects, or a redirect without a usable Location
    server,          ///< a server could not be set up (bind, listen)
};

/// @brief The error of the HTTP layer. Its text names the address, status or cause, for
/// example "connect to 127.0.0.1:9 failed: Connection refused". Texts never carry request
/// headers or the query part of a URL, so credentials do not leak into logs.
class HttpError : public velk::Error {
public:
    HttpError(HttpErrorCode code, const std::string& message, int status = 0,
              std::exception_ptr cause = nullptr)
        : velk::Error(message, std::move(cause)), code_(code), status_(status) {}

    HttpErrorCode code() const noexcept { return code_; }
    /// The HTTP status for `HttpErrorCode::status`, else 0.
    int status() const noexcept { return status_; }
    const char* kind() const noexcept override { return "HttpError"; }

private:
    HttpErrorCode code_;
    int status_;
};

}  // namespace velk::http
