#pragma once
/// @file
/// @brief `CompactExecutor`: an executor kept in a few bytes, for objects that every open
/// stream keeps. An io_context's executor (what the loops run) is held as its own type, a
/// pointer's room; any other executor is kept type-erased on the heap. An
/// `any_io_executor` takes 56 bytes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

namespace velk {

class CompactExecutor {
public:
    explicit CompactExecutor(const boost::asio::any_io_executor& ex) {
        if (auto* loop = ex.target<boost::asio::io_context::executor_type>()) loop_ = *loop;
        else other_ = std::make_unique<boost::asio::any_io_executor>(ex);
    }
    CompactExecutor(const CompactExecutor& o)
        : loop_(o.loop_), other_(o.other_ ? std::make_unique<boost::asio::any_io_executor>(*o.other_) : nullptr) {}
    CompactExecutor& operator=(const CompactExecutor& o) {
        if (this != &o) *this = CompactExecutor(o);
        return *this;
    }
    CompactExecutor(CompactExecutor&&) noexcept = default;
    CompactExecutor& operator=(CompactExecutor&&) noexcept = default;

    /// The executor it was made from.
    boost::asio::any_io_executor get() const { return other_ ? *other_ : boost::asio::any_io_executor(*loop_); }

private:
    std::optional<boost::asio::io_context::executor_type> loop_;
    std::unique_ptr<boost::asio::any_io_executor> other_;
};

}  // namespace velk
