// The tool managers: the shared base, A2A tools, and the delegation tools with their
// forwarding, final-item choice, results, extras and errors.

#include "../foundations/log_capture.hpp"

#include "velk_agents/agent/interface.hpp"
#include "velk_agents/utils/langgraph/tool_managers.hpp"

#include <graph/state_graph.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>
#include <velk/text.hpp>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace tm = velk_agents::utils::langgraph::tool_managers;
using velk::chat::ToolOutput;
using velk_agents::agent::A2AStreamItem;
using velk_agents::agent::A2AStreamOptions;
using velk_agents::types::A2AEvent;
using velk_agents::types::A2AStreamEventType;
using velk_test::ScopedCapture;

// Handed to each ScopedCapture whose log lines a delegation test checks. It has to equal the name
// the delegation manager logs under, or the expected errors, warnings and debug lines would be
// missing from the capture.
constexpr const char* kDelegationLogger = "velk_agents.utils.langgraph.tool_managers.delegation_tool_manager";

/// A sub-agent whose A2A stream yields a fixed list of items (and then fails, when asked),
/// recording the options of every call. Agents without a stream answer through `run`.
class ScriptedSubAgent : public velk_agents::agent::AgentInterface {
public:
    // The defaults describe a streaming agent that keeps its thread under "thread_id". Passing
    // false for `streams` sends the manager to `arun` instead, and a null `key` stands for an
    // agent that takes no thread id at all.
    ScriptedSubAgent(std::string n, std::vector<A2AStreamItem> items, bool streams = true,
                     std::optional<std::string> key = "thread_id")
        : AgentInterface(std::move(n), "sub", {.description = std::string("")}),
          items_(std::move(items)), streams_(streams), key_(std::move(key)) {}

    // Read when a call is made, so a test sets it before invoking the tool. `run` and `arun` raise
    // it at once as a RuntimeError, without returning `run_result`; the stream raises it as a
    // ValueError once its items are out.
    std::optional<std::string> fail_after;  ///< error text raised after the items
    // Has an effect only in the stream, and only while `fail_after` is empty, because that error
    // is thrown first.
    bool cancel_after = false;              ///< raise a cancellation after the items
    json::object run_result{{"output", "ran"}};
    // Gains one entry per `arun_a2a_stream` call; an entry is empty when the caller passed no
    // configurable. An empty vector therefore means the stream was never asked for, which differs
    // from an empty entry.
    std::vector<std::optional<json::object>> stream_configurables;
    std::vector<json::object> run_kwargs;
    std::vector<json::object> arun_kwargs;

    // The arguments are recorded before the possible throw, so failing calls are counted too.
    // `arun` keeps the same order.
    json::object run(std::string, json::object kwargs) override {
        run_kwargs.push_back(kwargs);
        if (fail_after) throw velk::RuntimeError(*fail_after);
        return run_result;
    }
    asio::awaitable<json::object> arun(std::string, json::object kwargs) override {
        arun_kwargs.push_back(kwargs);
        if (fail_after) throw velk::RuntimeError(*fail_after);
        co_return run_result;
    }
    velk::AsyncStream<json::value> arun_stream(std::string, json::object) override { not_implemented("arun_stream"); }
    void add_mcp_server(json::object) override {}
    void register_a2a_agents(std::vector<velk::a2a::AgentCard>) override {}
    bool offers_a2a_stream() const noexcept override { return streams_; }
    std::optional<std::string> thread_id_key() const override { return key_; }
    // The options are recorded as soon as the method is called, not when the first item is read.
    // Items and flags are then copied into the lambda, so the stream body never reaches back into
    // the agent, and later changes to `fail_after` don't alter a stream that already exists.
    velk::AsyncStream<A2AStreamItem> arun_a2a_stream(std::string, A2AStreamOptions options) override {
        stream_configurables.push_back(options.configurable);
        auto items = items_;
        auto fail = fail_after;
        bool cancel = cancel_after;
        return velk::AsyncStream<A2AStreamItem>([items, fail, cancel](velk::AsyncStream<A2AStreamItem>::Writer out) -> asio::awaitable<void> {
            // Each item is copied out of the captured list before it is moved to the writer, which
            // leaves the list itself intact.
            for (auto item : items) co_await out.yield(std::move(item));
            if (fail) throw velk::ValueError(*fail);
            // The code Asio reports for a cancelled operation, so by its type alone this error
            // can't be told apart from a cancellation of the caller.
            if (cancel) throw boost::system::system_error(asio::error::operation_aborted);
        });
    }

private:
    std::vector<A2AStreamItem> items_;
    bool streams_;
    std::optional<std::string> key_;
};

// Builds a running tool call with one entry per name. The content is a decoy: the manager is
// expected to write its own text from the names, so {"search", "calc"} must come out as
// "Processing with tools: search, calc".
A2AEvent tool_call_event(std::vector<std::string> names) {
    A2AEvent e;
    e.event_type = A2AStreamEventType::TOOL_CALL;
    e.content = "Processing with sub-agents: ignored";
    json::array calls;
    for (auto& n : names) calls.push_back(json::object{{"name", n}, {"args", json::object{}}});
    e.tool_info = json::object{{"tool_calls", calls}, {"status", "running"}};
    // Not empty, so the empty metadata expected on the forwarded item can't come from plain
    // copying.
    e.metadata = json::object{{"status", "running"}};
    e.is_final = false;
    e.step_usage = json::object{{"input_tokens", 1}};
    return e;
}

// An item the manager reads as the answer instead of forwarding. Its text ends up behind the
// agent's name, as in "[helper] second answer".
A2AEvent final_event(std::string text) {
    A2AEvent e;
    e.event_type = A2AStreamEventType::FINAL_RESPONSE;
    e.content = std::move(text);
    e.metadata = json::object{};
    e.is_final = true;
    return e;
}

/// What one delegation call produced: its output and the items written to the stream.
struct CallResult {
    // Holds plain text, or a graph Command when the sub-agent's result carried extras. Tests pick
    // one with std::get, which throws if the other is held.
    ToolOutput output;
    // Kept in the order of writing, so tests can address items by index and find an error notice
    // at the back.
    std::vector<json::value> written;
};

/// Calls `tool` from inside a one-node graph, as a tool node would, and collects the
/// custom stream.
CallResult call_in_graph(const velk::chat::ToolPtr& tool, std::string query = "do it") {
    // The tool's output leaves the node through this shared slot, since the node itself returns an
    // empty state update. The optional stays empty until the tool has finished.
    auto out = std::make_shared<std::optional<ToolOutput>>();
    velk::graph::StateSchema schema;
    // The field only gives the graph an input to start from; the node never reads it.
    schema.field("x");
    velk::graph::StateGraph g(schema);
    // The node passes its own config on to the tool. A streaming delegation tool needs a running
    // graph around it to reach the custom stream, and called without one it throws, as
    // OutsideARunningGraphTheCallFails shows.
    g.add_node("call", [tool, query, out](const velk::graph::State&, const velk::graph::RunnableConfig& cfg)
                           -> asio::awaitable<velk::graph::NodeResult> {
        auto run = tool->ainvoke(json::object{{"query", query}}, cfg);
        out->emplace(co_await std::move(run));
        co_return velk::graph::NodeResult{velk::graph::State{}};
    });
    g.set_entry_point("call");
    g.set_finish_point("call");
    auto app = g.compile();
    CallResult r;
    r.written = velk::run_sync([&]() -> asio::awaitable<std::vector<json::value>> {
        std::vector<json::value> items;
        // Only the "custom" mode is requested, which is where the delegation tools write their
        // forwarded events and error notices.
        auto parts = app->astream(velk::graph::State{{"x", json::value(1)}}, {}, {"custom"});
        // Reading until `next` returns nothing drives the graph to its end, so the output slot
        // must not be read before this loop is over.
        while (auto p = co_await parts.next())
            if (auto* c = p->custom()) items.push_back(*c);
        co_return items;
    });
    // Throws when the node never stored an output, so a call that produced nothing can't pass for
    // an empty answer.
    r.output = out->value();
    return r;
}

// ---------------------------------------------------------------------------------------
// The base and the A2A manager

TEST(ToolManagerBase, ToolsAreHandedOutAsCopiesAndClearedInPlace) {
    ScopedCapture log("velk_agents.utils.langgraph.tool_managers.base_tool_manager");
    tm::A2AToolManager manager;
    EXPECT_TRUE(manager.get_tools().empty());
    velk::a2a::AgentCard a, b;
    a.name = "alpha";
    b.name = "beta";
    // Registration returns a reference to the manager's own list, not a copy. That is why `own` is
    // seen to empty later, when the tools are cleared.
    auto& own = manager.register_resources({a, b});
    EXPECT_EQ(&own, &manager.created_tools);
    auto copy = manager.get_tools();
    auto second = manager.get_tools();
    EXPECT_NE(&copy, &second);
    // Shrinking one copy must leave the manager's list at two tools.
    copy.pop_back();
    EXPECT_EQ(manager.created_tools.size(), 2u);
    EXPECT_EQ(second[0], manager.created_tools[0]);  // shared tool objects
    // Clearing empties the list in place: `own` sees it, while the copy in `second` keeps its two
    // tools.
    manager.clear_tools();
    EXPECT_TRUE(own.empty());
    EXPECT_EQ(second.size(), 2u);
    // The names outlive `clear_tools`, so they can't be derived from the list of created tools.
    EXPECT_EQ(manager.get_resource_names(), (std::vector<std::string>{"alpha", "beta"}));
    // Clearing an already empty list is allowed and still logs, hence two identical lines below.
    manager.clear_tools();
    EXPECT_EQ(log.debug(), (std::vector<std::string>{"A2AToolManager: Cleared all tools", "A2AToolManager: Cleared all tools"}));
}

TEST(A2AToolManager, ToolsCarryTheCardNameAndDescription) {
    ScopedCapture log("velk_agents.utils.langgraph.tool_managers.a2a_tool_manager");
    tm::A2AToolManager manager;
    velk::a2a::AgentCard plain, described, twin;
    plain.name = "Weather agent!";
    described.name = "calc";
    described.description = "do arithmetic";
    twin.name = "calc";
    // Three cards give three tools, in card order. Names are used as they stand, so the space and
    // "!" in "Weather agent!" survive and the two "calc" cards both keep their name.
    auto& tools = manager.register_resources({plain, described, twin});
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]->name, "Weather agent!");
    // A card without a description gets the fallback phrase "collaborate with this agent" after
    // the fixed opening; a described card puts its own text there.
    EXPECT_EQ(tools[0]->description,
              "Communicate with external agent 'Weather agent!'. Use this when you need to: collaborate with this agent");
    EXPECT_EQ(tools[1]->description, "Communicate with external agent 'calc'. Use this when you need to: do arithmetic");
    EXPECT_EQ(tools[2]->name, tools[1]->name);  // not merged, not renamed
    auto decl = tools[0]->to_openai_tool();
    // The model-facing declaration has "query" as its single required parameter.
    EXPECT_EQ(decl.at("function").at("parameters").at("required"), json::array{"query"});
    // Registering replaces what was there instead of adding to it, so an empty list removes both
    // the tools and the agents, and is logged with a count of 0.
    manager.register_resources({});
    EXPECT_TRUE(manager.created_tools.empty());
    EXPECT_TRUE(manager.registered_agents.empty());
    auto infos = log.handler().messages(velk::logging::INFO);
    EXPECT_EQ(infos, (std::vector<std::string>{"A2AToolManager: Created 3 A2A communication tools",
                                               "A2AToolManager: Created 0 A2A communication tools"}));
}

// ---------------------------------------------------------------------------------------
// Delegation tools

TEST(DelegationTools, ToolShapeAndRegistration) {
    ScopedCapture log(kDelegationLogger);
    auto manager = std::make_shared<tm::DelegationToolManager>();
    auto a = std::make_shared<ScriptedSubAgent>("writer bot", std::vector<A2AStreamItem>{});
    // With an empty description the tool text falls back to "coordinate with this agent", a
    // different phrase from the one the A2A manager uses.
    a->description = std::string();
    auto& tools = manager->register_resources({a});
    ASSERT_EQ(tools.size(), 1u);
    // The tool name is the prefix plus the agent's name unchanged, including the space.
    EXPECT_EQ(tools[0]->name, "delegate_to_writer bot");
    EXPECT_EQ(tools[0]->description,
              "Delegate tasks to internal agent 'writer bot'. Use this when you need to: coordinate with this agent");
    // The older, non-streaming tool is built directly here and must describe itself to the model
    // in the same words as the registered one.
    auto sync = manager->_create_delegation_tool(a);
    EXPECT_EQ(sync->description, tools[0]->description);
    // As with the A2A manager, an empty registration replaces the earlier one, for the tools and
    // for the resource names.
    manager->register_resources({});
    EXPECT_TRUE(manager->get_tools().empty());
    EXPECT_TRUE(manager->get_resource_names().empty());
    auto infos = log.handler().messages(velk::logging::INFO);
    EXPECT_EQ(infos.back(), "DelegationToolManager: Created 0 streaming delegation tools for 0 agents");
}

TEST(DelegationTools, ThreadIdsAreFreshPerCallUnderTheAgentsKey) {
    tm::DelegationToolManager manager;
    // The id is stored under the key the agent names, here "conversation", and not under a fixed
    // "thread_id".
    ScriptedSubAgent custom("w", {}, true, "conversation");
    auto k1 = manager._get_configurable_kwargs(custom);
    auto k2 = manager._get_configurable_kwargs(custom);
    // An id is "delegation_to_", the agent's name, an underscore and eight lowercase hex digits.
    // The random tail keeps two delegations to the same agent from sharing one conversation
    // thread.
    std::regex form("delegation_to_w_[0-9a-f]{8}");
    std::string id1(k1.at("configurable").at("conversation").as_string());
    std::string id2(k2.at("configurable").at("conversation").as_string());
    EXPECT_TRUE(std::regex_match(id1, form)) << id1;
    EXPECT_NE(id1, id2);
    // An agent without a thread key gets an empty object, without even an empty "configurable"
    // inside it.
    ScriptedSubAgent keyless("adk", {}, true, std::nullopt);
    EXPECT_TRUE(manager._get_configurable_kwargs(keyless).empty());
}

TEST(DelegationTools, StreamingForwardsToolEventsAndTakesTheLastFinalItem) {
    A2AEvent result;
    result.event_type = A2AStreamEventType::TOOL_RESULT;
    result.content = "x";
    // Without a name in the tool info of a result, the forwarded text says "unknown_tool". A
    // nameless entry in a list of tool calls gives "unknown" instead, as the third forwarded item
    // shows.
    result.tool_info = json::object{{"output", "7"}};  // no name
    json::array arts{json::object{{"name", "a.txt"}, {"data", "QQ=="}}};
    result.artifacts = arts;
    // The same kind of event as plain JSON, with its type as a string. It must be recognised and
    // forwarded just like a typed A2AEvent.
    json::object text_typed{{"event_type", "tool_call"}, {"content", "c"},
                            {"tool_info", json::object{{"tool_calls", json::array{json::object{{"args", json::object{}}}}}}}};
    A2AEvent chunk;
    chunk.event_type = A2AStreamEventType::CONTENT_CHUNK;
    chunk.content = "partial";
    // Of these eight items three are forwarded: the typed tool call, the tool result and the JSON
    // tool call. The status item, the content chunk and the unknown event type are dropped, and
    // the two final items are held back as answers, the later one winning.
    std::vector<A2AStreamItem> items{
        tool_call_event({"search", "calc"}),
        json::object{{"status", "working"}, {"content", "..."}},
        result,
        chunk,
        final_event("first answer"),
        text_typed,                      // forwarded after the final item too
        json::object{{"event_type", "nonsense"}},
        final_event("second answer"),
    };
    auto agent = std::make_shared<ScriptedSubAgent>("helper", items);
    auto manager = std::make_shared<tm::DelegationToolManager>();
    auto tool = manager->register_resources({agent}).front();
    auto r = call_in_graph(tool);
    EXPECT_EQ(std::get<std::string>(r.output), "[helper] second answer");
    ASSERT_EQ(r.written.size(), 3u);
    EXPECT_EQ(r.written[0].at("event_type"), "tool_call");
    EXPECT_EQ(r.written[0].at("content"), "Processing with tools: search, calc");
    // The source event carried a "running" status in its metadata; the forwarded one starts with
    // an empty object.
    EXPECT_EQ(r.written[0].at("metadata"), json::object{});
    EXPECT_EQ(r.written[0].at("is_final"), false);
    // Missing artifacts and references are written as explicit nulls, so the keys are present in
    // the forwarded item even when there is nothing to report.
    EXPECT_TRUE(r.written[0].at("artifacts").is_null());
    EXPECT_TRUE(r.written[0].at("references").is_null());
    // Pins the exact shape of a forwarded event: a field added to it or dropped from it fails
    // here.
    EXPECT_EQ(r.written[0].as_object().size(), 7u);
    EXPECT_EQ(r.written[1].at("event_type"), "tool_result");
    EXPECT_EQ(r.written[1].at("content"), "Processing with tools: unknown_tool");
    // The artifacts of a tool result travel on unchanged.
    EXPECT_EQ(r.written[1].at("artifacts"), arts);
    EXPECT_EQ(r.written[2].at("content"), "Processing with tools: unknown");
    // The sub-agent ran under a fresh delegation thread.
    ASSERT_EQ(agent->stream_configurables.size(), 1u);
    std::string thread(agent->stream_configurables[0]->at("thread_id").as_string());
    EXPECT_TRUE(thread.starts_with("delegation_to_helper_"));
}

TEST(DelegationTools, StatusItemsOfAnAgentWithoutThreadKeyAreReadNotForwarded) {
    // Neither item has an event type, so nothing is forwarded. The "completed" status marks the
    // second as final, and its content becomes the answer "[adk] adk answer"; "working" is mere
    // progress.
    std::vector<A2AStreamItem> items{json::object{{"status", "working"}, {"content", "thinking"}},
                                     json::object{{"status", "completed"}, {"content", "adk answer"}}};
    auto agent = std::make_shared<ScriptedSubAgent>("adk", items, true, std::nullopt);
    auto manager = std::make_shared<tm::DelegationToolManager>();
    auto r = call_in_graph(manager->register_resources({agent}).front());
    EXPECT_EQ(std::get<std::string>(r.output), "[adk] adk answer");
    EXPECT_TRUE(r.written.empty());
    ASSERT_EQ(agent->stream_configurables.size(), 1u);
    // The options hold no configurable at all, which is not the same as passing an empty one.
    EXPECT_FALSE(agent->stream_configurables[0]);  // the query alone
}

// Each case scripts a sub-agent that ends badly and must give three things: an error text as the
// tool output, one notice at the end of the caller's custom stream, and one error in the log. The
// graph run itself must not fail.
TEST(DelegationTools, FailuresBecomeTheToolResultNotTheCallersFailure) {
    struct Case {
        const char* label;
        std::vector<A2AStreamItem> items;
        // Becomes the agent's `fail_after`; null means the stream ends without an error of its
        // own.
        std::optional<std::string> raise;
        std::string expected;
        // Counts only the tool events written before the error notice, which the check on the
        // written items adds as one more.
        std::size_t forwarded;
        bool cancel_after = false;
    };
    // Here the content is an object, not text. Its message and address are joined into one
    // sentence: the message, then "Visit" and the address.
    const json::object sign_in{{"message", "Authentication required to proceed."},
                               {"auth_url", "https://auth.example/drive"}};
    std::vector<Case> cases{
        // The stream fails after one forwarded tool call.
        {"raises mid-stream", {tool_call_event({"search"})}, std::string("sub boom"), "Error calling agent s: sub boom", 1},
        // A failed status item and no final item: the error road, not "[s] None".
        {"ends on failed",
         {tool_call_event({"search"}), json::object{{"status", "failed"}, {"content", "Error: model down"}}},
         std::nullopt,
         "Error calling agent s: Error: model down",
         1},
        // Every other terminal state that is not a success takes the same road.
        {"ends on canceled",
         {json::object{{"status", "canceled"}, {"content", "The operation was canceled."}}},
         std::nullopt,
         "Error calling agent s: The operation was canceled.",
         0},
        {"ends on rejected", {json::object{{"status", "rejected"}, {"content", "Not my job"}}}, std::nullopt,
         "Error calling agent s: Not my job", 0},
        // The sign-in prompt and its address reach the coordinator.
        {"ends on auth_required",
         {tool_call_event({"read_drive"}), json::object{{"status", "auth_required"}, {"content", sign_in}}},
         std::nullopt,
         "Error calling agent s: Authentication required to proceed. Visit https://auth.example/drive",
         1},
        {"ends on failed without content", {json::object{{"status", "failed"}}}, std::nullopt,
         "Error calling agent s: Agent task ended in state 'failed'", 0},
        // A sub-agent that reports "canceled" and then raises its own cancellation: the
        // caller was not cancelled, so this is the sub-agent's failure, not the caller's.
        {"canceled, then the sub-agent's own cancellation",
         {json::object{{"status", "canceled"}, {"content", "The operation was canceled."}}},
         std::nullopt,
         "Error calling agent s: The operation was canceled.",
         0,
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new capture for each case keeps the error count below from including earlier cases.
        ScopedCapture log(kDelegationLogger);
        auto agent = std::make_shared<ScriptedSubAgent>("s", c.items);
        agent->fail_after = c.raise;
        agent->cancel_after = c.cancel_after;
        auto manager = std::make_shared<tm::DelegationToolManager>();
        auto r = call_in_graph(manager->register_resources({agent}).front());
        EXPECT_EQ(std::get<std::string>(r.output), c.expected);
        // In "raises mid-stream" that makes two items: the forwarded "search" call and the notice
        // after it.
        ASSERT_EQ(r.written.size(), c.forwarded + 1);
        const auto& notice = r.written.back();
        // The caller's stream learns of it as a status update, never as an error event.
        EXPECT_EQ(notice.at("event_type"), "status_update");
        // The notice repeats the reason from the tool output behind a different opening. "Error
        // calling agent s: sub boom" loses its prefix and is expected as "Error in s: sub boom".
        EXPECT_EQ(notice.at("content"), json::value("Error in s: " + c.expected.substr(std::string("Error calling agent s: ").size())));
        auto errors = log.handler().messages(velk::logging::ERROR);
        // One failure is logged once, even in the last case, where a canceled status and a thrown
        // cancellation arrive one after the other.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("DelegationToolManager: Error delegating to 's': "));
    }
}

TEST(DelegationTools, StreamWithoutAnyFinalItemAnswersNone) {
    // A "working" status is neither an answer nor a failure, so a stream that ends after it gives
    // the text "None" and not an error.
    auto agent = std::make_shared<ScriptedSubAgent>("s", std::vector<A2AStreamItem>{json::object{{"status", "working"}}});
    auto manager = std::make_shared<tm::DelegationToolManager>();
    auto r = call_in_graph(manager->register_resources({agent}).front());
    EXPECT_EQ(std::get<std::string>(r.output), "[s] None");
    // A final item after a terminal state that is not a success still answers.
    auto recovered = std::make_shared<ScriptedSubAgent>(
        "s", std::vector<A2AStreamItem>{json::object{{"status", "canceled"}, {"content", "x"}},
                                        json::object{{"status", "completed"}, {"content", "recovered"}}});
    // `register_resources` is called a second time on the same manager, and `front` is the new
    // agent's tool because the earlier registration was replaced.
    auto again = call_in_graph(manager->register_resources({recovered}).front());
    EXPECT_EQ(std::get<std::string>(again.output), "[s] recovered");
}

TEST(DelegationTools, OutsideARunningGraphTheCallFails) {
    auto agent = std::make_shared<ScriptedSubAgent>("s", std::vector<A2AStreamItem>{final_event("x")});
    auto manager = std::make_shared<tm::DelegationToolManager>();
    auto tool = manager->register_resources({agent}).front();
    // No graph is running here, so the call throws to its caller. This differs from a sub-agent's
    // failure, which is turned into the tool's text.
    EXPECT_THROW(velk::run_sync([&] { return tool->ainvoke(json::object{{"query", "q"}}); }), velk::RuntimeError);
    // The check for a running graph comes before the sub-agent is called, so no delegated work has
    // started when it fails.
    EXPECT_TRUE(agent->stream_configurables.empty());
}

TEST(DelegationTools, AgentWithoutStreamIsAwaitedWithItsRawResult) {
    // The last argument turns streaming off, so the manager has to choose `arun`; the item list is
    // never used.
    auto agent = std::make_shared<ScriptedSubAgent>("plain", std::vector<A2AStreamItem>{}, false);
    // The artifacts in the final state are what turn the output into a Command; with "output"
    // alone it would be plain text.
    agent->run_result = json::object{{"output", "done"},
                                     {"full_final_state", json::object{{"artifacts", json::array{json::object{{"name", "f"}}}}}}};
    auto manager = std::make_shared<tm::DelegationToolManager>();
    auto tool = manager->register_resources({agent}).front();
    auto r = call_in_graph(tool);
    auto& cmd = std::get<velk::graph::Command>(r.output);
    EXPECT_EQ(*cmd.update.json("result"), "[plain] done");
    EXPECT_EQ(cmd.update.json("artifacts")->as_array().size(), 1u);
    // Awaited through `arun` on the caller's loop, not `run` on a worker.
    EXPECT_TRUE(agent->run_kwargs.empty());
    ASSERT_EQ(agent->arun_kwargs.size(), 1u);
    EXPECT_TRUE(agent->arun_kwargs[0].at("configurable").at("thread_id").as_string().starts_with("delegation_to_plain_"));
    // The older tool: the same answer, nothing forwarded, failures as text; its `run`
    // runs the agent's `run`, awaited it awaits the agent's `arun`.
    auto older = manager->_create_delegation_tool(agent);
    // Invoked directly and outside a graph, which the older tool allows since it writes nothing to
    // a custom stream.
    auto out = older->invoke(json::object{{"query", "q"}});
    EXPECT_EQ(*std::get<velk::graph::Command>(out).update.json("result"), "[plain] done");
    EXPECT_EQ(agent->run_kwargs.size(), 1u);
    auto awaited = call_in_graph(older);
    EXPECT_EQ(*std::get<velk::graph::Command>(awaited.output).update.json("result"), "[plain] done");
    EXPECT_TRUE(awaited.written.empty());
    // The first of the two came from the streaming tool's fallback, the second from awaiting the
    // older tool.
    EXPECT_EQ(agent->arun_kwargs.size(), 2u);
    EXPECT_TRUE(agent->arun_kwargs[1].at("configurable").at("thread_id").as_string().starts_with("delegation_to_plain_"));
    // Set only now, after the successful calls. Both the blocking and the awaited road must then
    // return the same error text instead of throwing.
    agent->fail_after = "run broke";
    EXPECT_EQ(std::get<std::string>(older->invoke(json::object{{"query", "q"}})), "Error calling agent plain: run broke");
    EXPECT_EQ(std::get<std::string>(call_in_graph(older).output), "Error calling agent plain: run broke");
}

TEST(DelegationResults, FinalItemFormatting) {
    tm::DelegationToolManager m;
    // A null item stands for a stream without a final one. The output is the text "None", and each
    // part of the final state is present but empty.
    auto none = m._format_final_chunk_sub_agent_output(nullptr);
    EXPECT_EQ(none, (json::object{{"output", "None"},
                                  {"full_final_state", json::object{{"artifacts", json::array{}},
                                                                    {"references", json::array{}},
                                                                    {"metadata", json::object{}},
                                                                    {"total_usage", json::object{}}}}}));
    auto no_content = m._format_final_chunk_sub_agent_output(json::object{{"status", "completed"}});
    // An item without content is rendered whole, in Python's dict notation with single quotes, so
    // the answer is never blank.
    EXPECT_EQ(no_content.at("output"), "{'status': 'completed'}");
    auto null_artifacts = m._format_final_chunk_sub_agent_output(json::object{{"content", "a"}, {"artifacts", nullptr}});
    // An explicit null is kept and not replaced by an empty list. The next check shows that it
    // counts as no extra, so the result stays plain text.
    EXPECT_TRUE(null_artifacts.at("full_final_state").at("artifacts").is_null());
    EXPECT_EQ(std::get<std::string>(m._handle_delegation_response_with_extras("x", null_artifacts)), "[x] a");
}

TEST(DelegationResults, ExtrasMakeACommandInOrderAndMetadataIsFiltered) {
    tm::DelegationToolManager m;
    // Filtering goes by key name and leaves three of these six entries. "thread_id" is dropped but
    // "thread_id_key" stays, so it isn't a prefix match, and the uppercase "LANGGRAPH_STEP" stays
    // because case matters.
    json::object metadata{{"kind", "k"}, {"thread_id", "t"}, {"checkpoint_ns", "c"}, {"thread_id_key", "tk"},
                          {"langgraph_step", 3}, {"LANGGRAPH_STEP", 4}};
    EXPECT_EQ(m._filter_metadata(metadata),
              (json::object{{"kind", "k"}, {"thread_id_key", "tk"}, {"LANGGRAPH_STEP", 4}}));
    json::object chunk_ref{{"id", "r1"}, {"content", "fact"}, {"metadata", json::object{{"source", "s"}}}, {"score", nullptr}};
    json::value only_refs = json::object{{"output", "a"}, {"full_final_state", json::object{{"references", json::array{chunk_ref}}}}};
    auto cmd = std::get<velk::graph::Command>(m._handle_delegation_response_with_extras("x", only_refs));
    std::vector<std::string> keys;
    // Walks the update in its stored order, so the comparison checks the order of the keys as well
    // as their presence.
    for (const auto& [k, v] : cmd.update) keys.push_back(k);
    // Extras that are absent leave no key behind, not even an empty one.
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "references"}));

    json::value everything = json::object{
        {"output", "a"},
        {"full_final_state", json::object{{"artifacts", json::array{json::object{{"name", "f"}}}},
                                          {"metadata", metadata},
                                          {"total_usage", json::object{{"input_tokens", 3}}},
                                          {"references", json::array{chunk_ref}}}}};
    auto all = std::get<velk::graph::Command>(m._handle_delegation_response_with_extras("x", everything));
    keys.clear();
    for (const auto& [k, v] : all.update) keys.push_back(k);
    // The result comes first, then the extras in a fixed order. The sub-agent's "total_usage"
    // appears in the update as "usage_metadata".
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "artifacts", "metadata", "usage_metadata", "references"}));
    EXPECT_EQ(all.update.json("metadata")->as_object().size(), 3u);

    // Only internal metadata and a non-mapping metadata add nothing.
    json::value internal = json::object{{"output", "a"}, {"full_final_state", json::object{{"metadata", json::object{{"thread_id", "t"}}}}}};
    // Once "thread_id" is filtered out the metadata is empty, so no Command is made and the caller
    // gets text.
    EXPECT_EQ(std::get<std::string>(m._handle_delegation_response_with_extras("x", internal)), "[x] a");
    // A final state that is not a mapping: the text form of the whole result.
    ScopedCapture log(kDelegationLogger);
    // The final state is an array where a mapping is expected. The handler doesn't throw: it logs
    // one warning and returns the whole result as text, without the "[x] " prefix.
    json::value broken = json::object{{"output", "a"}, {"full_final_state", json::array{}}};
    EXPECT_EQ(std::get<std::string>(m._handle_delegation_response_with_extras("x", broken)),
              "{'output': 'a', 'full_final_state': []}");
    EXPECT_EQ(log.warnings().size(), 1u);
    // A result that is itself just a string has no extras to look for and is prefixed like any
    // other answer.
    EXPECT_EQ(std::get<std::string>(m._handle_delegation_response_with_extras("x", json::value("plain"))), "[x] plain");
}

TEST(DelegationResults, ErrorTextsAndTheTextOnlyHandler) {
    ScopedCapture log(kDelegationLogger);
    tm::DelegationToolManager m;
    // An error with an empty message still gives a well-formed text, which simply ends after the
    // colon and space.
    auto e = std::make_exception_ptr(velk::RuntimeError(""));
    EXPECT_EQ(m._handle_delegation_error("w", e), "Error calling agent w: ");
    // A writer that throws, or none at all, leaves no trace.
    m._notify_error_via_writer([](json::value) { throw velk::RuntimeError("writer broke"); }, "w", e);
    m._notify_error_via_writer(nullptr, "w", e);
    // The one logged error comes from `_handle_delegation_error`; neither of the two notify calls
    // adds another.
    EXPECT_EQ(log.handler().messages(velk::logging::ERROR).size(), 1u);

    // This handler returns the bare output, without the "[w] " prefix that the handler with extras
    // puts in front.
    EXPECT_EQ(m._handle_delegation_response("w", json::object{{"output", "hi"}}), "hi");
    // Output that isn't a string is turned into text. A mapping without "output" gives a fixed
    // message, and a result that is no mapping at all is rendered whole.
    EXPECT_EQ(m._handle_delegation_response("w", json::object{{"output", 3}}), "3");
    EXPECT_EQ(m._handle_delegation_response("w", json::object{{"x", 1}}), "No 'output' key found in response from agent w.");
    EXPECT_EQ(m._handle_delegation_response("w", json::array{1, 2}), "[1, 2]");
    auto debug = log.debug();
    EXPECT_NE(std::find(debug.begin(), debug.end(), "DelegationToolManager: Agent 'w' responded: hi"), debug.end());
}

TEST(DelegationResults, MetadataLineMasksSecretNamedValues) {
    ScopedCapture log(kDelegationLogger);
    tm::DelegationToolManager m;
    const std::string key = "sk-live-" + std::string(40, 'Q');
    // Secret-looking names sit at the top level and two objects deep, so masking has to descend
    // into nested mappings. It goes by key name: "api_key" and "auth_key" are masked, while
    // "tenant_id" and "kind" keep their values.
    json::object metadata{{"api_key", key},
                          {"tool_configs", json::object{{"currency", json::object{{"tenant_id", "t1"}, {"auth_key", "tenant-secret-9"}}}}},
                          {"kind", "report"}};
    json::value result = json::object{{"output", "a"}, {"full_final_state", json::object{{"metadata", metadata}}}};
    auto cmd = std::get<velk::graph::Command>(m._handle_delegation_response_with_extras("x", result));
    // The update itself keeps the values: only the log line is masked.
    EXPECT_EQ(*cmd.update.json("metadata"), metadata);
    auto debug = log.debug();
    // Exactly one debug line is expected, so the values can't slip out through a second message
    // either.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0],
              "DelegationToolManager: Agent 'x' responded with metadata updates: {'api_key': '***', 'tool_configs': "
              "{'currency': {'tenant_id': 't1', 'auth_key': '***'}}, 'kind': 'report'}");
    for (const auto& secret : {key, std::string("tenant-secret-9")}) EXPECT_EQ(debug[0].find(secret), std::string::npos);
}

}  // namespace
