// The ADK agent served over A2A, stopped while its task waits on a remote agent that
// accepts the call and never answers: the remote call is cancelled with the task, so the
// server's stop ends within its grace.
#include "agent_support.hpp"

#include "a2a_e2e/a2a_e2e.hpp"

#include "../support/stop_timing.hpp"
#include "../support/timing.hpp"

#include <thread>

namespace {

using namespace adk_agent_test;
using namespace std::chrono_literals;

using GoogleADKAgentServerStop = GeminiServerTest;

TEST_F(GoogleADKAgentServerStop, StopEndsWithinGraceWhileATaskWaitsOnASilentRemoteAgent) {
    velk_test::SilentPeer remote;
    script(R"({"models": {"fast-relay": [
        {"tool_calls": [{"name": "silent_agent", "args": {"query": "anyone there?"}}]},
        {"text": "never reached"}]}})");
    auto agent = GoogleADKAgent::create("relay", "Ask the remote agent.", "fast-relay");
    agent->register_a2a_agents({a2a_e2e::card_named("silent_agent", remote.base_url() + "/")});
    auto server = agent->to_a2a(a2a_e2e::card_named("relay")).build();
    server->start();
    auto card = a2a_e2e::card_named("relay", server->base_url() + "/");
    std::thread client([card] { a2a_e2e::stream_all(card, "Ask the remote agent"); });
    ASSERT_TRUE(remote.wait_for_requests(1, velk_test::scaled(10000ms))) << "the tool never called the remote agent";

    auto took = velk_test::time_stop(remote, velk_test::scaled(10000ms), [&] { server->stop(); });
    client.join();
    // The grace is 2 s; the task is cancelled at once, so the stop ends well before it.
    EXPECT_LT(took, velk_test::scaled(std::chrono::steady_clock::duration(3000ms)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
