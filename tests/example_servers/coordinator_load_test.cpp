// Load: many concurrent streamed tasks against the coordinator, served in this process so
// that the executor's per-task bookkeeping can be read afterwards.

#include "support.hpp"

#include "servers/servers.hpp"

#include "velk_agents/a2a/server/base_executor.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include <http/server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

using namespace servers_test;
namespace servers = velk_agents::examples::servers;
namespace coordinator = servers::hello_world_a2a_multi_agent_coordinator_server;

namespace {

unsigned short probe_free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

struct Outcome {
    std::optional<std::string> state;
    std::set<std::string> files;
    std::string error;
};

}  // namespace

TEST(CoordinatorLoad, TwoHundredConcurrentStreamsCompleteAndLeaveNoTaskState) {
    ScriptedModel model;
    for (const auto& [k, v] : model.env()) ::setenv(k.c_str(), v.c_str(), 1);

    auto& logger = velk_agents::utils::LoggerManager().get_logger("test.coordinator_load");
    const unsigned short port = probe_free_port();
    auto app = coordinator::build_application("127.0.0.1", port, logger);
    auto executor = std::dynamic_pointer_cast<velk_agents::a2a::server::BaseA2AExecutor>(app.request_handler->agent_executor());
    ASSERT_TRUE(executor);
    auto handler = app.request_handler;
    // Read on the server's own loop, where the executor's maps live.
    app.routes.push_back({"GET", "/_test/state",
                          [executor, handler](velk::http::ServerRequest&,
                                              velk::http::ServerResponse& res) -> boost::asio::awaitable<void> {
                              res.json(200, json::object{{"active_tasks", executor->active_tasks().size()},
                                                         {"processed_artifacts", executor->processed_artifacts().size()},
                                                         {"streaming_artifacts", executor->streaming_artifacts().size()},
                                                         {"streaming_artifact_ids", executor->streaming_artifact_ids().size()},
                                                         {"running", handler->running_count()}});
                              co_return;
                          }});
    velk::http::ServerOptions options;
    options.port = port;
    auto server = app.build(options);
    server->start();
    auto card = fetch_card(server->base_url());
    ASSERT_EQ(card.url, server->base_url());

    constexpr int kTasks = 200;
    std::vector<Outcome> outcomes(kTasks);
    boost::asio::io_context io;
    for (int i = 0; i < kTasks; ++i) {
        // Alternate the three kinds of request: table, image, both.
        const char* query = i % 3 == 0 ? "Create a table" : i % 3 == 1 ? "Create an image" : "Make both";
        boost::asio::co_spawn(
            io,
            [&, i, query]() -> boost::asio::awaitable<void> {
                try {
                    auto stream = velk_agents::utils::A2AConnector::astream_to_agent(card, json::value(query));
                    while (auto c = co_await stream.next()) {
                        if (c->is_error()) outcomes[i].error = c->message.value_or("error");
                        if (c->task_state) outcomes[i].state = c->task_state;
                        // The table and the image, whichever part kind carries each.
                        if (c->artifacts)
                            for (const auto& a : *c->artifacts)
                                if (const auto name = a.name.value_or(""); name.ends_with(".csv") || name.ends_with(".png"))
                                    outcomes[i].files.insert(name);
                    }
                } catch (const std::exception& e) {
                    outcomes[i].error = e.what();
                }
            },
            boost::asio::detached);
    }
    io.run();

    int completed = 0;
    for (int i = 0; i < kTasks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].error, "");
        EXPECT_EQ(outcomes[i].state, "completed");
        std::set<std::string> want;
        if (i % 3 != 1) want.insert("coordinator_table.csv");
        if (i % 3 != 0) want.insert("coordinator_image.png");
        EXPECT_EQ(outcomes[i].files, want);
        completed += outcomes[i].state == "completed";
    }
    EXPECT_EQ(completed, kTasks);

    // Every task's bookkeeping is gone once its stream has ended.
    json::value state;
    auto until = Clock::now() + std::chrono::seconds(10);
    do {
        state = get_json(server->base_url() + "/_test/state").second;
        bool idle = true;
        for (const auto& [k, v] : state.as_object()) idle = idle && v.to_number<std::int64_t>() == 0;
        if (idle) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    EXPECT_EQ(state, json::parse(R"({"active_tasks": 0, "processed_artifacts": 0, "streaming_artifacts": 0,
                                     "streaming_artifact_ids": 0, "running": 0})"));
    server->stop();
    for (const auto& [k, v] : model.env()) ::unsetenv(k.c_str());
}
