// One agent turn with one function tool (model -> tool -> model -> answer) through the ADK
// runner, against the scripted model server named by ADK_BENCH_GEMINI_URL (its Gemini
// format): see compare_adk.sh.

#include <adk/adk.hpp>

#include <velk/env.hpp>
#include <velk/run_sync.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace json = boost::json;
namespace adk = velk::adk;

// Times a complete agent turn, from creating a session to reading the final answer, with model
// calls going to a server named in the environment. Setup happens once: the environment is filled
// in, then the tool, agent, session service and runner are built and reused. Each iteration opens
// its own session, drains the runner's events on a local loop and checks the answer's text. A
// missing server address or a wrong answer ends the benchmark with an error instead of a figure.
void BM_AdkAgentTurn(benchmark::State& state) {
    auto base = velk::getenv("ADK_BENCH_GEMINI_URL");
    if (!base) {
        state.SkipWithError("ADK_BENCH_GEMINI_URL is not set (see bench/compare_adk.sh)");
        return;
    }
    velk::setenv("GOOGLE_GEMINI_BASE_URL", *base);
    velk::setenv("GOOGLE_API_KEY", "bench-key");
    std::string model = velk::getenv("ADK_BENCH_MODEL").value_or("bench-ours");
    auto weather = adk::Function::make_sync(
        "get_weather", "Weather of a city.",
        json::object{{"type", "object"}, {"properties", json::object{{"city", json::object{{"type", "string"}}}}},
                     {"required", json::array{"city"}}},
        [](const json::object& args) { return json::value(json::object{{"forecast", "sunny"}, {"city", args.at("city")}}); });
    auto agent = adk::LlmAgent::create({.name = "weather_agent",
                                        .instruction = "Answer weather questions.",
                                        .model = model,
                                        .tools = {std::make_shared<adk::FunctionTool>(weather)},
                                        .generate_content_config = {.temperature = 0.2}});
    auto sessions = std::make_shared<adk::InMemorySessionService>();
    adk::Runner runner({agent, "bench", sessions});
    boost::asio::io_context io;
    velk::LoopScope scope;
    long n = 0;
    std::string answer;
    for (auto _ : state) {
        // A new id per turn (s0, s1, ...) gives each one an empty history, so the conversation
        // does not grow with the iteration count.
        std::string sid = "s" + std::to_string(n++);
        sessions->create_session({.app_name = "bench", .user_id = "u", .session_id = sid});
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                adk::Content msg{std::string("user"), std::vector<adk::Part>{adk::Part::from_text("Weather in Paris?")}};
                auto events = runner.run_async("u", sid, std::move(msg));
                // Reads until the stream ends, even after a final response, so the whole turn is
                // timed; a later final response with parts replaces the earlier text.
                while (auto e = co_await events.next()) {
                    if (e->is_final_response() && e->content && e->content->parts && !e->content->parts->empty())
                        answer = e->content->parts->front().text.value_or("");
                }
            },
            [](std::exception_ptr e) {
                // Rethrown from the completion handler, a failure leaves through io.run() and
                // stops the program instead of being lost.
                if (e) std::rethrow_exception(e);
            });
        io.run();
        io.restart();
        if (answer != "Sunny in Paris.") {
            state.SkipWithError(("unexpected answer: " + answer).c_str());
            return;
        }
    }
}
// Wall time is used because waiting for the model server costs this thread no CPU time and would
// otherwise be left out.
BENCHMARK(BM_AdkAgentTurn)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(1.0)->MinTime(3.0)->UseRealTime();

}  // namespace
