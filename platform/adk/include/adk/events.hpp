#pragma once
/// @file
/// @brief `Event`: one step of an agent run (a model answer, function responses, a
/// credential request), with the actions it carries.

#include "adk/types.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velk::adk {

/// The name of the function call by which a run asks the user for credentials.
inline constexpr const char* REQUEST_EUC_FUNCTION_CALL_NAME = "adk_request_credential";

/// @brief What a step asks of the run besides its content.
struct EventActions {
    /// The run ends after this step without another model call.
    bool skip_summarization = false;
    /// Changes to the session state.
    boost::json::object state_delta;
    /// The agent the run moves to.
    std::optional<std::string> transfer_to_agent;
    /// The run goes up to the parent agent.
    bool escalate = false;
    /// Authentication configurations requested by tools, by function call id.
    boost::json::object requested_auth_configs;
};

/// @brief One event of a run.
struct Event {
    std::string id;
    std::string invocation_id;
    /// "user" or the name of the agent that made it.
    std::string author;
    std::optional<Content> content;
    /// Seconds since the Unix epoch.
    double timestamp = 0;
    /// Ids of calls to long-running tools (among them credential requests).
    std::optional<std::set<std::string>> long_running_tool_ids;
    /// True for a streamed piece of a model answer that a whole event follows.
    std::optional<bool> partial;
    std::optional<bool> turn_complete;
    std::optional<std::string> branch;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    EventActions actions;

    /// A new event with a fresh id and the current time.
    static Event make(std::string invocation_id, std::string author, std::optional<Content> content = std::nullopt);

    std::vector<FunctionCall> get_function_calls() const;
    std::vector<FunctionResponse> get_function_responses() const;
    /// True for the answer that ends the agent's turn: no function calls or responses and
    /// not a partial piece; also for a step that skips summarisation or waits on
    /// long-running tools.
    bool is_final_response() const;
};

/// "e-<uuid>".
std::string new_event_id();
/// Seconds since the Unix epoch, as a floating-point number.
double now_seconds();

}  // namespace velk::adk
