/*
 * Drives a GoogleADKAgent whose native agent plays back a script, and compares what comes out with
 * exact expected values. The same kinds of event go through three ways of running it: the A2A
 * stream gives status items, the plain stream gives text pieces, and arun or run gives a single
 * result object. A test builds its events first, puts them into an agent through scripted, then
 * drains the stream or awaits the result. The last tests skip the run and hand events straight to
 * the agent's readers, which pins down the rules for text, tool calls, responses and credential
 * requests.
 */
#include "agent_support.hpp"
#include "support.hpp"

#include <velk/errors.hpp>

#include <regex>

namespace {

using namespace adk_agent_test;
namespace va = velk_agents::agent;

// Swaps the native agent of a plain agent for one that plays back the given steps, so the test
// decides which events, errors or cancellations the run meets. The steps are moved onward; the
// table loops pass c.steps as an lvalue and so hand over a copy.
std::shared_ptr<GoogleADKAgent> scripted(std::vector<Step> steps, std::shared_ptr<int> reads = nullptr) {
    auto a = plain_agent();
    a->adk_native_agent = ScriptedAdkAgent::create(std::move(steps), std::move(reads));
    return a;
}

// Nests the address where a credential call carries it: auth_config, exchanged_auth_credential,
// oauth2, auth_uri. It takes a json::value, not a string, so that a test can also place an empty
// text or a number such as 42 there.
json::object auth_args(json::value uri) {
    return json::object{{"function_call_id", "c1"},
                        {"auth_config", json::object{{"exchanged_auth_credential",
                                                      json::object{{"oauth2", json::object{{"auth_uri", uri}}}}}}}};
}

// Runs each script on a new agent and compares the whole list of items, so an extra item fails
// just as a missing one does. Two calls in one event share one working item, "Processing with
// tools: a, b", while calls in two events give two.
TEST(GoogleADKAgentA2AStream, StatusItemsFollowTheEvents) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<json::object> expected;
    };
    // An event with a call is otherwise not final, as the case "only calls, no final" shows. The
    // long-running id makes this one final, so its call still gives a working item and its text
    // becomes the completed one.
    auto final_call = event_of({call_part("a"), text_part("done")});
    final_call.long_running_tool_ids = std::set<std::string>{"x"};  // final although it calls
    // Two endings without text differ: a final event with no text completes with "Task completed
    // successfully.", while a script with no final event gets the "No specific response" text. A
    // credential request ends the stream, so the event after it gives no item; the same call
    // without the long-running mark is reported like an ordinary tool and the stream goes on.
    std::vector<Case> cases = {
        {"text then final", {ev(event_of({text_part("one")}, true)), ev(event_of({text_part(" two ")}))},
         {item("working", "one"), item("completed", "two")}},
        {"final without text", {ev(event_of({}))}, {item("completed", "Task completed successfully.")}},
        {"two calls",
         {ev(event_of({call_part("a"), call_part("b")})), ev(event_of({text_part("ok")}))},
         {item("working", "Processing with tools: a, b"), item("completed", "ok")}},
        {"no events", {}, {item("completed", "No specific response was generated, but the task completed.")}},
        {"only calls, no final", {ev(event_of({call_part("a")})), ev(event_of({call_part("b")}))},
         {item("working", "Processing with tools: a"), item("working", "Processing with tools: b")}},
        {"calls and text in a non-final event", {ev(event_of({call_part("a"), text_part("thinking")}))},
         {item("working", "Processing with tools: a"), item("working", "thinking")}},
        {"final event with calls", {ev(final_call)}, {item("working", "Processing with tools: a"), item("completed", "done")}},
        {"responses yield nothing of their own", {ev(event_of({response_part("a", {{"r", 1}})}))},
         {item("completed", "No specific response was generated, but the task completed.")}},
        {"credential request",
         {ev(credential_event(auth_args("https://login.example/ok"))), ev(event_of({text_part("never read")}))},
         {item("auth_required", json::object{{"message", "Authentication required to proceed."},
                                             {"auth_url", "https://login.example/ok"}})}},
        {"credential call that is not long-running",
         {ev(credential_event(auth_args("https://x"), false)), ev(event_of({text_part("fine")}))},
         {item("working", "Processing with tools: adk_request_credential"), item("completed", "fine")}},
        {"runner error", {ev(event_of({text_part("a")}, true)), fail("boom")},
         {item("working", "a"), item("failed", "Error in A2A streaming: boom")}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<int>(0);
        auto a = scripted(c.steps, reads);
        auto items = a2a_items(*a, "q", {.configurable = json::object{{"thread_id", "t-1"}}});
        EXPECT_EQ(items, c.expected);
        // Comparing json objects ignores the order of their keys, so the order status, then
        // content, needs a check of its own.
        for (const auto& i : items) {
            std::vector<std::string> keys;
            for (const auto& [k, v] : i) keys.emplace_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"status", "content"}));
        }
    }
}

// The thread id in configurable becomes the session id, and a session_id given beside it in extra
// is not used. The script fails on purpose: one run then produces both the opening log line and
// the error line, and each must name the session.
TEST(GoogleADKAgentA2AStream, SessionFromThreadIdAndLogLines) {
    agent_core_test::LogCapture logs("velk_agents.agent.google_adk_agent");
    auto a = scripted({fail("X")});
    auto items = a2a_items(*a, "q", {.configurable = json::object{{"thread_id", "task-9"}}, .extra = {{"session_id", "ignored"}}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], item("failed", "Error in A2A streaming: X"));
    auto text = logs.all_text();
    EXPECT_NE(text.find("Processing A2A query: 'q' with session task-9, user default_user, app velk_agents_app"),
              std::string::npos);
    EXPECT_NE(text.find("Error in A2A streaming: X (Session: task-9)"), std::string::npos);
    // The session is found under the thread id even though the run failed, and none exists under
    // the ignored id.
    EXPECT_TRUE(a->session_service->get_session("velk_agents_app", "default_user", "task-9"));
    EXPECT_FALSE(a->session_service->get_session("velk_agents_app", "default_user", "ignored"));

    // No thread id, or an empty one: a fresh session.
    for (auto configurable : {std::optional<json::object>{}, std::optional<json::object>(json::object{{"thread_id", ""}})}) {
        // A new agent for each pass means the single session counted below comes from this run.
        // The items are dropped because just the session matters here.
        auto b = scripted({ev(event_of({text_part("hi")}))});
        a2a_items(*b, "q", {.configurable = configurable});
        EXPECT_EQ(b->session_service->size(), 1u);
    }
}

// Reads the stream by hand because the canceled item and the exception come from two separate
// calls of next. A consumer can thus pass on the final status before the cancellation unwinds it.
TEST(GoogleADKAgentA2AStream, CancellationGivesTheCanceledItemThenRaises) {
    auto a = scripted({ev(event_of({call_part("slow")})), cancelled()});
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto s = a->arun_a2a_stream("q");
        auto first = co_await s.next();
        EXPECT_EQ(std::get<json::object>(*first), item("working", "Processing with tools: slow"));
        auto second = co_await s.next();
        EXPECT_EQ(std::get<json::object>(*second), item("canceled", "The operation was canceled."));
        // The flag makes the test fail also when the third read returns normally, which an
        // assertion inside the catch block would miss.
        bool raised = false;
        try {
            co_await s.next();
        } catch (const boost::system::system_error& e) {
            raised = e.code() == boost::asio::error::operation_aborted;
        }
        EXPECT_TRUE(raised);
    });
}

// With no native agent the stream does not throw; it gives one failed item. Its prefix, "A2A
// stream setup error", sets it apart from an error raised while events are being read.
TEST(GoogleADKAgentA2AStream, SetupFailures) {
    agent_core_test::LogCapture logs("velk_agents.agent.google_adk_agent");
    auto a = plain_agent();
    a->adk_native_agent = nullptr;
    auto items = a2a_items(*a, "q");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], item("failed", "A2A stream setup error: ADK Native agent not initialized."));
    EXPECT_NE(logs.all_text().find("A2A stream setup error: ADK Native agent not initialized."), std::string::npos);
}

// In this stream an error arrives as a last text item after the pieces already sent, so the caller
// sees no exception.
TEST(GoogleADKAgentPlainStream, TextPiecesThenAtMostOneErrorItem) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<json::value> expected;
    };
    // Content that has a role but no parts. The table puts it beside an event made without
    // content, and neither may yield a piece.
    adk::Event no_parts = adk::Event::make("i", "scripted", adk::Content{std::string("model"), std::nullopt});
    // Text parts are trimmed one by one and not joined: "  hello \n" and "world" give two pieces,
    // and a part of blanks gives none. A part that holds a call counts as a call, so text set on
    // the same part stays out.
    std::vector<Case> cases = {
        {"stripped pieces in part order",
         {ev(event_of({text_part("  hello \n"), text_part("world")})), ev(event_of({text_part("   ")}))},
         {"hello", "world"}},
        {"calls and responses yield nothing",
         {ev(event_of({call_part("f"), response_part("f", {})})), ev(no_parts), ev(adk::Event::make("i", "s"))},
         {}},
        {"a part with a call and text yields nothing", {ev([] {
             auto p = call_part("f");
             p.text = "hidden";
             return event_of({p});
         }())},
         {}},
        {"error after two pieces", {ev(event_of({text_part("a")})), ev(event_of({text_part("b")})), fail("broke")},
         {"a", "b", "Error in streaming: broke"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = scripted(c.steps);
        EXPECT_EQ(drain(a->arun_stream("q")), c.expected);
    }
    auto none = plain_agent();
    none->adk_native_agent = nullptr;
    EXPECT_EQ(drain(none->arun_stream("q")),
              std::vector<json::value>{"Error in streaming setup: ADK Native agent not initialized."});
}

// Covers four outcomes of a one-shot run: a final answer, no final event, a failing step and a
// missing native agent. The two failures come back as a result with an error key and no
// tool_calls, not as an exception.
TEST(GoogleADKAgentOneShot, ResultMappingsAndSessionIds) {
    agent_core_test::LogCapture logs("velk_agents.agent.google_adk_agent");
    // Tool calls up to the first final event; later events are not read.
    auto reads = std::make_shared<int>(0);
    auto a = scripted({ev(event_of({call_part("a", json::object{{"x", 1}})})), ev(event_of({call_part("b", std::nullopt)})),
                       ev(event_of({text_part(" answer ")})), ev(event_of({call_part("late")}))},
                      reads);
    // The third event is final, so the call "late" is missing from tool_calls. A call without
    // arguments is kept with args null, not with an empty object.
    auto r = velk::run_sync([&] { return a->arun("q"); });
    EXPECT_EQ(r.at("output"), "answer");
    EXPECT_EQ(r.at("tool_calls"), json::parse(R"([{"name": "a", "args": {"x": 1}}, {"name": "b", "args": null}])"));
    // No session id was passed, so the result must carry a generated one in the form of a version
    // 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(std::string(r.at("session_id").as_string()),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(logs.all_text().find("Processing (internal async run) query: 'q' with session "), std::string::npos);

    auto no_final = scripted({ev(event_of({call_part("a")}))});
    auto r2 = velk::run_sync([&] { return no_final->arun("q", {{"session_id", "mine"}}); });
    EXPECT_EQ(r2, json::parse(R"({"output": "No response generated", "tool_calls": [{"name": "a", "args": {}}], "session_id": "mine"})"));

    auto failing = scripted({fail("exploded")});
    auto r3 = velk::run_sync([&] { return failing->arun("q", {{"session_id", "s-7"}}); });
    EXPECT_EQ(r3, json::parse(R"({"output": "Error in agent execution: exploded", "error": "exploded", "session_id": "s-7"})"));
    EXPECT_NE(logs.all_text().find("Error in agent execution: exploded (Session: s-7)"), std::string::npos);

    auto none = plain_agent();
    none->adk_native_agent = nullptr;
    // Goes through the blocking run. The empty session id is not echoed; the result carries a
    // fixed marker text in its place.
    auto r4 = none->run("q", {{"session_id", ""}});
    EXPECT_EQ(r4, json::parse(R"({"output": "Error in agent execution: ADK Native agent not initialized.",
                                  "error": "ADK Native agent not initialized.", "session_id": "unknown_due_to_early_error"})"));
}

// A blocking run called from a coroutine would hold up the loop that is running it, so the agent
// must refuse with an error.
TEST(GoogleADKAgentOneShot, SyncRunInsideALoopFails) {
    auto a = plain_agent("runner");
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        try {
            a->run("q");
            ADD_FAILURE() << "expected an error";
        } catch (const velk::RuntimeError& e) {
            // rfind with position 0 tests for a prefix, which leaves the wording of the original
            // error open. That error must still be reachable through cause().
            EXPECT_EQ(std::string(e.what()).rfind("Agent 'runner': Error in synchronous 'run'. Original: ", 0), 0u);
            EXPECT_TRUE(e.cause());
        }
        // Without a co_return or co_await the lambda would not be a coroutine.
        co_return;
    });
}

// Text parts are trimmed and joined with one space, so "  one " and "two\n" give "one two"
// although a call stands between them. Blank parts add nothing, not even the space.
TEST(GoogleADKAgentReaders, TextCallsResponses) {
    auto a = plain_agent();
    EXPECT_EQ(a->_extract_text_from_event(adk::Event::make("i", "a")), "");
    EXPECT_EQ(a->_extract_text_from_event(event_of({})), "");
    EXPECT_EQ(a->_extract_text_from_event(event_of({text_part("  one "), call_part("f"), text_part("two\n")})), "one two");
    EXPECT_EQ(a->_extract_text_from_event(event_of({text_part(" \t"), text_part("\n")})), "");
    auto calls = a->_extract_tool_calls_from_event(event_of({call_part("f", std::nullopt), call_part("g", json::object{{"k", "v"}})}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(json::value(calls[0]), json::parse(R"({"name": "f", "args": null})"));
    EXPECT_EQ(json::value(calls[1]), json::parse(R"({"name": "g", "args": {"k": "v"}})"));
    auto responses = a->_extract_tool_responses_from_event(event_of({response_part("f", {{"ok", true}})}));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(json::value(responses[0]), json::parse(R"({"name": "f", "response": {"ok": true}})"));
}

// A credential request needs both the exact name and a long-running id; either one missing makes
// it an ordinary call.
TEST(GoogleADKAgentReaders, CredentialRequestsAndTheirAddress) {
    auto a = plain_agent();
    const std::string fallback(va::DEFAULT_AUTH_URL);
    EXPECT_TRUE(a->_check_event_requires_auth(credential_event(auth_args("u"))));
    EXPECT_FALSE(a->_check_event_requires_auth(credential_event(auth_args("u"), false)));
    // The id matches here, so the spelling in capitals is the one thing that can make the check
    // fail.
    auto capital = event_of({call_part("ADK_REQUEST_CREDENTIAL", json::object{}, std::string("cred-1"))});
    capital.long_running_tool_ids = std::set<std::string>{"cred-1"};
    EXPECT_FALSE(a->_check_event_requires_auth(capital));
    EXPECT_FALSE(a->_check_event_requires_auth(adk::Event::make("i", "a")));

    struct Case {
        const char* name;
        json::object args;
        std::string expected;
    };
    // After the first case, each one breaks the path to the address at some level, by a missing
    // key, a wrong type or an empty text. The lookup must then give the default address and not
    // throw.
    const Case cases[] = {
        {"address", auth_args("https://auth.example/grant"), "https://auth.example/grant"},
        {"no auth_config", json::object{{"function_call_id", "x"}}, fallback},
        {"no oauth2", json::object{{"auth_config", json::object{{"exchanged_auth_credential", json::object{}}}}}, fallback},
        {"oauth2 not a mapping",
         json::object{{"auth_config", json::object{{"exchanged_auth_credential", json::object{{"oauth2", "text"}}}}}}, fallback},
        {"empty address", auth_args(""), fallback},
        {"address not a text", auth_args(42), fallback},
        {"auth_config not a mapping", json::object{{"auth_config", "text"}}, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(a->_extract_auth_url_from_event(credential_event(c.args)), c.expected);
    }
    // A later credential call of the same event that has an address is taken.
    auto two = event_of({call_part("adk_request_credential", auth_args(""), std::string("c1")),
                         call_part("adk_request_credential", auth_args("https://second"), std::string("c2"))});
    EXPECT_EQ(a->_extract_auth_url_from_event(two), "https://second");
    EXPECT_EQ(a->_extract_auth_url_from_event(adk::Event::make("i", "a")), fallback);
    // This reader hands back the stored value as it is, here the number 7, while the full lookup
    // above falls back for 42. A config that is not a mapping gives no value instead of an error.
    EXPECT_EQ(a->_get_oauth_uri_from_credential(json::object{{"oauth2", json::object{{"auth_uri", 7}}}}),
              std::optional<json::value>(7));
    EXPECT_EQ(a->_get_auth_uri_from_config("x"), std::nullopt);
}

}  // namespace
