// The ReAct agent served over A2A, stopped while its model call waits on a model server
// that accepts the request and never answers: the server's stop ends within its grace
// instead of waiting for the model call's own time-out.

#include "react_support.hpp"

#include "a2a_e2e/a2a_e2e.hpp"

#include "../support/stop_timing.hpp"
#include "../support/timing.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace react_test;
using namespace std::chrono_literals;

TEST(ReactServerStop, StopEndsWithinGraceWhileTheModelCallWaits) {
    velk_test::SilentPeer model_server;
    LangGraphReactAgent::Options o;
    o.model = "openai/gpt-silent";
    o.config = json::value(json::object{{"base_url", model_server.base_url()}, {"lm_api_key", "sk-react-test"}});
    auto agent = LangGraphReactAgent::make("react_agent", "Answer.", std::move(o));
    auto server = agent->to_a2a(a2a_e2e::card_named("react_agent")).build();
    server->start();
    auto card = a2a_e2e::card_named("react_agent", server->base_url() + "/");
    std::thread client([card] { a2a_e2e::stream_all(card, "Hello?"); });
    ASSERT_TRUE(model_server.wait_for_requests(1, velk_test::scaled(10000ms))) << "the model was never called";

    auto took = velk_test::time_stop(model_server, velk_test::scaled(15000ms), [&] { server->stop(); });
    client.join();
    // The grace is 2 s; the task is cancelled at once, so the stop ends well before it.
    EXPECT_LT(took, velk_test::scaled(std::chrono::steady_clock::duration(3000ms)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
