#pragma once
/// @file
/// @brief `CompactExecutor`: an executor kept in a few bytes, for objects that every open
/// stream keeps. An io_context's executor (what the loops run) is held as its own type, a
/// pointer's room; any other executor is kept type-erased on the heap. An
/// `any_io_executor` takes 56 bytes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace velk {

/// The io_context executor that `ex` wraps, or null when it wraps another kind.
inline const boost::asio::io_context::executor_type* loop_executor_of(const boost::asio::any_io_executor& ex) {
    return ex.target<boost::asio::io_context::executor_type>();
}

/// An io_context executor that counts as outstanding work: it keeps its loop running, in a
/// pointer's room.
using TrackedLoopExecutor = decltype(boost::asio::prefer(std::declval<boost::asio::io_context::executor_type>(),
                                                         boost::asio::execution::outstanding_work.tracked));

/// Move-only: the objects that keep one are.
class CompactExecutor {
public:
    explicit CompactExecutor(const boost::asio::any_io_executor& ex) {
        if (auto* loop = loop_executor_of(ex)) loop_ = *loop;
        else other_ = std::make_unique<boost::asio::any_io_executor>(ex);
    }

    /// The executor it was made from.
    boost::asio::any_io_executor get() const { return other_ ? *other_ : boost::asio::any_io_executor(*loop_); }

private:
    std::optional<boost::asio::io_context::executor_type> loop_;
    std::unique_ptr<boost::asio::any_io_executor> other_;
};

}  // namespace velk
