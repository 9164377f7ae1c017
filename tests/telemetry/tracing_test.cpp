// Real agent runs with telemetry set up: what the envelope receiver gets, read back with the
// official Sentry SDK's envelope parser (tests/telemetry/parse_envelopes.mjs).

#include "a2a_e2e/a2a_e2e.hpp"
#include "fake_platform/envelope_check.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"
#include "velk_agents/sentry.hpp"

#include "scripted_model/scripted_model.hpp"

#include <chat/openai.hpp>
#include <http/client.hpp>
#include <http/server.hpp>
#include <chat/tools.hpp>
#include <logging/logger.hpp>
#include <qira_core/telemetry/telemetry.hpp>
#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

namespace json = boost::json;
namespace tm = qira_core::telemetry;
using velk_agents::agent::LangGraphAgent;
using velk_agents::agent::LangGraphReactAgentOptions;
using namespace telemetry_test;

// The item of an envelope of one item, as it was sent: the line after the envelope's and
// the item's headers. The SDK's summary leaves members out.
json::object envelope_item(const std::string& body) {
    const auto second = body.find('\n', body.find('\n') + 1);
    if (second == std::string::npos) throw std::runtime_error("not an envelope of one item: " + body);
    return json::parse(body.substr(second + 1)).as_object();
}

velk::chat::ToolPtr add_numbers() {
    velk::chat::StructuredTool::Options o;
    o.name = "add_numbers";
    o.description = "Adds two numbers.";
    o.args_schema = velk::chat::Schema("add_numbers", "",
                                       {velk::chat::FieldSpec{.name = "a", .type = velk::chat::FieldType::Integer},
                                        velk::chat::FieldSpec{.name = "b", .type = velk::chat::FieldType::Integer}});
    o.coroutine = [](json::object args, velk::chat::RunnableConfig) -> boost::asio::awaitable<velk::chat::ToolOutput> {
        co_return velk::chat::ToolOutput(std::to_string(args.at("a").as_int64() + args.at("b").as_int64()));
    };
    return velk::chat::StructuredTool::from_function(std::move(o));
}

// The model's answers of the four runs, in order: a tool step then an answer; an answer; a
// delegation to the helper (whose own answer comes next) then the coordinator's answer; and
// a refusal, which fails the last run.
constexpr const char* SCRIPT = R"({"models": {"*": [
  {"tool_calls": [{"id": "c1", "name": "add_numbers", "args": {"a": 2, "b": 3}}]},
  {"text": "2 + 3 = 5."},
  {"text": "Hello."},
  {"tool_calls": [{"id": "d1", "name": "delegate_to_Helper", "args": {"query": "Say hello"}}]},
  {"text": "Hello from the helper."},
  {"text": "The helper says hello."},
  {"status": 400, "error": "Bad request"}
]}})";

std::shared_ptr<velk::chat::ChatOpenAI> model_of(const velk::testing::ScriptedModelServer& server) {
    velk::chat::ChatOpenAIOptions o;
    o.model = "gpt-test";
    o.api_key = "sk-test";
    o.base_url = server.base_url() + "/v1";
    return std::make_shared<velk::chat::ChatOpenAI>(o);
}

std::shared_ptr<LangGraphAgent> agent_named(const std::string& name, const velk::chat::ChatModelPtr& model,
                                           std::vector<velk::chat::ToolPtr> tools = {},
                                           std::vector<std::shared_ptr<velk_agents::agent::AgentInterface>> agents = {}) {
    LangGraphReactAgentOptions o;
    o.model = model;
    o.tools = std::move(tools);
    if (!agents.empty()) o.agents = std::move(agents);
    return LangGraphAgent::make(name, "You help.", std::move(o));
}

TEST_F(TelemetryOn, FourReActRunsSendTheirTransactionsNestedWithTheFailedRunsError) {
    velk::testing::ScriptedModelServer models(velk::testing::Script::from_json(json::parse(SCRIPT)));
    models.start();
    auto model = model_of(models);
    auto calc = agent_named("Calc", model, {add_numbers()});
    auto helper = agent_named("Helper", model);
    auto coordinator = agent_named("Coordinator", model, {}, {helper});
    receiver.clear();

    json::object first = calc->run("What is 2 + 3?");
    EXPECT_EQ(first.at("output"), "2 + 3 = 5.");
    json::object second = velk::run_sync([&] { return calc->arun("Say hello"); });
    EXPECT_EQ(second.at("output"), "Hello.");
    json::object third = velk::run_sync([&] { return coordinator->arun("Ask the helper"); });
    EXPECT_EQ(third.at("output"), "The helper says hello.");
    EXPECT_THROW(calc->run("Fail, please"), velk::RuntimeError);
    tm::shutdown_telemetry(std::chrono::seconds(5));

    const Parsed parsed = parse(receiver);
    ASSERT_TRUE(parsed.problems.empty()) << parsed.problems;
    // The runs' transactions in order: nothing else ran at the top level meanwhile.
    std::vector<const json::object*> runs;
    for (const auto& t : parsed.transactions())
        if (t->at("transaction") == "LangGraphAgent.run" || t->at("transaction") == "LangGraphAgent.arun") runs.push_back(t);
    ASSERT_EQ(runs.size(), 4u) << parsed.all;

    struct Want {
        const char* transaction;
        const char* agent;
        const char* status;
        std::vector<SpanWant> spans;  // each present with that parent (and agent)
    };
    const std::vector<Want> wants = {
        {"LangGraphAgent.run", "Calc", "ok",
         {{"LangGraphAgent.arun", "LangGraphAgent.run", "ok"},
          {"LangGraphAgent.agent_node", "LangGraphAgent.arun", "ok"},
          {"chat ChatOpenAI", "LangGraphAgent.agent_node", "ok"},
          {"LangGraphAgent.should_continue", "LangGraphAgent.arun", "ok"},
          {"LangGraphAgent.tool_node_logic", "LangGraphAgent.arun", "ok"},
          {"execute_tool add_numbers", "LangGraphAgent.tool_node_logic", "ok"}}},
        {"LangGraphAgent.arun", "Calc", "ok",
         {{"LangGraphAgent.agent_node", "LangGraphAgent.arun", "ok"},
          {"chat ChatOpenAI", "LangGraphAgent.agent_node", "ok"}}},
        {"LangGraphAgent.arun", "Coordinator", "ok",
         {{"LangGraphAgent.tool_node_logic", "LangGraphAgent.arun", "ok"},
          {"execute_tool delegate_to_Helper", "LangGraphAgent.tool_node_logic", "ok"},
          // The helper's run (the delegation streams it) is a child of the coordinator's
          // delegation, and the helper's own steps are children of that run.
          {"LangGraphAgent.arun_a2a_stream", "execute_tool delegate_to_Helper", "ok", "Helper"},
          {"LangGraphAgent.agent_node", "LangGraphAgent.arun_a2a_stream", "ok", "Helper"}}},
        {"LangGraphAgent.run", "Calc", "internal_error",
         {{"LangGraphAgent.arun", "LangGraphAgent.run", "internal_error"},
          {"chat ChatOpenAI", "LangGraphAgent.agent_node", "internal_error"}}},
    };
    for (std::size_t i = 0; i < wants.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        const auto& t = *runs[i];
        EXPECT_EQ(t.at("transaction"), wants[i].transaction);
        EXPECT_EQ(t.at("agent"), wants[i].agent);
        EXPECT_EQ(t.at("status"), wants[i].status);
        EXPECT_EQ(t.at("op"), "function");
        for (const auto& w : wants[i].spans) expect_span(t, w);
    }
    EXPECT_EQ(runs[3]->at("exception_type"), "RuntimeError");

    // The failed run's error, under its trace; no error under the other runs' traces.
    const std::string failed_trace(runs[3]->at("trace_id").as_string());
    std::size_t under_failed = 0;
    for (const auto* e : parsed.errors()) {
        const auto& trace = e->at("trace_id");
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(trace, runs[i]->at("trace_id")) << parsed.all;
        if (trace.is_string() && trace.as_string() == failed_trace) ++under_failed;
    }
    EXPECT_GE(under_failed, 1u) << parsed.all;
    // The model's refusal reached the error event; the model's key did not.
    EXPECT_NE(parsed.all.find("Bad request"), std::string::npos) << parsed.all;
    EXPECT_EQ(parsed.all.find("sk-test"), std::string::npos);
}

// A streamed A2A request answers after its handler has returned: its transaction ends
// with the stream, so that it holds every span of the run, each under a span it holds too.
TEST_F(TelemetryOn, AStreamedRequestIsOneTransactionHoldingEverySpanOfItsRun) {
    velk::testing::ScriptedModelServer models(velk::testing::Script::from_json(json::parse(R"({"models": {"*": [
      {"tool_calls": [{"id": "c1", "name": "add_numbers", "args": {"a": 2, "b": 3}}]},
      {"text": "2 + 3 = 5."}]}})")));
    models.start();
    auto calc = agent_named("Calc", model_of(models), {add_numbers()});
    auto app = calc->to_a2a(a2a_e2e::card_named("Calc", "http://127.0.0.1:0/"));
    velk_agents::sentry::setup_telemetry(app);
    auto server = app.build();
    server->start();
    receiver.clear();

    velk::http::Request req;
    req.method = "POST";
    req.url = server->base_url() + "/";
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"jsonrpc": "2.0", "id": 1, "method": "message/stream", "params": {"message": {"role": "user",
      "parts": [{"kind": "text", "text": "What is 2 + 3?"}], "messageId": "m1", "kind": "message"}}})";
    auto answer = velk::run_sync([&] { return velk::http::fetch(req); });
    EXPECT_NE(answer.body.find("2 + 3 = 5."), std::string::npos) << answer.body;
    server->stop();
    tm::shutdown_telemetry(std::chrono::seconds(5));

    const Parsed parsed = parse(receiver);
    ASSERT_TRUE(parsed.problems.empty()) << parsed.problems;
    std::vector<const json::object*> posts;
    for (const auto& t : parsed.transactions())
        if (t->at("transaction") == "POST /") posts.push_back(t);
    ASSERT_EQ(posts.size(), 1u) << parsed.all;
    const json::object& tx = *posts[0];
    // Every span's parent is the transaction or a span of it.
    for (const auto& span : tx.at("spans").as_array())
        EXPECT_TRUE(span.at("parent").is_string()) << "a span whose parent is not in " << json::serialize(tx);
    expect_span(tx, {"LangGraphAgent.arun_a2a_stream", "POST /", "ok"});
    expect_span(tx, {"chat ChatOpenAI", "LangGraphAgent.agent_node", "ok"});
    expect_span(tx, {"execute_tool add_numbers", "LangGraphAgent.tool_node_logic", "ok"});
}

TEST_F(TelemetryOn, AnErrorRecordIsAnErrorEventWithItsSecretsMasked) {
    auto& logger = velk::logging::get_logger("velk_agents.test.telemetry");
    velk::logging::LogOptions options;
    options.extra = json::object{{"api_key", "sk-live-1"}, {"password", "hunter2"}, {"city", "Paris"}};
    logger.log(velk::logging::ERROR, "Payment failed", options);
    logger.log(velk::logging::WARNING, "Only a warning", {});
    tm::shutdown_telemetry(std::chrono::seconds(5));

    const Parsed parsed = parse(receiver);
    ASSERT_TRUE(parsed.problems.empty()) << parsed.problems;
    ASSERT_EQ(parsed.errors().size(), 1u) << parsed.all;
    const auto& e = *parsed.errors()[0];
    EXPECT_EQ(e.at("message"), "Payment failed");
    EXPECT_EQ(e.at("level"), "error");
    EXPECT_EQ(e.at("extra").at("api_key"), "***");
    EXPECT_EQ(e.at("extra").at("password"), "***");
    EXPECT_EQ(e.at("extra").at("city"), "Paris");
    EXPECT_EQ(parsed.all.find("hunter2"), std::string::npos);
}

// A stream's producer can still be setting its span while the request's transaction ends on
// another thread, which then writes that span as it is. Each round races the two; every
// transaction must go out whole, with its running child in it. (A data race here shows
// under ThreadSanitizer; in a plain build a torn list of members can corrupt the text.)
TEST_F(TelemetryOn, ASpanSetOnOneThreadWhileItsTransactionEndsOnAnotherGoesOutWhole) {
    receiver.clear();
    constexpr int ROUNDS = 200;
    for (int round = 0; round < ROUNDS; ++round) {
        auto root = tm::Span::start("race " + std::to_string(round), "function");
        ASSERT_TRUE(root.recording());
        auto child = tm::Span::start("producer", "function", root.context());
        std::atomic<bool> go{false};
        std::thread producer([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 64; ++i) {
                child.set_data("item." + std::to_string(i), std::string_view("value"));
                child.set_tag("tag." + std::to_string(i), "t");
            }
            child.fail(std::make_exception_ptr(velk::ValueError("producer failed")));
        });
        go = true;
        root.finish();
        producer.join();
        child.finish();
        // A transaction and an error event a round: flushed before the queue would drop some.
        if (round % 20 == 19) {
            ASSERT_TRUE(tm::current_client()->flush(std::chrono::seconds(5)));
        }
    }
    tm::shutdown_telemetry(std::chrono::seconds(10));

    const Parsed parsed = parse(receiver);
    ASSERT_TRUE(parsed.problems.empty()) << parsed.problems;
    int races = 0;
    for (const auto& t : parsed.transactions()) {
        if (!t->at("transaction").as_string().starts_with("race ")) continue;
        ++races;
        const auto& spans = t->at("spans").as_array();
        ASSERT_EQ(spans.size(), 1u) << json::serialize(*t);
        EXPECT_EQ(spans[0].at("description"), "producer");
    }
    EXPECT_EQ(races, ROUNDS);
}

// The states of ended spans and transactions are made again for the next ones: a span
// or a transaction carries nothing of the one before it, on the thread that made both or
// after the thread of the first has ended.
TEST_F(TelemetryOn, ASpanOrTransactionCarriesNothingOfTheOneBeforeIt) {
    receiver.clear();
    auto first_run = [] {
        auto root = tm::Span::start("first transaction with a name longer than a short string", "http.server");
        root.set_tag("first.tag", "t");
        root.set_data("first.data", std::string_view("d"));
        root.set_http_status(503);
        auto child = tm::Span::start("first child", "gen_ai.execute_tool", root.context());
        child.set_tag("child.tag", "c");
        child.set_data("child.data", json::value(json::array{1, 2, 3}));
        child.fail(std::make_exception_ptr(velk::ValueError("first failed")));
        child.finish();
        root.finish();
    };
    auto second_run = [] {
        auto root = tm::Span::start("second", "function");
        auto child = tm::Span::start("second child", "function", root.context());
        child.finish();
        root.finish();
    };
    // On one thread; then the first on a thread that ends before the second starts, with
    // a context of its transaction let go on this thread afterwards.
    first_run();
    second_run();
    velk::trace::Context kept;
    std::thread worker([&] {
        auto root = tm::Span::start("first on a thread", "function");
        kept = root.context();
        root.set_tag("thread.tag", "w");
        root.finish();
    });
    worker.join();
    kept.reset();
    second_run();
    tm::shutdown_telemetry(std::chrono::seconds(5));

    const Parsed parsed = parse(receiver);
    ASSERT_TRUE(parsed.problems.empty()) << parsed.problems;
    std::vector<json::object> seconds;
    std::set<std::string> trace_ids;
    for (const auto& env : receiver.envelopes()) {
        if (env.body.find(R"("type":"transaction")") == std::string::npos) continue;
        json::object t = envelope_item(env.body);
        trace_ids.insert(std::string(t.at("contexts").at("trace").at("trace_id").as_string()));
        if (t.at("transaction") == "second") seconds.push_back(std::move(t));
    }
    EXPECT_EQ(trace_ids.size(), 4u);  // each transaction its own trace
    ASSERT_EQ(seconds.size(), 2u);
    for (const auto& t : seconds) {
        EXPECT_FALSE(t.contains("tags")) << json::serialize(t);
        const auto& trace = t.at("contexts").at("trace").as_object();
        EXPECT_EQ(trace.at("status"), "ok");
        EXPECT_EQ(trace.at("op"), "function");
        EXPECT_FALSE(trace.contains("parent_span_id"));
        for (const auto& kv : trace.at("data").as_object()) EXPECT_TRUE(kv.key().starts_with("sentry.")) << kv.key();
        EXPECT_EQ(t.at("transaction_info").at("source"), "custom");
        const auto& spans = t.at("spans").as_array();
        ASSERT_EQ(spans.size(), 1u) << json::serialize(t);
        const auto& child = spans[0].as_object();
        EXPECT_EQ(child.at("description"), "second child");
        EXPECT_EQ(child.at("status"), "ok");
        EXPECT_EQ(child.at("op"), "function");
        EXPECT_FALSE(child.contains("tags"));
        EXPECT_EQ(child.at("parent_span_id"), trace.at("span_id"));
        EXPECT_EQ(child.at("trace_id"), trace.at("trace_id"));
        for (const auto& kv : child.at("data").as_object()) EXPECT_TRUE(kv.key().starts_with("sentry.")) << kv.key();
    }
}

// A span's times are the wall clock's, in seconds with six decimals, for spans of one
// thread within a second and across the turn of a second.
TEST_F(TelemetryOn, TimestampsAreTheWallClockInSecondsWithMicroseconds) {
    receiver.clear();
    auto now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    std::vector<std::pair<double, double>> windows;  // around each transaction
    auto run = [&] {
        const double before = now();
        auto root = tm::Span::start("timed", "function");
        auto child = tm::Span::start("timed child", "function", root.context());
        child.finish();
        root.finish();
        windows.emplace_back(before, now());
    };
    run();
    run();  // the same second, mostly
    // Past the next turn of a second.
    std::this_thread::sleep_for(std::chrono::microseconds(
        static_cast<long>((1.0 - (now() - std::floor(now()))) * 1e6) + 2000));
    run();
    tm::shutdown_telemetry(std::chrono::seconds(5));

    std::vector<json::object> timed;
    for (const auto& env : receiver.envelopes()) {
        if (env.body.find(R"("transaction":"timed")") == std::string::npos) continue;
        // Six decimals as written, before any parsing.
        for (const char* key : {R"("start_timestamp":)", R"("timestamp":)"}) {
            const auto at = env.body.find(key);
            ASSERT_NE(at, std::string::npos);
            const std::string_view text = std::string_view(env.body).substr(at + std::strlen(key), 40);
            const auto dot = text.find('.');
            ASSERT_NE(dot, std::string_view::npos) << text;
            EXPECT_EQ(text.find_first_not_of("0123456789", dot + 1), dot + 7) << text;
        }
        timed.push_back(envelope_item(env.body));
    }
    ASSERT_EQ(timed.size(), windows.size());
    std::sort(timed.begin(), timed.end(), [](const json::object& a, const json::object& b) {
        return a.at("start_timestamp").to_number<double>() < b.at("start_timestamp").to_number<double>();
    });
    for (std::size_t i = 0; i < timed.size(); ++i) {
        const auto [before, after] = windows[i];
        const double start = timed[i].at("start_timestamp").to_number<double>();
        const double end = timed[i].at("timestamp").to_number<double>();
        EXPECT_GE(start, before - 1e-5) << i;
        EXPECT_LE(end, after + 1e-5) << i;
        EXPECT_LE(start, end) << i;
        const auto& child = timed[i].at("spans").at(0).as_object();
        EXPECT_GE(child.at("start_timestamp").to_number<double>(), start - 1e-6) << i;
        EXPECT_LE(child.at("timestamp").to_number<double>(), end + 1e-6) << i;
    }
    EXPECT_GT(std::floor(timed[2].at("start_timestamp").to_number<double>()),
              std::floor(timed[0].at("start_timestamp").to_number<double>()));
}

// A tag or a data member set again keeps its place among the others and takes the new
// value, longer or shorter than the old one.
TEST_F(TelemetryOn, ATagOrDataSetAgainKeepsItsPlaceAndTakesTheNewValue) {
    receiver.clear();
    auto span = tm::Span::start("members", "function");
    span.set_tag("first", "1");
    span.set_tag("second", "2");
    span.set_tag("first", "a longer value");
    span.set_tag("third", "3");
    span.set_tag("second", "");
    span.set_data("n", json::value(1));
    span.set_data("s", std::string_view("x"));
    span.set_data("n", json::value(json::array{1, 2}));
    span.set_data("s", std::string_view("y \"quoted\""));
    span.set_http_status(404);
    span.set_http_status(200);
    span.finish();
    tm::shutdown_telemetry(std::chrono::seconds(5));

    const Parsed parsed = parse(receiver);
    ASSERT_TRUE(parsed.problems.empty()) << parsed.problems;
    ASSERT_EQ(parsed.transactions().size(), 1u) << parsed.all;
    const json::object t = envelope_item(receiver.envelopes().at(0).body);
    auto keys = [](const json::object& o) {
        std::vector<std::string> out;
        for (const auto& kv : o) out.emplace_back(kv.key());
        return out;
    };
    const auto& tags = t.at("tags").as_object();
    EXPECT_EQ(keys(tags), (std::vector<std::string>{"first", "second", "third", "http.response.status_code"}));
    EXPECT_EQ(tags.at("first"), "a longer value");
    EXPECT_EQ(tags.at("second"), "");
    EXPECT_EQ(tags.at("third"), "3");
    EXPECT_EQ(tags.at("http.response.status_code"), "200");
    const auto& data = t.at("contexts").at("trace").at("data").as_object();
    const auto data_keys = keys(data);
    ASSERT_GE(data_keys.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(data_keys.begin(), data_keys.begin() + 3),
              (std::vector<std::string>{"n", "s", "http.response.status_code"}));
    EXPECT_EQ(data.at("n"), (json::array{1, 2}));
    EXPECT_EQ(data.at("s"), "y \"quoted\"");
    EXPECT_EQ(data.at("http.response.status_code"), 200);
    EXPECT_EQ(t.at("contexts").at("trace").at("status"), "ok");
}

// Names and values go out as JSON strings: what needs an escape is escaped wherever it
// stands (the text is checked eight characters a step, then the rest one by one).
TEST_F(TelemetryOn, NamesAndValuesNeedingAnEscapeGoOutAsTheyWere) {
    receiver.clear();
    const std::vector<std::string> texts = {
        "plain name",                          // nothing to escape
        "exactly8",                            // one whole step
        "quote \" in the first step",          // '"' within the first eight
        "first step, then \\ a backslash",     // '\\' in a later step
        "tail\n",                              // a control character in the rest
        std::string("nul\0in the middle", 18),  // a NUL
        "tab\tand bell\a here",
        "caf\xc3\xa9 and \xe2\x82\xac",         // UTF-8 beyond ASCII
        "sixteen chars ok",                    // two whole steps, nothing to escape
    };
    for (const auto& text : texts) {
        auto span = tm::Span::start(text, "function");
        span.set_tag("text", text);
        span.finish();
    }
    tm::shutdown_telemetry(std::chrono::seconds(5));

    const Parsed parsed = parse(receiver);
    ASSERT_TRUE(parsed.problems.empty()) << parsed.problems;
    std::vector<std::string> names, tags;
    for (const auto& env : receiver.envelopes()) {
        const json::object t = envelope_item(env.body);
        names.emplace_back(t.at("transaction").as_string());
        tags.emplace_back(t.at("tags").at("text").as_string());
    }
    std::sort(names.begin(), names.end());
    std::sort(tags.begin(), tags.end());
    auto expected = texts;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(tags, expected);
}

TEST_F(TelemetryOn, SwitchedOffItSendsNothingThoughTheOperationsStayInstrumented) {
    velk::testing::ScriptedModelServer models(velk::testing::Script::from_json(json::parse(SCRIPT)));
    models.start();
    auto calc = agent_named("Calc", model_of(models), {add_numbers()});
    ASSERT_TRUE(receiver.wait_for(1, 5000) >= 1u);  // building the agent was traced
    tm::init_telemetry(tm::TelemetryConfig{});     // reporting off
    EXPECT_FALSE(tm::tracing_on());
    EXPECT_FALSE(tm::QIRAFunctionsInstrumentor::instrumented().empty());
    receiver.clear();
    EXPECT_EQ(calc->run("What is 2 + 3?").at("output"), "2 + 3 = 5.");
    EXPECT_EQ(receiver.wait_for(1, 500), 0u);
}

}  // namespace
