#pragma once
/// @file
/// @brief The error hierarchy of the system: one root, a class per kind of failure.
///
/// Every error carries its exact text and, optionally, the error that caused it
/// ("raised again as ... carrying the cause").

#include <exception>
#include <stdexcept>
#include <string>

namespace velk {

/// @brief Root of every error the system raises on purpose.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}

    /// The error this one was raised from, or null.
    const std::exception_ptr& cause() const noexcept { return cause_; }

    /// The class name, as log lines and repr forms show it ("ValueError").
    virtual const char* kind() const noexcept { return "Error"; }

private:
    std::exception_ptr cause_;
};

#define VELK_DEFINE_ERROR(Name, Base)                                                    \
    class Name : public Base {                                                           \
    public:                                                                              \
        using Base::Base;                                                                \
        const char* kind() const noexcept override { return #Name; }                     \
    };

VELK_DEFINE_ERROR(ValueError, Error)
VELK_DEFINE_ERROR(TypeError, Error)
VELK_DEFINE_ERROR(KeyError, Error)
VELK_DEFINE_ERROR(IndexError, Error)
VELK_DEFINE_ERROR(AttributeError, Error)
VELK_DEFINE_ERROR(RuntimeError, Error)
VELK_DEFINE_ERROR(NotImplementedError, RuntimeError)
VELK_DEFINE_ERROR(ValidationError, ValueError)
VELK_DEFINE_ERROR(TimeoutError, Error)

#undef VELK_DEFINE_ERROR

/// @brief Cancellation of the running operation. Not an ordinary error: guards that
/// catch ordinary errors let it through (see `is_cancellation`).
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

/// True when the exception is a cancellation: `Cancelled`, or a system error carrying
/// `operation_aborted` (how Asio reports a cancelled operation).
bool is_cancellation(const std::exception_ptr& e) noexcept;

/// The class name of an exception for texts that name it: `kind()` for our errors,
/// "Exception" for anything else.
std::string error_kind(const std::exception_ptr& e);

/// The text of an exception (`what()`), or "unknown error" for non-standard ones.
std::string error_text(const std::exception_ptr& e);

}  // namespace velk
