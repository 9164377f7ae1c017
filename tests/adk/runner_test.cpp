/*
 * Drives the ADK runner end to end against a scripted model server that is spoken to in Gemini's
 * HTTP format, then checks types, agent trees and the chat tool adapter without a server. A runner
 * test loads its model turns first, builds an agent, and runs queries through a Fixture that ties
 * a runner to one in-memory session. It then compares up to three views of the same run: the
 * events given to the consumer, the requests the server recorded, and the events kept in the
 * session. The number of recorded requests is the usual proof that a run stopped where it should,
 * since a further model step would add one.
 */
#include "adk_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <velk/errors.hpp>

namespace {

using namespace adk_test;
using namespace velk::adk;

json::object city_schema() {
    return json::object{{"type", "object"},
                        {"properties", json::object{{"city", json::object{{"type", "string"}}}}},
                        {"required", json::array{"city"}}};
}

// When calls is given, each invocation's arguments are appended to it. The tool keeps the raw
// pointer, so the vector must outlive the runs; null turns recording off.
ToolPtr weather_tool(std::vector<json::object>* calls = nullptr) {
    auto f = Function::make_sync("get_weather", "Weather of a city.", city_schema(), [calls](const json::object& args) {
        if (calls) calls->push_back(args);
        return json::value("Sunny in " + std::string(args.at("city").as_string()));
    });
    return std::make_shared<FunctionTool>(f);
}

// Keeps the session service reachable beside the runner, so a test can look at the stored
// conversation after a run. Repeated calls of run use the same session and so continue one
// conversation.
struct Fixture {
    std::shared_ptr<InMemorySessionService> sessions = std::make_shared<InMemorySessionService>();
    std::shared_ptr<Runner> runner;
    std::string session_id;

    explicit Fixture(AgentPtr agent, std::string sid = "s1") : session_id(std::move(sid)) {
        // The session must exist under the same app name, user and id that the runner will use:
        // "app" is repeated in the runner's options below, and run_all passes "u1".
        sessions->create_session({.app_name = "app", .user_id = "u1", .session_id = session_id});
        runner = std::make_shared<Runner>(Runner::Options{agent, "app", sessions});
    }
    std::vector<Event> run(const std::string& q, RunConfig c = {}) { return run_all(*runner, session_id, q, c); }
};

using RunnerTest = GeminiServerTest;

TEST_F(RunnerTest, ToolCallThenAnswerOverGeminiWire) {
    // Turns are served in order: the first request gets the tool call, and the second, which
    // carries the tool's result, gets the text.
    script(R"({"models": {"gem-1": [
        {"tool_calls": [{"name": "get_weather", "args": {"city": "Paris"}}]},
        {"text": "It is sunny in Paris."}]}})");
    std::vector<json::object> calls;
    auto agent = LlmAgent::create({.name = "weather_agent",
                                   .instruction = "Answer weather questions.",
                                   .model = std::string("gem-1"),
                                   .tools = {weather_tool(&calls)},
                                   .generate_content_config = {.temperature = 0.2}});
    Fixture fx(agent);
    auto events = fx.run("Weather in Paris?");

    // One event each for the model's call, the tool's response and the final answer.
    ASSERT_EQ(events.size(), 3u);
    auto fc = events[0].get_function_calls();
    ASSERT_EQ(fc.size(), 1u);
    EXPECT_EQ(fc[0].name, "get_weather");
    // The scripted call has no id, yet the event must carry one, because the response is paired
    // with its call through it.
    ASSERT_TRUE(fc[0].id.has_value());
    EXPECT_FALSE(fc[0].id->empty());
    EXPECT_FALSE(events[0].is_final_response());
    auto fr = events[1].get_function_responses();
    ASSERT_EQ(fr.size(), 1u);
    EXPECT_EQ(fr[0].id, fc[0].id);
    // The tool returned a bare string; it reaches the model as an object with that string under
    // "result".
    EXPECT_EQ(json::value(fr[0].response), json::parse(R"({"result": "Sunny in Paris"})"));
    EXPECT_FALSE(events[1].is_final_response());
    EXPECT_TRUE(events[2].is_final_response());
    EXPECT_EQ(text_of(events[2]), "It is sunny in Paris.");
    for (const auto& e : events) EXPECT_EQ(e.author, "weather_agent");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(json::value(calls[0]), json::parse(R"({"city": "Paris"})"));

    // What went over the wire: the key in its header, the declaration, the settings, and
    // the function response fed back under the function's name.
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1beta/models/gem-1:generateContent");
    EXPECT_EQ(reqs[0].api_key, std::optional<std::string>("g-test-key"));
    EXPECT_EQ(reqs[0].target.find("g-test-key"), std::string::npos);
    const auto& body0 = reqs[0].body.as_object();
    EXPECT_EQ(body0.at("systemInstruction").at("parts").at(0).at("text"), "Answer weather questions.");
    EXPECT_EQ(body0.at("generationConfig").at("temperature").as_double(), 0.2);
    const auto& decl = body0.at("tools").at(0).at("functionDeclarations").at(0).as_object();
    EXPECT_EQ(decl.at("name"), "get_weather");
    EXPECT_EQ(decl.at("description"), "Weather of a city.");
    EXPECT_EQ(decl.at("parameters").at("required"), json::array{"city"});
    const auto& contents1 = reqs[1].body.at("contents").as_array();
    // The second request repeats the whole exchange: the question, the model's call and the tool's
    // response.
    ASSERT_EQ(contents1.size(), 3u);
    EXPECT_EQ(contents1[0].at("role"), "user");
    EXPECT_EQ(contents1[1].at("role"), "model");
    EXPECT_EQ(contents1[1].at("parts").at(0).at("functionCall").at("name"), "get_weather");
    // The whole object is compared, so an extra field, such as the call id used in the events,
    // would fail here.
    EXPECT_EQ(contents1[2].at("parts").at(0).at("functionResponse"),
              json::parse(R"({"name": "get_weather", "response": {"result": "Sunny in Paris"}})"));
    // The session holds the user's message and every whole event.
    auto session = fx.sessions->get_session("app", "u1", "s1");
    ASSERT_TRUE(session);
    // The user's message plus the three events above.
    ASSERT_EQ(session->events.size(), 4u);
    EXPECT_EQ(session->events[0].author, "user");
}

TEST_F(RunnerTest, TransferToSubAgentAndTheConversationStaysThere) {
    // Each agent has its own model name, so the request target shows which agent was asked. Only
    // billing-m has a second turn, for the follow-up query.
    script(R"({"models": {
        "root-m": [{"tool_calls": [{"name": "transfer_to_agent", "args": {"agent_name": "billing"}}]}],
        "billing-m": [{"text": "Your bill is 10 EUR."}, {"text": "Paid already."}]}})");
    auto billing = LlmAgent::create({.name = "billing", .instruction = "Billing.", .model = std::string("billing-m")});
    auto root = LlmAgent::create(
        {.name = "front", .instruction = "Route.", .model = std::string("root-m"), .sub_agents = {billing}});
    // Creating the root with sub_agents is what sets the child's parent link.
    EXPECT_EQ(billing->parent_agent(), root);
    Fixture fx(root);
    auto events = fx.run("What is my bill?");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].author, "front");
    // The transfer travels as an action on the tool's response event, and the next event already
    // comes from the new agent.
    EXPECT_EQ(events[1].actions.transfer_to_agent, std::optional<std::string>("billing"));
    EXPECT_EQ(events[2].author, "billing");
    EXPECT_EQ(text_of(events[2]), "Your bill is 10 EUR.");

    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The root offers the transfer function; the sub-agent sees the root's steps as context.
    auto decls = reqs[0].body.at("tools").at(0).at("functionDeclarations").as_array();
    // The front agent was given no tools of its own, so the single declaration is there because it
    // has a sub-agent.
    ASSERT_EQ(decls.size(), 1u);
    EXPECT_EQ(decls[0].at("name"), "transfer_to_agent");
    // The system instruction has to name the sub-agent, or the model could not know which agent
    // names it may pass.
    EXPECT_NE(reqs[0].body.at("systemInstruction").at("parts").at(0).at("text").as_string().find("billing"),
              json::string::npos);
    EXPECT_EQ(reqs[1].target, "/v1beta/models/billing-m:generateContent");
    // Serialized to text because the front agent's call must reach the sub-agent as prose context,
    // wherever it sits in the contents.
    auto sub_text = json::serialize(reqs[1].body.at("contents"));
    EXPECT_NE(sub_text.find("For context:"), std::string::npos);
    EXPECT_NE(sub_text.find("[front] called tool `transfer_to_agent`"), std::string::npos);

    // The next query of the same session goes straight to the agent that answered last.
    auto again = fx.run("Is it paid?");
    // A single event, with no new transfer: the runner resumed at billing and used its second
    // turn. Starting from the front agent would have asked root-m, whose only scripted turn was
    // the transfer.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].author, "billing");
    EXPECT_EQ(text_of(again[0]), "Paid already.");
}

TEST_F(RunnerTest, TransferToUnknownAgentFails) {
    script(R"({"models": {"fast-root": [{"tool_calls": [{"name": "transfer_to_agent", "args": {"agent_name": "ghost"}}]}]}})");
    // A real sub-agent puts the transfer function on offer, while the scripted call names one that
    // is not in the tree.
    auto sub = LlmAgent::create({.name = "real", .instruction = "", .model = std::string("fast-sub")});
    auto root = LlmAgent::create({.name = "root", .instruction = "", .model = std::string("fast-root"), .sub_agents = {sub}});
    Fixture fx(root);
    // The failure leaves the run as an exception, not as an event, so the result of run is not
    // looked at.
    try {
        fx.run("hi");
        FAIL() << "expected an error";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Agent ghost not found in the agent tree.");
    }
}

TEST_F(RunnerTest, SessionReusedAcrossTwoRuns) {
    script(R"({"models": {"gem-chat": [{"text": "Hello Ada."}, {"text": "Your name is Ada."}]}})");
    auto agent = LlmAgent::create({.name = "chat", .instruction = "Chat.", .model = std::string("gem-chat")});
    Fixture fx(agent);
    fx.run("My name is Ada.");
    auto second = fx.run("What is my name?");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(text_of(second[0]), "Your name is Ada.");
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto contents = reqs[1].body.at("contents").as_array();
    // The second run sends the first question, the first answer and the new question, so the
    // history comes from the session and not from the caller.
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0].at("parts").at(0).at("text"), "My name is Ada.");
    EXPECT_EQ(contents[1].at("role"), "model");
    EXPECT_EQ(contents[1].at("parts").at(0).at("text"), "Hello Ada.");
    EXPECT_EQ(contents[2].at("parts").at(0).at("text"), "What is my name?");
    // Creating the session again keeps its conversation.
    auto same = fx.sessions->create_session({.app_name = "app", .user_id = "u1", .session_id = "s1"});
    // Two questions and two answers: creating a session under an existing id returns the stored
    // one and does not replace it with an empty one.
    EXPECT_EQ(same->events.size(), 4u);
}

TEST_F(RunnerTest, StreamingGivesPartialPiecesThenTheWholeAnswer) {
    script(R"({"models": {"gem-s": [{"chunks": ["Hel", "lo ", "there"]}]}})");
    auto agent = LlmAgent::create({.name = "streamer", .instruction = "", .model = std::string("gem-s")});
    Fixture fx(agent);
    RunConfig config;
    // This setting also changes the endpoint: the request goes to streamGenerateContent, as
    // checked below, where the other runs use generateContent.
    config.streaming_mode = RunConfig::StreamingMode::SSE;
    auto events = fx.run("hi", config);
    // Three partial events, one for each chunk, then one whole event that joins "Hel", "lo " and
    // "there" into "Hello there". The session keeps just the whole one, beside the user's message.
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        // partial is optional, and an absent value counts as not partial.
        EXPECT_TRUE(events[i].partial.value_or(false));
        EXPECT_FALSE(events[i].is_final_response());
    }
    EXPECT_EQ(text_of(events[0]), "Hel");
    EXPECT_EQ(text_of(events[3]), "Hello there");
    EXPECT_TRUE(events[3].is_final_response());
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1beta/models/gem-s:streamGenerateContent?alt=sse");
    // Partial pieces are not kept in the session.
    EXPECT_EQ(fx.sessions->get_session("app", "u1", "s1")->events.size(), 2u);
}

TEST_F(RunnerTest, ModelFailuresReachTheConsumer) {
    struct Case {
        const char* name;
        const char* turn;
        const char* expected;
    };
    // The cases fail at different depths: looking up the tool by name, decoding the call's
    // arguments, and the HTTP status itself. The malformed one uses a raw body because its args
    // must be a string where an object belongs.
    const Case cases[] = {
        {"unknown function", R"({"tool_calls": [{"name": "no_such_tool", "args": {}}]})",
         "Function no_such_tool is not found in the tools_dict."},
        {"malformed arguments",
         R"({"raw": "{\"candidates\": [{\"content\": {\"role\": \"model\", \"parts\": [{\"functionCall\": {\"name\": \"get_weather\", \"args\": \"city=Paris\"}}]}}]}"})",
         "functionCall args is not a JSON object"},
        {"HTTP 500", R"({"status": 500, "error": "backend exploded"})", "HTTP 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server lives through the whole loop, so the recorded requests are cleared for the
        // count at the end to cover one case.
        server_.clear_requests();
        script(std::string(R"({"models": {"fast-err": [)") + c.turn + "]}}");
        std::vector<json::object> calls;
        auto agent = LlmAgent::create(
            {.name = "a", .instruction = "", .model = std::string("fast-err"), .tools = {weather_tool(&calls)}});
        Fixture fx(agent);
        try {
            fx.run("go");
            // ADD_FAILURE records the problem and goes on, where FAIL would return and skip the
            // remaining cases.
            ADD_FAILURE() << "expected an error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            // The error text must not carry the API key, since such messages end up in logs.
            EXPECT_EQ(std::string(e.what()).find("g-test-key"), std::string::npos);
        }
        // The tool is registered in each case but must not run, even in the malformed one, where
        // its name is right and just the arguments are bad.
        EXPECT_TRUE(calls.empty());
        // One request means no retry after the 500, thanks to the "fast-" model prefix, and no
        // further model step after a failed tool call.
        EXPECT_EQ(requests().size(), 1u);
    }
}

TEST_F(RunnerTest, CredentialRequestEndsTheRun) {
    // The second turn is a tripwire: it is served only if the run wrongly goes back to the model
    // after the credential request.
    script(R"({"models": {"gem-auth": [{"tool_calls": [{"name": "read_mail", "args": {}}]}, {"text": "never"}]}})");
    auto f = Function::make("read_mail", "Reads mail.", std::nullopt,
                            [](json::object, ToolContext& ctx) -> boost::asio::awaitable<json::value> {
                                // The request is noted on the tool context, and the tool still
                                // returns a normal value, so its response event comes before the
                                // credential event.
                                ctx.request_credential(json::parse(
                                    R"({"exchanged_auth_credential": {"oauth2": {"auth_uri": "https://auth.example/x"}}})")
                                                           .as_object());
                                co_return json::value("pending");
                            });
    auto agent = LlmAgent::create(
        {.name = "mailer", .instruction = "", .model = std::string("gem-auth"), .tools = {std::make_shared<FunctionTool>(f)}});
    Fixture fx(agent);
    auto events = fx.run("read my mail");
    // The model's call, the tool's response, then the credential request as an event of its own.
    ASSERT_EQ(events.size(), 3u);
    const auto& auth = events[2];
    auto calls = auth.get_function_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "adk_request_credential");
    ASSERT_TRUE(auth.long_running_tool_ids);
    // The credential call is listed as long-running, which is what lets an event holding a
    // function call count as final.
    EXPECT_EQ(auth.long_running_tool_ids->count(*calls[0].id), 1u);
    EXPECT_TRUE(auth.is_final_response());
    // The new call has its own id; its arguments point back to the read_mail call that needs the
    // credential, so an answer can be matched to it.
    EXPECT_EQ(calls[0].args->at("function_call_id"), json::value(*events[0].get_function_calls()[0].id));
    EXPECT_EQ(calls[0].args->at("auth_config").at("exchanged_auth_credential").at("oauth2").at("auth_uri"),
              "https://auth.example/x");
    EXPECT_EQ(requests().size(), 1u);
}

// The consumer may stop after any event: the rest of the run does not happen.
TEST_F(RunnerTest, EarlyStopRunsNothingMore) {
    script(R"({"models": {"gem-stop": [{"tool_calls": [{"name": "get_weather", "args": {"city": "Oslo"}}]}, {"text": "x"}]}})");
    auto agent = LlmAgent::create(
        {.name = "a", .instruction = "", .model = std::string("gem-stop"), .tools = {weather_tool()}});
    Fixture fx(agent);
    // Steps the stream by hand, because run_all would collect it to the end.
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto stream = fx.runner->run_async("u1", "s1", user_text("weather"));
        auto first = co_await stream.next();
        // The first operand guards the dereference when the stream ends at once. EXPECT is used
        // because ASSERT's plain return does not compile in a coroutine.
        EXPECT_TRUE(first && !first->get_function_calls().empty());
        co_await stream.aclose();
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        // Leaves the loop running for a moment, so that work surviving the close would have time
        // to send a second request before the count below.
        t.expires_after(std::chrono::milliseconds(100));
        co_await t.async_wait(boost::asio::use_awaitable);
    });
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(RunnerTest, CancellationDuringAToolCallReachesTheConsumerAndTheTool) {
    script(R"({"models": {"gem-slow": [{"tool_calls": [{"name": "slow", "args": {}}]}, {"text": "late"}]}})");
    // The flags are shared pointers because the tool's lambda copies its captures, yet the test
    // must see what the tool writes.
    auto tool_started = std::make_shared<bool>(false);
    auto tool_aborted = std::make_shared<bool>(false);
    auto f = Function::make("slow", "Slow.", std::nullopt,
                            [=](json::object, ToolContext&) -> boost::asio::awaitable<json::value> {
                                *tool_started = true;
                                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
                                // Far longer than the test runs, so the wait can end only by being
                                // aborted.
                                t.expires_after(std::chrono::seconds(30));
                                try {
                                    co_await t.async_wait(boost::asio::use_awaitable);
                                } catch (const boost::system::system_error&) {
                                    *tool_aborted = true;
                                    // Rethrown so that the abort goes on to unwind the callers and
                                    // is not turned into a tool result.
                                    throw;
                                }
                                co_return json::value("done");
                            });
    auto agent = LlmAgent::create(
        {.name = "a", .instruction = "", .model = std::string("gem-slow"), .tools = {std::make_shared<FunctionTool>(f)}});
    Fixture fx(agent);

    // The test owns the loop here, unlike with run_sync, so it can run it in slices and emit the
    // cancellation between them.
    boost::asio::io_context io;
    velk::LoopScope scope;
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::exception_ptr outcome;
    bool finished = false;
    // Shared between the consumer coroutine and the test, since the test still closes the stream
    // after the consumer has ended.
    auto stream = std::make_shared<velk::AsyncStream<Event>>(fx.runner->run_async("u1", "s1", user_text("go")));
    // The consumer drops the events and reads until the stream ends. Its completion handler is
    // bound to the signal's slot, which is how the emit below reaches it, and stores the exception
    // it ended with.
    boost::asio::co_spawn(
        io,
        [stream]() -> boost::asio::awaitable<void> {
            while (true) {
                auto e = co_await stream->next();
                if (!e) break;
            }
        },
        boost::asio::bind_cancellation_slot(signal->slot(), [&, signal](std::exception_ptr e) {
            outcome = e;
            finished = true;
        }));
    // Nothing has run yet: the loop is advanced in slices of up to 10 ms until the tool reports
    // its start, with ten seconds as the limit, so the cancellation is sure to arrive during the
    // tool call.
    auto started = std::chrono::steady_clock::now();
    while (!*tool_started && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(*tool_started);
    // Terminal is the kind of cancellation that a spawned Asio coroutine reacts to by default.
    signal->emit(boost::asio::cancellation_type::terminal);
    // The emit only requests the stop; the loop has to run again for the consumer to unwind and
    // its handler to be called.
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(finished);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(velk::is_cancellation(outcome));
    stream->close();  // dropping the run cancels the tool where it waits
    // The tool's aborted wait is delivered through the loop too, so its flag is checked only after
    // this slice.
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(*tool_aborted);
    EXPECT_EQ(requests().size(), 1u);
}

TEST(AdkTypes, FinalResponseAndAbsentVersusEmpty) {
    // An event with no content counts as final, and its content stays absent instead of becoming
    // an empty object.
    Event none = Event::make("i", "a");
    EXPECT_TRUE(none.is_final_response());
    EXPECT_FALSE(none.content.has_value());
    // Here the parts list is present but empty, which must stay distinct from absent.
    Event empty = Event::make("i", "a", Content{std::string("model"), std::vector<Part>{}});
    ASSERT_TRUE(empty.content->parts.has_value());
    EXPECT_TRUE(empty.content->parts->empty());
    Event text = Event::make("i", "a", Content{std::string("model"), std::vector<Part>{Part::from_text("hi")}});
    EXPECT_TRUE(text.is_final_response());
    // The same text event stops being final once it is marked partial.
    text.partial = true;
    EXPECT_FALSE(text.is_final_response());
    Event call = Event::make("i", "a", Content{std::string("model"), std::vector<Part>{Part::from_function_call("f", {})}});
    EXPECT_FALSE(call.is_final_response());
    // A pending function call is normally not final, but a long-running one hands control back to
    // the caller.
    call.long_running_tool_ids = std::set<std::string>{"x"};
    EXPECT_TRUE(call.is_final_response());
    Event resp = Event::make("i", "a", Content{std::string("user"), std::vector<Part>{Part::from_function_response("f", {})}});
    EXPECT_FALSE(resp.is_final_response());
    // Without this flag a tool response goes back to the model for an answer; with it, the
    // response itself is the end.
    resp.actions.skip_summarization = true;
    EXPECT_TRUE(resp.is_final_response());
    EXPECT_GT(text.timestamp, 1.7e9);
    // Both events were made from the same arguments, so the id has to be generated for each one.
    EXPECT_NE(text.id, call.id);
}

TEST(AdkAgents, NamesAndParents) {
    EXPECT_THROW(LlmAgent::create({.name = "has space", .instruction = "", .model = std::string("m")}), velk::ValueError);
    // "user" is a valid identifier but refused, because sessions record the user's own messages
    // under that author.
    EXPECT_THROW(LlmAgent::create({.name = "user", .instruction = "", .model = std::string("m")}), velk::ValueError);
    auto child = LlmAgent::create({.name = "child", .instruction = "", .model = std::string("m")});
    auto parent = LlmAgent::create({.name = "parent", .instruction = "", .model = std::string("m"), .sub_agents = {child}});
    // find_agent searches down the tree, while root_agent climbs the parent link set when the
    // parent was created.
    EXPECT_EQ(parent->find_agent("child"), child);
    EXPECT_EQ(child->root_agent(), parent);
    try {
        // The child already belongs to parent, and an agent may sit in one tree only, as its
        // parent link holds a single agent.
        LlmAgent::create({.name = "other", .instruction = "", .model = std::string("m"), .sub_agents = {child}});
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("already has a parent agent"), std::string::npos);
    }
}

TEST(AdkTools, LangchainToolOffersTheChatToolAndRunsIt) {
    velk::chat::Schema schema("Query", "", {velk::chat::FieldSpec{.name = "query", .type = velk::chat::FieldType::String}});
    auto chat_tool = velk::chat::StructuredTool::from_function(
        {.name = "echo",
         .description = "Echoes.",
         .args_schema = schema,
         .func = [](const json::object& args, const velk::chat::RunnableConfig&) -> velk::chat::ToolOutput {
             return json::value(json::object{{"echo", args.at("query")}});
         }});
    LangchainTool tool(chat_tool);
    auto decl = tool.declaration();
    ASSERT_TRUE(decl && decl->parameters);
    EXPECT_EQ(decl->name, "echo");
    EXPECT_EQ(decl->description, "Echoes.");
    EXPECT_TRUE(decl->parameters->at("properties").as_object().contains("query"));
    // A bare context is enough, because the echo function looks only at its arguments.
    InvocationContext ctx;
    EventActions actions;
    // Built from the two locals above, which therefore stay alive until the run below is over.
    ToolContext tc{ctx, "c1", actions};
    // The lambda is no coroutine itself: it returns the tool's awaitable, and run_sync drives that
    // to its end.
    auto out = velk::run_sync([&]() { return tool.run_async(json::object{{"query", "hi"}}, tc); });
    // The object comes out as the function returned it, with no "result" key around it.
    EXPECT_EQ(out, json::parse(R"({"echo": "hi"})"));
}

}  // namespace
