// Our side of the streamed-token benchmark: the ReAct weather agent (a tool call, then an
// answer of <words> tokens from an in-process chat model) served with to_a2a on 127.0.0.1,
// port 0. Prints the port, serves until SIGINT/SIGTERM. With SENTRY_DSN set in the
// environment, telemetry is set up first (empty: only its warning).
//   react_a2a_server [words=100]

#include "react_bench_support.hpp"

#include "velk_agents/sentry/sentry.hpp"

#include <a2a/types.hpp>
#include <velk/env.hpp>
#include <http/server.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int words = argc > 1 ? std::atoi(argv[1]) : 100;
    auto agent = react_bench::weather_agent(words);
    velk::a2a::AgentCard card;
    card.name = "weather_agent";
    card.description = "Weather of a city";
    card.url = "http://127.0.0.1:0/";
    card.version = "1.0.0";
    card.capabilities.streaming = true;
    card.default_input_modes = {"text"};
    card.default_output_modes = {"text"};
    card.skills.push_back(velk::a2a::AgentSkill{.id = "weather", .name = "Weather", .description = "Weather", .tags = {"weather"}});
    auto app = agent->to_a2a(card);
    // With SENTRY_DSN set (bench/compare_telemetry.sh), telemetry is set up as an
    // application does, every transaction sampled.
    if (velk::getenv("SENTRY_DSN")) velk_agents::sentry::setup_telemetry(app);
    auto server = app.build();
    server->catch_signals();
    server->start();
    std::printf("%d\n", server->port());
    std::fflush(stdout);
    server->run();
    return 0;
}
