#pragma once
/// @file
/// @brief Agents, the invocation context and the runner.

#include "adk/events.hpp"
#include "adk/models.hpp"
#include "adk/sessions.hpp"
#include "adk/tools.hpp"
#include "adk/types.hpp"

#include <velk/async_stream.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::adk {

class BaseAgent;

/// @brief How the runner drives the model.
struct RunConfig {
    enum class StreamingMode { NONE, SSE };
    /// SSE: model answers are streamed and reported as partial events first.
    StreamingMode streaming_mode = StreamingMode::NONE;
    /// Model calls one invocation may make; 0 or less: no limit.
    int max_llm_calls = 500;
};

/// @brief Everything one run of an agent works with.
struct InvocationContext {
    std::string invocation_id;
    std::shared_ptr<BaseAgent> agent;
    SessionPtr session;
    std::shared_ptr<InMemorySessionService> session_service;
    std::optional<Content> user_content;
    RunConfig run_config;
    /// Set by a step that ends the invocation.
    bool end_invocation = false;
    int llm_call_count = 0;
};

/// "e-<uuid>".
std::string new_invocation_context_id();

/// @brief The base of agents: a name, a description and sub-agents.
class BaseAgent : public std::enable_shared_from_this<BaseAgent> {
public:
    virtual ~BaseAgent() = default;

    const std::string name;
    const std::string description;
    const std::vector<std::shared_ptr<BaseAgent>> sub_agents;

    std::shared_ptr<BaseAgent> parent_agent() const { return parent_.lock(); }
    /// The top of the tree this agent is in.
    std::shared_ptr<BaseAgent> root_agent();
    /// This agent or an agent below it, by name; null when there is none.
    std::shared_ptr<BaseAgent> find_agent(const std::string& agent_name);

    /// Runs the agent in `context` (whose `agent` is set to this agent for the run).
    virtual velk::AsyncStream<Event> run_async(std::shared_ptr<InvocationContext> context) = 0;

protected:
    /// @throws velk::ValueError for a name that is not an identifier, the name "user", or
    ///         a sub-agent that already has a parent.
    BaseAgent(std::string name, std::string description, std::vector<std::shared_ptr<BaseAgent>> sub_agents);
    /// Links the sub-agents to this agent (after construction, when it is shared).
    void adopt_sub_agents();

private:
    std::weak_ptr<BaseAgent> parent_;
};

using AgentPtr = std::shared_ptr<BaseAgent>;

/// @brief An agent driven by a model: its instruction, tools and sub-agents.
///
/// One run: the model is called with the instruction, the conversation of the session and
/// the function declarations of the tools (and "transfer_to_agent" when the agent has
/// sub-agents or a parent); the calls it asks for run one after another and their
/// responses go back to the model, until it answers without a call. A transfer hands the
/// run to the named agent. A tool that asks for credentials ends the run with an
/// "adk_request_credential" event.
class LlmAgent : public BaseAgent {
public:
    struct Options {
        std::string name;
        std::string instruction;
        /// A model name (resolved through `LLMRegistry`) or a model client.
        std::variant<std::string, LlmPtr> model;
        std::vector<ToolPtr> tools;
        std::vector<std::shared_ptr<BaseAgent>> sub_agents;
        GenerateContentConfig generate_content_config;
        std::string description;
    };

    /// @throws velk::ValueError as `BaseAgent`'s constructor does.
    static std::shared_ptr<LlmAgent> create(Options options);

    const std::string instruction;
    const std::variant<std::string, LlmPtr> model;
    const std::vector<ToolPtr> tools;
    const GenerateContentConfig generate_content_config;

    /// The model name ("" for a client without one).
    std::string model_name() const;
    /// The model client (resolved on first use, under a lock: runs on several loops may
    /// share the agent).
    LlmPtr canonical_model();

    velk::AsyncStream<Event> run_async(std::shared_ptr<InvocationContext> context) override;

private:
    explicit LlmAgent(Options options);
    std::mutex resolve_lock_;
    LlmPtr resolved_;
};

/// @brief Runs an agent over sessions of a session service: the user's message joins the
/// session, the agent's events are kept in it as they come and handed to the caller.
class Runner {
public:
    struct Options {
        AgentPtr agent;
        std::string app_name;
        std::shared_ptr<InMemorySessionService> session_service;
    };
    explicit Runner(Options options);

    /// The run's events in order; nothing runs before the first `next()`. The consumer may
    /// stop at any event (closing the stream cancels the rest of the run), and a
    /// cancellation while it waits reaches it as `operation_aborted`.
    /// @par Errors
    /// `velk::ValueError` "Session not found: <id>" at the first `next()`; the failures of
    /// the model and the tools at the `next()` where they happen.
    velk::AsyncStream<Event> run_async(std::string user_id, std::string session_id, Content new_message,
                                       RunConfig run_config = {});

    const AgentPtr agent;
    const std::string app_name;
    const std::shared_ptr<InMemorySessionService> session_service;
};

}  // namespace velk::adk
