/*
 * Turns a captured exception into what callers can act on or show: whether it is a cancellation, a
 * kind name, and a text. Each function rethrows the pointer into its own catch chain to learn the
 * type, and handles null first, because rethrowing a null pointer is undefined.
 */
#include "velk/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace velk {

bool is_cancellation(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const Cancelled&) {
        return true;
    } catch (const boost::system::system_error& se) {
        // Asio reports a cancelled operation with this code, so it counts the same as Cancelled.
        return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string error_kind(const std::exception_ptr& e) {
    if (!e) return "None";
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return err.kind();
    } catch (const Cancelled&) {
        return "CancelledError";
    } catch (...) {
        return "Exception";
    }
}

std::string error_text(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        // Boost's text ends in "[category:value at <source file>:<line> in function ...]":
        // the library's source location has no place in a text that leaves the process.
        std::string text = err.what();
        std::string full = err.code().what();
        // A text of "connect: " plus the full form becomes "connect: " plus the plain message; one
        // that ends otherwise is kept.
        if (text.size() >= full.size() && text.compare(text.size() - full.size(), full.size(), full) == 0)
            text.replace(text.size() - full.size(), full.size(), err.code().message());
        return text;
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace velk
