/*
 * Builds both ends of a stream test. Part builders feed event_of, events and errors are wrapped as
 * Steps, and ScriptedAdkAgent replays the Steps in order in place of a real model run. On the
 * reading side, drain runs a stream to its end and a2a_items unpacks the JSON objects, which can
 * be compared with those made by item.
 */
#pragma once
// Shared by the Google ADK agent tests: an ADK agent that yields a fixed list of events
// (for the stream rules), and helpers.

#include "adk_support.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace adk_agent_test {

using namespace adk_test;
namespace adk = velk::adk;
using velk_agents::agent::GoogleADKAgent;

/// One step of a scripted ADK agent: an event, or an error raised at that point.
struct Step {
    // A step needs one of the two fields. The error is checked first and the event is then read
    // without a check, so a step with neither must not be built.
    std::optional<adk::Event> event;
    std::exception_ptr error;
};

class ScriptedAdkAgent : public adk::BaseAgent {
public:
    // Uses new because make_shared can't reach the private constructor. The optional reads counter
    // is shared with the test, which can watch it while the stream runs.
    static std::shared_ptr<ScriptedAdkAgent> create(std::vector<Step> steps, std::shared_ptr<int> reads = nullptr) {
        return std::shared_ptr<ScriptedAdkAgent>(new ScriptedAdkAgent(std::move(steps), std::move(reads)));
    }
    velk::AsyncStream<adk::Event> run_async(std::shared_ptr<adk::InvocationContext>) override {
        // The lambda copies the steps and the counter pointer, so the stream doesn't need the
        // agent to stay alive, and each run starts again from the first step.
        return velk::AsyncStream<adk::Event>(
            [steps = steps_, reads = reads_](velk::AsyncStream<adk::Event>::Writer out) -> boost::asio::awaitable<void> {
                for (const auto& s : steps) {
                    // Throwing ends the stream, so steps after an error are not reached.
                    if (s.error) std::rethrow_exception(s.error);
                    // Counted before the yield, so an event is included even if the reader stops
                    // at it. Two events followed by an error count as 2.
                    if (reads) ++*reads;
                    adk::Event e = *s.event;
                    co_await out.yield(std::move(e));
                }
            });
    }

private:
    ScriptedAdkAgent(std::vector<Step> steps, std::shared_ptr<int> reads)
        : BaseAgent("scripted", "", {}), steps_(std::move(steps)), reads_(std::move(reads)) {}
    std::vector<Step> steps_;
    std::shared_ptr<int> reads_;
};

inline adk::Part text_part(std::string t) { return adk::Part::from_text(std::move(t)); }
// By default the call carries an empty argument object; passing nullopt makes a call with no
// arguments at all.
inline adk::Part call_part(std::string name, std::optional<json::object> args = json::object{},
                           std::optional<std::string> id = std::nullopt) {
    adk::Part p;
    p.function_call = adk::FunctionCall{std::move(id), std::move(name), std::move(args)};
    return p;
}
inline adk::Part response_part(std::string name, json::object response) {
    adk::Part p;
    p.function_response = adk::FunctionResponse{std::nullopt, std::move(name), std::move(response)};
    return p;
}
inline adk::Event event_of(std::vector<adk::Part> parts, bool partial = false) {
    auto e = adk::Event::make("inv", "scripted", adk::Content{std::string("model"), std::move(parts)});
    // Without the flag, partial stays as Event::make left it and is not set to false.
    if (partial) e.partial = true;
    return e;
}
inline Step ev(adk::Event e) { return Step{std::move(e), nullptr}; }
inline Step fail(std::string text) { return Step{std::nullopt, std::make_exception_ptr(std::runtime_error(text))}; }
// operation_aborted is the error Asio reports for a cancelled operation, so this step looks like a
// cancellation and not an ordinary failure.
inline Step cancelled() {
    return Step{std::nullopt,
                std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted))};
}
/// A credential request whose call id is (or is not) listed as long-running.
inline adk::Event credential_event(json::object args, bool long_running = true) {
    auto e = event_of({call_part("adk_request_credential", std::move(args), std::string("cred-1"))});
    // Must repeat the id of the call above, since the id is what links the two.
    if (long_running) e.long_running_tool_ids = std::set<std::string>{"cred-1"};
    return e;
}

inline std::shared_ptr<GoogleADKAgent> plain_agent(std::string name = "agent", std::string model = "gem-x") {
    return GoogleADKAgent::create(std::move(name), "Be helpful.", std::move(model));
}

template <class T>
std::vector<T> drain(velk::AsyncStream<T> stream) {
    // Capturing the local stream by reference works because run_sync returns once the coroutine
    // has its result, while the stream is still in scope.
    return velk::run_sync([&]() -> boost::asio::awaitable<std::vector<T>> {
        auto all = co_await stream.collect();
        co_return all;
    });
}

inline std::vector<json::object> a2a_items(GoogleADKAgent& agent, std::string query,
                                           velk_agents::agent::A2AStreamOptions options = {}) {
    auto items = drain(agent.arun_a2a_stream(std::move(query), std::move(options)));
    std::vector<json::object> out;
    // std::get throws if the stream yields anything other than a JSON object, which fails the
    // test.
    for (auto& i : items) out.push_back(std::get<json::object>(i));
    return out;
}

inline json::object item(std::string status, json::value content) {
    json::object o;
    o["status"] = std::move(status);
    o["content"] = std::move(content);
    return o;
}

}  // namespace adk_agent_test
