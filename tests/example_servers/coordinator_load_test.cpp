// Load: many concurrent streamed tasks against the coordinator. The coordinator program runs
// as a child process; the executor's per-task bookkeeping is read from a coordinator tree
// of the same shape served in this process, where its maps can be read afterwards.

#include "support.hpp"

#include "tools/image_artifact_tool.hpp"
#include "tools/table_generator_tool.hpp"

#include "velk_agents/a2a/server/base_executor.hpp"
#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <http/server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

using namespace servers_test;
namespace agent = velk_agents::agent;
namespace tools = velk_agents::examples::tools;

namespace {

// Puts 200 streamed tasks on a coordinator at once and checks both their results and what the
// server still holds afterwards. stream_concurrently gives task i its own Outcome slot, and
// expect_all_completed works out the expected files from the same i, so the two must agree on the
// i % 3 rule. The first test loads the coordinator program; the second builds its own tree, adds a
// route that reports the sizes of the executor's maps, and polls it until they are empty. In both,
// the agent card decides where the load goes, so its address is checked before streaming starts.
constexpr int kTasks = 200;

// Binding to port 0 makes the system pick an unused port, which is then read back. The acceptor
// closes on return, and that is what lets the server bind the same number later.
unsigned short probe_free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// What one task's stream left behind. Later chunks overwrite state and error, so the last of each
// counts, while files is a set, so an artifact repeated over several chunks counts once.
struct Outcome {
    std::optional<std::string> state;
    std::set<std::string> files;
    std::string error;
};

// Streams `kTasks` tasks at once, alternating the three kinds of request: table, image, both.
std::vector<Outcome> stream_concurrently(const a2a::AgentCard& card) {
    // Sized before the coroutines start: each writes only to its own index and the vector never
    // grows, so the captured reference stays valid.
    std::vector<Outcome> outcomes(kTasks);
    boost::asio::io_context io;
    for (int i = 0; i < kTasks; ++i) {
        const char* query = i % 3 == 0 ? "Create a table" : i % 3 == 1 ? "Create an image" : "Make both";
        // The coroutine bodies first run inside io.run(), after this loop has ended, so i and
        // query are captured by value. The lambda is passed uncalled, which makes co_spawn keep
        // its captures alive as long as the coroutine.
        boost::asio::co_spawn(
            io,
            [&, i, query]() -> boost::asio::awaitable<void> {
                // The detached token discards an exception that leaves the coroutine. Caught here,
                // it is recorded against the task that raised it.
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
    // One thread runs all the coroutines, switching between them at co_await, so outcomes needs no
    // lock. The call returns once the last stream has ended.
    io.run();
    return outcomes;
}

// Every task completed with the files its request asked for.
void expect_all_completed(const std::vector<Outcome>& outcomes) {
    int completed = 0;
    for (int i = 0; i < kTasks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].error, "");
        EXPECT_EQ(outcomes[i].state, "completed");
        std::set<std::string> want;
        // For i = 0 only the table is wanted, for 1 only the image, for 2 both. Over 200 tasks
        // that makes 67, 67 and 66.
        if (i % 3 != 1) want.insert("coordinator_table.csv");
        if (i % 3 != 0) want.insert("coordinator_image.png");
        // Comparing whole sets also rejects a file the request did not ask for.
        EXPECT_EQ(outcomes[i].files, want);
        completed += outcomes[i].state == "completed";
    }
    EXPECT_EQ(completed, kTasks);
}

// The coordinator's tree: an image agent and a table agent under a coordinator, on the
// model the script answers for them.
agent::A2AWebApplication coordinator_tree_application(unsigned short port) {
    const std::string llm = "openai/gpt-4o-mini";
    auto image_agent = agent::LangGraphAgent::make(
        "ImageAgent", "You are an expert image generator. Always use the image_generator tool to create images.",
        {.model = llm,
         .tools = std::vector<velk::chat::ToolPtr>{std::make_shared<tools::image_artifact_tool::ImageArtifactTool>()}});
    auto table_agent = agent::LangGraphAgent::make(
        "TableAgent", "You are an expert data table generator. Always use the table_generator tool to create tables.",
        {.model = llm,
         .tools = std::vector<velk::chat::ToolPtr>{std::make_shared<tools::table_generator_tool::TableGeneratorTool>()}});
    auto coordinator = agent::LangGraphAgent::make(
        "CoordinatorAgent",
        "You are a helpful coordinator that manages specialized agents for artifact generation: delegate images to "
        "ImageAgent and tables to TableAgent.",
        {.model = llm, .agents = std::vector<std::shared_ptr<agent::AgentInterface>>{image_agent, table_agent}});
    a2a::AgentCard card;
    card.name = "CoordinatorAgent";
    card.description = "A coordinator of an image agent and a table agent.";
    // The card carries the address before the server exists, so the port must be chosen first and
    // then given to the server unchanged.
    card.url = "http://127.0.0.1:" + std::to_string(port);
    card.version = "1.0.0";
    card.default_input_modes = {"text"};
    card.default_output_modes = {"text"};
    card.capabilities.streaming = true;
    return coordinator->to_a2a(std::move(card));
}

}  // namespace

TEST(CoordinatorLoad, TwoHundredConcurrentStreamsToTheCoordinatorProgramComplete) {
    ScriptedModel model;
    ServerProcess server(HELLO_WORLD_A2A_MULTI_AGENT_COORDINATOR_SERVER, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    auto card = fetch_card(server.url);
    ASSERT_EQ(card.url, server.url);

    expect_all_completed(stream_concurrently(card));
    EXPECT_EQ(server.stop(), 0) << server.log_text();
}

TEST(CoordinatorLoad, TwoHundredConcurrentStreamsCompleteAndLeaveNoTaskState) {
    ScriptedModel model;
    // The agents of this test run in this process, so the settings a child process would be handed
    // go into our own environment, before the agents are built.
    for (const auto& [k, v] : model.env()) ::setenv(k.c_str(), v.c_str(), 1);

    const unsigned short port = probe_free_port();
    auto app = coordinator_tree_application(port);
    // The handler gives out its executor through a more general type; the maps are reachable only
    // after this cast, which yields null for an executor of another kind.
    auto executor = std::dynamic_pointer_cast<velk_agents::a2a::server::BaseA2AExecutor>(app.request_handler->agent_executor());
    ASSERT_TRUE(executor);
    auto handler = app.request_handler;
    // Read on the server's own loop, where the executor's maps live.
    app.routes.push_back({"GET", "/_test/state",
                          [executor, handler](velk::http::ServerRequest&,
                                              velk::http::ServerResponse& res) -> boost::asio::awaitable<void> {
                              // Only the counts leave the handler, so the test thread never
                              // touches the maps themselves.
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

    expect_all_completed(stream_concurrently(card));

    // Every task's bookkeeping is gone once its stream has ended.
    json::value state;
    // The client can see its last chunk before the server has finished tidying up, so the counts
    // are polled every 20 ms for up to 10 seconds.
    auto until = Clock::now() + std::chrono::seconds(10);
    do {
        state = get_json(server->base_url() + "/_test/state").second;
        bool idle = true;
        for (const auto& [k, v] : state.as_object()) idle = idle && v.to_number<std::int64_t>() == 0;
        if (idle) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    // Comparing the whole object names the counter that is left over, and also proves that all
    // five were reported: the loop above would take an empty object for idle.
    EXPECT_EQ(state, json::parse(R"({"active_tasks": 0, "processed_artifacts": 0, "streaming_artifacts": 0,
                                     "streaming_artifact_ids": 0, "running": 0})"));
    server->stop();
    for (const auto& [k, v] : model.env()) ::unsetenv(k.c_str());
}
