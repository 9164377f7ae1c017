// The ADK agent's remote-agent tool against a remote agent that accepts the call and never
// answers: a cancelled call frees its loop at once, and a server stopped while its task waits
// on such a call ends within its grace.
#include "agent_support.hpp"

#include "a2a_e2e/a2a_e2e.hpp"

#include "../support/stop_timing.hpp"
#include "../support/timing.hpp"

#include <velk/errors.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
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

TEST(GoogleADKAgentA2ATool, CancellingACallToASilentAgentFreesItsLoop) {
    namespace asio = boost::asio;
    velk_test::SilentPeer remote;
    auto tool = std::make_shared<velk_agents::agent::A2ATool>(a2a_e2e::card_named("silent_agent", remote.base_url() + "/"));
    bool cancelled = false;
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread caller([&, done] {
        velk::run_sync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto sig = std::make_shared<asio::cancellation_signal>();
            asio::co_spawn(ex, tool->arun(json::object{{"query", "hello"}}),
                           asio::bind_cancellation_slot(sig->slot(), [sig, &cancelled](std::exception_ptr e, velk::chat::ToolOutput) {
                               cancelled = velk::is_cancellation(e);
                           }));
            asio::steady_timer pause(ex);
            for (int i = 0; i < 500 && remote.requests() < 1; ++i) {
                pause.expires_after(10ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            sig->emit(asio::cancellation_type::terminal);
        });
        done->set_value();
    });
    bool prompt = ended.wait_for(velk_test::scaled(3000ms)) == std::future_status::ready;
    remote.close_all();  // a call still blocked on the agent ends now
    caller.join();
    EXPECT_TRUE(prompt) << "run_sync around the cancelled call did not return";
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(remote.requests(), 1);
}

}  // namespace
