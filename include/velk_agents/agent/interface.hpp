#pragma once
/// @file
/// @brief `AgentInterface`: the contract every agent of the system fulfils.

#include "velk_agents/types/a2a_events.hpp"

#include <a2a/types.hpp>
#include <velk/async_stream.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk_inference::lm_invoker {
class BaseLMInvoker;
}

namespace velk_agents::agent {

struct BaseAgentConfig;

/// @brief One item of an agent's A2A event stream: an `A2AEvent`, or a status item (a
/// mapping with "status" and "content", optionally "artifacts", and no event type).
using A2AStreamItem = std::variant<types::A2AEvent, boost::json::object>;

/// @brief The named options of `arun_a2a_stream`. An absent member is not passed.
struct A2AStreamOptions {
    /// The run configuration; for graph-based agents the value under the agent's
    /// `thread_id_key()` selects the conversation thread.
    std::optional<boost::json::object> configurable;
    /// The run's metadata (graph-based agents seed their run state with it).
    std::optional<boost::json::object> metadata;
    /// Further named options ("user_id", "app_name", ...).
    boost::json::object extra;
};

/// @brief The optional values of the contract's constructor.
struct AgentInterfaceOptions {
    /// Human-readable description; an absent or empty one gives the instruction.
    std::optional<std::string> description;
    /// The invoker the agent calls its model through.
    std::shared_ptr<velk_inference::lm_invoker::BaseLMInvoker> lm_invoker;
    /// The agent's configuration.
    std::shared_ptr<BaseAgentConfig> config;
    /// Further named arguments: accepted and ignored here, meant for concrete agents.
    boost::json::object kwargs;
};

/// @brief A named agent with an instruction (its system prompt) and a description that
/// answers one query synchronously or asynchronously, streams its answer, accepts MCP
/// server configurations and takes in remote A2A agents.
///
/// The five operations are pure virtual with a default body: a class must override all
/// five to be instantiated, and an override that forwards to the contract's body fails
/// with `velk::NotImplementedError` "'<class name>' has not implemented the
/// '<operation>' method.", naming the object's most derived class (`class_name()`).
///
/// `arun_a2a_stream` is an optional capability (graph-based and ADK agents offer it):
/// `offers_a2a_stream()` tells whether an agent has it.
///
/// @par Lifetimes
/// Agents are held by `std::shared_ptr` (built by each class's `create`).
class AgentInterface {
public:
    virtual ~AgentInterface();
    AgentInterface(const AgentInterface&) = delete;
    AgentInterface& operator=(const AgentInterface&) = delete;

    std::string name;
    std::string instruction;
    /// The description, or the instruction when none was given.
    std::optional<std::string> description;
    /// MCP server configurations by server name.
    boost::json::object mcp_config;
    std::shared_ptr<velk_inference::lm_invoker::BaseLMInvoker> lm_invoker;
    std::shared_ptr<BaseAgentConfig> config;

    /// The name of the object's most derived class ("LangGraphReactAgent").
    virtual std::string class_name() const { return "AgentInterface"; }

    /// True when the object is an instance of the class of that name or of a class
    /// derived from it. Each class answers its own name and asks its base for others.
    virtual bool is_instance_of(std::string_view name_of_class) const { return name_of_class == "AgentInterface"; }

    /// Answers one query; the result holds at least "output".
    virtual boost::json::object run(std::string query, boost::json::object kwargs = {}) = 0;
    /// Answers one query asynchronously; the result holds at least "output".
    virtual boost::asio::awaitable<boost::json::object> arun(std::string query, boost::json::object kwargs = {}) = 0;
    /// Streams the answer: each chunk is a text or a mapping.
    virtual velk::AsyncStream<boost::json::value> arun_stream(std::string query, boost::json::object kwargs = {}) = 0;
    /// Adds MCP server configurations keyed by server name.
    virtual void add_mcp_server(boost::json::object mcp_config) = 0;
    /// Makes remote A2A agents, given by their cards, available to the agent.
    virtual void register_a2a_agents(std::vector<velk::a2a::AgentCard> agents) = 0;

    /// True for agents that implement `arun_a2a_stream`.
    virtual bool offers_a2a_stream() const noexcept { return false; }
    /// The agent's progress for one query as A2A stream items; nothing runs before the
    /// first item is asked for. The contract's body fails with the not-implemented error.
    virtual velk::AsyncStream<A2AStreamItem> arun_a2a_stream(std::string query, A2AStreamOptions options = {});

    /// The key of `configurable` under which a run's conversation thread id stands, for
    /// agents that have one (graph-based agents: "thread_id" unless configured).
    virtual std::optional<std::string> thread_id_key() const { return std::nullopt; }

protected:
    AgentInterface(std::string name, std::string instruction, AgentInterfaceOptions options = {});

    /// Throws the not-implemented error for `operation`.
    [[noreturn]] void not_implemented(std::string_view operation) const;
};

}  // namespace velk_agents::agent
