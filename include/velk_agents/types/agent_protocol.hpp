#pragma once
/// @file
/// @brief `AgentProtocol`: what the nested-agent tool needs of the agent it wraps.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string>

namespace velk_core::event {
class EventEmitter;
}

namespace velk_agents::types {

/// @brief An agent with a name, a description and an asynchronous `arun`.
class AgentProtocol {
public:
    virtual ~AgentProtocol() = default;

    virtual const std::string& name() const = 0;
    virtual const std::string& description() const = 0;

    /// Runs the agent on `query`. The result mapping holds "response" or "output", and
    /// "steps" when the agent records them.
    /// @param event_emitter where the run's events go, or null.
    /// @param kwargs further arguments of the run.
    virtual boost::asio::awaitable<boost::json::object> arun(
        std::string query, velk_core::event::EventEmitter* event_emitter = nullptr,
        boost::json::object kwargs = {}) = 0;
};

}  // namespace velk_agents::types
