#pragma once
/// @file
/// @brief `BaseExecutor`: the contract of an agent executor.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace velk_agents::executor {

/// @brief An executor is invoked with a mapping of inputs and answers a mapping.
///
/// Both operations are abstract; their base bodies raise `velk::NotImplementedError`
/// ("Subclasses must implement invoke()" / "... ainvoke()") when a subclass calls them.
class BaseExecutor {
public:
    virtual ~BaseExecutor() = default;
    virtual boost::json::object invoke(const boost::json::object& inputs, const boost::json::object& kwargs = {}) = 0;
    virtual boost::asio::awaitable<boost::json::object> ainvoke(boost::json::object inputs,
                                                                boost::json::object kwargs = {}) = 0;
};

}  // namespace velk_agents::executor
