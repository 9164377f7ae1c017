// `make demo`: the demo program runs the coordinator server and its streaming client,
// offline on the scripted model server, and stops the server at the end. Both programs meet
// on the server's fixed port, 8999, which the test holds meanwhile.

#include "example_programs/port_lock.hpp"
#include "example_programs/program_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using example_programs_test::RunOptions;
using example_programs_test::run_program;

TEST(VelkDemo, TellsTheMultiAgentStoryOfflineAndStopsTheServer) {
    example_programs_test::PortLock port(8999);
    const auto started = std::chrono::steady_clock::now();
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = run_program("velk_demo", options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.timed_out) << result.out;
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_LT(took, std::chrono::seconds(60));
    const std::string& out = result.out;
    auto has = [&](const std::string& text) { return out.find(text) != std::string::npos; };
    // Offline on the scripted model server, which the server process reaches too.
    EXPECT_TRUE(has("Models: the scripted model server at http://127.0.0.1:")) << out;
    EXPECT_TRUE(has("[server] INFO Starting CoordinatorAgent on http://127.0.0.1:")) << out;
    EXPECT_TRUE(has("[server] INFO Uvicorn running on http://127.0.0.1:8999")) << out;
    // The client's own report (the coordinator streaming client's lines).
    EXPECT_TRUE(has("=== Multi-Agent Coordinator Streaming Client ===")) << out;
    EXPECT_TRUE(has("Found coordinator: CoordinatorAgent\n")) << out;
    EXPECT_TRUE(has("Streaming completed.\n")) << out;
    // The delegation to both sub-agents, their artifacts and the final answer.
    EXPECT_TRUE(has("delegate_to_ImageAgent")) << out;
    EXPECT_TRUE(has("delegate_to_TableAgent")) << out;
    EXPECT_TRUE(has("coordinator_image.png")) << out;
    EXPECT_TRUE(has("coordinator_table.csv")) << out;
    // What the sub-agents made is what the question asked for: 5 rows, a blue image that
    // says 'Hello World'.
    EXPECT_TRUE(has("generated a 5-row table with")) << out;
    EXPECT_TRUE(has("with the text 'Hello World'")) << out;
    EXPECT_TRUE(has("Summary of the work: ")) << out;
    // The server stopped on SIGTERM, cleanly.
    EXPECT_TRUE(has("[server] INFO Shutting down")) << out;
    EXPECT_TRUE(has("The coordinator server stopped with exit code 0.\n")) << out;
}

TEST(VelkDemo, FailsWhenTheServerCannotStart) {
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    // A server program that does not exist: the demo says so and fails.
    options.env["VELK_DEMO_SERVER_PROGRAM"] = "/nonexistent/hello_world_a2a_multi_agent_coordinator_server";
    auto result = run_program("velk_demo", options);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find("Demo failed: cannot start /nonexistent/"), std::string::npos) << result.out;
}

}  // namespace
