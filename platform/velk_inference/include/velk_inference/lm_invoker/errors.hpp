#pragma once
/// @file
/// @brief `InvokerError`: a model call that failed.

#include <velk/errors.hpp>

#include <string>
#include <string_view>

namespace velk_inference::lm_invoker {

/// @brief A failed model call. Its text never carries the API key: what the provider said
/// is cleaned of it before it is put into the text.
class InvokerError : public velk::RuntimeError {
public:
    enum class Reason {
        connection,        ///< no connection, the connection broke, or a read timed out
        status,            ///< the provider answered with an error status
        invalid_response,  ///< the answer was not what the provider's API defines
    };

    InvokerError(Reason reason, const std::string& message, int status = 0, std::exception_ptr cause = nullptr)
        : velk::RuntimeError(message, std::move(cause)), reason_(reason), status_(status) {}

    Reason reason() const noexcept { return reason_; }
    /// The HTTP status for `Reason::status`, else 0.
    int status() const noexcept { return status_; }
    /// Connection failures, 408, 409, 429 and 5xx answers are worth another attempt.
    bool retryable() const noexcept {
        if (reason_ == Reason::connection) return true;
        if (reason_ != Reason::status) return false;
        return status_ == 408 || status_ == 409 || status_ == 429 || status_ >= 500;
    }
    const char* kind() const noexcept override { return "InvokerError"; }

private:
    Reason reason_;
    int status_;
};

/// `text` with every run of 6 or more characters that also occurs in `secret` (or the whole
/// secret when it is shorter) replaced by "***". Providers echo parts of a rejected key in
/// their error messages ("Incorrect API key provided: sk-ab***cdef").
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace velk_inference::lm_invoker

namespace velk_inference {
using lm_invoker::InvokerError;
}  // namespace velk_inference
