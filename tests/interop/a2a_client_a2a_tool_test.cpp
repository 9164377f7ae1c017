// The A2A tool of a graph-based agent calling an agent served by the official JavaScript
// SDK: the remote answer reaches the model as text, every call is a fresh exchange, and the
// blocking call leaves the caller's loop serving.

#include "a2a_client_support.hpp"

#include "velk_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"

#include <a2a/card_resolver.hpp>
#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace a2a = velk::a2a;
using velk_agents::utils::langgraph::tool_managers::A2AToolManager;

class A2AToolInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = std::make_unique<velk_interop::NodePeer>(std::string(VELK_SOURCE_DIR) + "/tests/interop/a2a_peer_server.mjs");
        if (peer_->port() == 0) return;
        a2a::A2ACardResolver resolver(peer_->base_url());
        card_ = std::make_unique<a2a::AgentCard>(velk::run_sync([&] { return resolver.get_agent_card(); }));
    }
    static void TearDownTestSuite() {
        card_.reset();
        peer_.reset();
    }
    void SetUp() override { ASSERT_NE(peer_->port(), 0) << "the node peer did not start"; }

    static std::unique_ptr<velk_interop::NodePeer> peer_;
    static std::unique_ptr<a2a::AgentCard> card_;
};
std::unique_ptr<velk_interop::NodePeer> A2AToolInterop::peer_;
std::unique_ptr<a2a::AgentCard> A2AToolInterop::card_;

std::string text_of(const velk::chat::ToolOutput& out) { return velk::chat::to_text(out); }

TEST_F(A2AToolInterop, AwaitedCallAnswersTheRemoteTextWhileTheLoopServes) {
    A2AToolManager manager;
    auto& tools = manager.register_resources({*card_});
    ASSERT_EQ(tools.size(), 1u);
    auto tool = tools.front();
    EXPECT_EQ(tool->name, "Interop Peer");
    EXPECT_EQ(tool->description,
              "Communicate with external agent 'Interop Peer'. Use this when you need to: Scripted agent of the interop tests");
    struct Seen {
        std::string answer;
        int ticks = 0;
    };
    auto seen = velk::run_sync([&]() -> asio::awaitable<Seen> {
        auto ex = co_await asio::this_coro::executor;
        // Shared with the ticker, which wakes once more after this coroutine has ended.
        struct Ticks {
            bool done = false;
            int count = 0;
        };
        auto ticks = std::make_shared<Ticks>();
        // A ticker on the same loop: it only advances if the tool call does not block it.
        asio::co_spawn(ex, [ticks, ex]() -> asio::awaitable<void> {
            asio::steady_timer t(ex);
            while (!ticks->done) {
                t.expires_after(std::chrono::milliseconds(2));
                co_await t.async_wait(asio::use_awaitable);
                ++ticks->count;
            }
        }, asio::detached);
        auto call = tool->ainvoke(json::object{{"query", "tools"}});
        auto out = co_await std::move(call);
        ticks->done = true;
        Seen s;
        s.answer = text_of(out);
        s.ticks = ticks->count;
        co_return s;
    });
    EXPECT_EQ(seen.answer, "The answer is 42");
    EXPECT_GT(seen.ticks, 0);
}

TEST_F(A2AToolInterop, EveryCallIsAFreshExchange) {
    A2AToolManager manager;
    auto tool = manager.register_resources({*card_}).front();
    // The client names no task and no context; the SDK server gives each new exchange its
    // own context, so two calls never share one.
    std::vector<json::value> contexts;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto answer = text_of(tool->invoke(json::object{{"query", "echo"}}));
        auto seen = json::parse(answer);
        EXPECT_EQ(seen.at("text"), "echo");
        EXPECT_TRUE(seen.at("taskId").is_null());
        contexts.push_back(seen.at("contextId"));
    }
    EXPECT_NE(contexts[0], contexts[1]);
}

TEST_F(A2AToolInterop, RemoteFailuresComeBackAsText) {
    A2AToolManager manager;
    auto tool = manager.register_resources({*card_}).front();
    // The remote task fails without text: the connector's result content is the answer.
    auto failed = text_of(tool->invoke(json::object{{"query", "fail"}}));
    EXPECT_EQ(failed.find("A2A communication with"), std::string::npos) << failed;
    // A remote agent that cannot be reached.
    a2a::AgentCard dead = *card_;
    dead.url = "http://127.0.0.1:1/";
    auto dead_tool = manager.register_resources({dead}).front();
    auto answer = text_of(dead_tool->invoke(json::object{{"query", "tools"}}));
    EXPECT_TRUE(answer.starts_with("An unexpected error occurred: ")) << answer;
}

}  // namespace
