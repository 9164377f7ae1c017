#pragma once
/// @file
/// @brief The state graph: a schema of keys with reducers, nodes, edges, and the compiled
/// graph that runs it in super-steps with checkpoints and streams.

#include "graph/command.hpp"
#include "graph/config.hpp"
#include "graph/state.hpp"

#include "velk/async_stream.hpp"
#include "velk/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::graph {

/// The end marker: a path-map key or value, a router result, an edge target.
inline constexpr const char* END = "__end__";
/// The start marker: `add_edge(START, x)` sets the entry point.
inline constexpr const char* START = "__start__";

/// Merges a returned value into the current one: reducer(current, update).
using Reducer = std::function<Value(Value current, Value update)>;

/// Values the graph fills itself on every step; nodes never write them.
enum class ManagedValue {
    /// true on the last step that the step budget allows.
    IsLastStep,
    /// Steps left in the budget, this one included (1 on the last step).
    RemainingSteps,
};

/// @brief The keys of a graph state with their merge rules. A key with no reducer takes
/// the returned value whole; keys a schema does not declare are dropped from updates.
class StateSchema {
public:
    StateSchema() = default;

    /// Declares `key`; `reducer` null means "last value wins".
    StateSchema& field(std::string key, Reducer reducer = nullptr);
    /// Declares a managed key.
    StateSchema& managed(std::string key, ManagedValue kind);

    bool has(std::string_view key) const noexcept;
    const Reducer* reducer(std::string_view key) const noexcept;
    bool has_managed() const noexcept { return !managed_.empty(); }

    struct Field {
        std::string key;
        Reducer reducer;
    };
    const std::vector<Field>& fields() const noexcept { return fields_; }
    const std::vector<std::pair<std::string, ManagedValue>>& managed_fields() const noexcept {
        return managed_;
    }

private:
    std::vector<Field> fields_;
    std::vector<std::pair<std::string, ManagedValue>> managed_;
};

/// What a node gives back: a partial update (an empty state is no update) or a command.
using NodeResult = std::variant<State, Command>;
/// A node: an asynchronous operation over the state and the run configuration.
using Node = std::function<boost::asio::awaitable<NodeResult>(const State&, const RunnableConfig&)>;
/// A router of a conditional edge: the key of the path map (or a node name) to go to.
using Router = std::function<std::string(const State&)>;

/// The step budget was spent before the graph reached its end.
class GraphRecursionError : public velk::RuntimeError {
public:
    using velk::RuntimeError::RuntimeError;
    const char* kind() const noexcept override { return "GraphRecursionError"; }
};

/// A graph that cannot be compiled, or an update that cannot be applied.
class InvalidGraphError : public velk::ValueError {
public:
    using velk::ValueError::ValueError;
    const char* kind() const noexcept override { return "InvalidGraphError"; }
};

/// What a checkpointer keeps per thread: the state values and where the run goes next.
struct Checkpoint {
    State values;
    /// Nodes of the next super-step; empty when the last run reached its end.
    std::vector<std::string> next;
    /// Super-steps taken on the thread so far.
    int step = 0;
};

/// @brief Keeps the state of conversation threads between runs.
class BaseCheckpointSaver {
public:
    virtual ~BaseCheckpointSaver() = default;
    /// The key under `configurable` that names the thread.
    virtual const std::string& thread_id_key() const noexcept = 0;
    virtual std::optional<Checkpoint> get(const std::string& thread_id) = 0;
    virtual void put(const std::string& thread_id, Checkpoint checkpoint) = 0;
};

/// @brief Checkpoints in memory, one per thread id.
/// @par Thread safety
/// Guarded by a mutex, so graphs on several loops may share one saver.
class InMemorySaver final : public BaseCheckpointSaver {
public:
    explicit InMemorySaver(std::string thread_id_key = "thread_id") : key_(std::move(thread_id_key)) {}
    const std::string& thread_id_key() const noexcept override { return key_; }
    std::optional<Checkpoint> get(const std::string& thread_id) override;
    void put(const std::string& thread_id, Checkpoint checkpoint) override;
    std::size_t size() const;

private:
    std::string key_;
    mutable std::mutex mutex_;
    std::map<std::string, Checkpoint> threads_;
};
using MemorySaver = InMemorySaver;
using Checkpointer = std::shared_ptr<BaseCheckpointSaver>;

/// The update one node wrote in one step ("updates" stream mode).
struct NodeUpdate {
    std::string node;
    State update;
};

/// One item of `astream`: the mode and its data — a full state ("values"), one node's
/// update ("updates") or an item handed to the stream writer ("custom").
struct StreamPart {
    std::string mode;
    std::variant<State, NodeUpdate, boost::json::value> data;

    const State* values() const noexcept { return std::get_if<State>(&data); }
    const NodeUpdate* update() const noexcept { return std::get_if<NodeUpdate>(&data); }
    const boost::json::value* custom() const noexcept { return std::get_if<boost::json::value>(&data); }
};

class CompiledStateGraph;

/// @brief Builds a graph: nodes, plain and conditional edges, the entry point.
class StateGraph {
public:
    explicit StateGraph(StateSchema schema);

    const StateSchema& schema() const noexcept { return schema_; }

    /// @par Errors
    /// `InvalidGraphError` for a name used twice or a reserved name.
    StateGraph& add_node(std::string name, Node node);
    /// `from` START sets the entry point; `to` may be END.
    StateGraph& add_edge(std::string from, std::string to);
    /// After `source`, go where `path_map[router(state)]` names; with an empty path map
    /// the router's result is the node name itself.
    StateGraph& add_conditional_edges(std::string source, Router router,
                                      std::map<std::string, std::string> path_map = {});
    StateGraph& set_entry_point(std::string name);
    StateGraph& set_finish_point(std::string name) { return add_edge(std::move(name), END); }

    /// @par Errors
    /// `InvalidGraphError` when no entry point is set or an edge names an unknown node.
    std::shared_ptr<CompiledStateGraph> compile(Checkpointer checkpointer = nullptr) const;

    struct Branch {
        Router router;
        std::map<std::string, std::string> path_map;
    };
    struct NodeSpec {
        std::string name;
        Node fn;
        std::vector<std::string> edges;
        std::optional<Branch> branch;
    };

private:
    friend class CompiledStateGraph;
    NodeSpec* find(std::string_view name);

    StateSchema schema_;
    std::vector<NodeSpec> nodes_;
    std::vector<std::pair<std::string, std::string>> pending_edges_;
    std::vector<std::pair<std::string, Branch>> pending_branches_;
    std::string entry_;
};

/// @brief A runnable graph. Runs go in super-steps: every node scheduled for a step runs
/// (side by side when several are), their updates are merged in schedule order through the
/// schema's reducers, then the edges name the nodes of the next step.
///
/// @par Cancellation
/// Cancelling a run's caller (or closing its stream) cancels the nodes in flight; no node
/// outlives the run, and the last checkpoint names the interrupted step.
/// @par Errors
/// A node's error reaches the caller unchanged; `GraphRecursionError` when the step
/// budget (`recursion_limit`) is spent.
class CompiledStateGraph : public std::enable_shared_from_this<CompiledStateGraph> {
public:
    /// Runs to the end and returns the final state. `input` none resumes the thread's
    /// interrupted step (needs a checkpointer).
    boost::asio::awaitable<State> ainvoke(std::optional<State> input, RunnableConfig config = {}) const;

    /// Streams (mode, data) pairs for the modes asked for ("values", "updates", "custom").
    AsyncStream<StreamPart> astream(std::optional<State> input, RunnableConfig config = {},
                                    std::vector<std::string> stream_mode = {"values"}) const;

    /// Streams the run's events; only version "v2" is known.
    AsyncStream<StreamEvent> astream_events(std::optional<State> input, RunnableConfig config = {},
                                            std::string version = "v2") const;

    /// The checkpointed state of the thread named in `config`, or an empty state.
    State get_state(const RunnableConfig& config) const;

    const StateGraph& builder() const noexcept { return graph_; }
    const Checkpointer& checkpointer() const noexcept { return checkpointer_; }

    struct Impl;

private:
    friend class StateGraph;
    CompiledStateGraph(StateGraph graph, Checkpointer checkpointer)
        : graph_(std::move(graph)), checkpointer_(std::move(checkpointer)) {}

    StateGraph graph_;
    Checkpointer checkpointer_;
};

/// Applies `update` to `state` through the schema's reducers (used for run input too).
void apply_update(const StateSchema& schema, State& state, const State& update);

}  // namespace velk::graph
