#pragma once
/// @file
/// @brief `AgentProtocol`: what the nested-agent tool needs of the agent it wraps.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <memory>
#include <string>
#include <vector>

namespace velk_core::event {
class EventEmitter;
}

namespace velk_agents::types {

/// @brief An agent with a name, a description and an asynchronous `arun`.
///
/// Any class that offers these members serves; the optional members answer null when the
/// agent has no such attribute.
class AgentProtocol {
public:
    virtual ~AgentProtocol() = default;

    virtual std::string name() const = 0;
    virtual std::string description() const = 0;

    /// Runs the agent on `query`. The result is usually a mapping with "response" or
    /// "output", and "steps" when the agent records them; any other value is allowed.
    /// Failure is an ordinary exception.
    /// @param event_emitter where the run's events go, or null.
    /// @param kwargs further named arguments of the run.
    virtual boost::asio::awaitable<boost::json::value> arun(
        std::string query, std::shared_ptr<velk_core::event::EventEmitter> event_emitter = nullptr,
        boost::json::object kwargs = {}) = 0;

    /// The agent's own step log, or null when it keeps none. The nested-agent tool appends
    /// "[<agent name>] <step>" texts to it.
    virtual std::vector<std::string>* steps() { return nullptr; }
    /// The agent's model and tools, or null when it has no such attribute.
    virtual const std::any* llm() const { return nullptr; }
    virtual const std::any* tools() const { return nullptr; }
};

}  // namespace velk_agents::types
