#pragma once
/// @file
/// @brief `RunnableConfig`, the configuration handed to every node, model and tool call,
/// and the run-scoped facilities it carries: the custom stream writer and the event sink.

#include "graph/state.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::chat {
class BaseCallbackHandler;
}

namespace velk::graph {

/// Hands one item to the running graph's "custom" stream, in call order.
using StreamWriter = std::function<void(boost::json::value)>;

/// One event of `astream_events` (version "v2").
struct StreamEvent {
    /// "on_chain_start", "on_chain_end", "on_chat_model_start", "on_chat_model_stream",
    /// "on_chat_model_end", "on_tool_start", "on_tool_end", "on_custom_event".
    std::string event;
    /// The graph, node, model or tool the event is about.
    std::string name;
    std::string run_id;
    std::vector<std::string> parent_ids;
    boost::json::object metadata;
    /// JSON members of the event's data ("input", "output" of tools and nodes).
    boost::json::object data;
    /// The message chunk of "on_chat_model_stream" (data "chunk"), the reply message of
    /// "on_chat_model_end" (data "output"); null otherwise.
    MessagePtr chunk;
};

namespace detail {
struct RunContext;
}

/// @brief Configuration of one call: free settings for the callee, metadata, callbacks
/// and the step budget. A one-level copy is a valid configuration.
///
/// @par Lifetimes
/// A running graph sets `run` on the configuration it hands to its nodes; copies keep the
/// run's context alive, and writing to it after the run has ended is a silent no-op.
struct RunnableConfig {
    /// Settings read by the callee (the thread id of a checkpointed graph lives here).
    boost::json::object configurable;
    /// Free metadata; tools read their run metadata from it.
    boost::json::object metadata;
    /// Callback handlers told of model, tool and chain runs.
    std::vector<std::shared_ptr<chat::BaseCallbackHandler>> callbacks;
    std::vector<std::string> tags;
    std::optional<std::string> run_name;
    /// Most super-steps a graph run may take.
    int recursion_limit = 25;

    /// Set by a running graph; null outside a run.
    std::shared_ptr<detail::RunContext> run;
};

/// The writer of the running graph's "custom" stream.
/// @par Errors
/// `velk::RuntimeError` "Called get_config outside of a runnable context" when `config`
/// does not belong to a running graph.
/// @par Thread safety
/// The returned writer may be called from a worker thread (a synchronous tool); the item
/// is then handed to the run's loop and keeps its order among that thread's writes.
StreamWriter get_stream_writer(const RunnableConfig& config);

/// True when the run of `config` is consumed through `astream_events`: models then
/// stream and report their chunks.
bool streams_events(const RunnableConfig& config) noexcept;

/// Hands `event` to the run's event stream; does nothing when nobody consumes events.
void emit_event(const RunnableConfig& config, StreamEvent event);

}  // namespace velk::graph
