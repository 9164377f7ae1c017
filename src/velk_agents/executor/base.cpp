/*
 * Default bodies for running an executor synchronously or asynchronously: both throw
 * NotImplementedError until a subclass overrides them.
 */
#include "velk_agents/executor/base.hpp"

#include "velk/errors.hpp"

namespace velk_agents::executor {

boost::json::object BaseExecutor::invoke(const boost::json::object&, const boost::json::object&) {
    throw velk::NotImplementedError("Subclasses must implement invoke()");
}

boost::asio::awaitable<boost::json::object> BaseExecutor::ainvoke(boost::json::object, boost::json::object) {
    throw velk::NotImplementedError("Subclasses must implement ainvoke()");
    // Never reached, but it makes this a coroutine, so the exception comes on await.
    co_return boost::json::object{};
}

}  // namespace velk_agents::executor
