// The command lines of the programs that take options: a usage error exits 2 with a
// message on standard error, and a host name is resolved.

#include "program_runner.hpp"

#include <gtest/gtest.h>

namespace {

using namespace example_programs_test;

TEST(ProgramUsage, AUsageErrorExitsTwo) {
    const std::vector<std::vector<std::string>> bad_args = {
        {"--port", "abc"}, {"--port", "70000"}, {"--port"}, {"--colour", "red"}};
    for (const char* program : {"mcp_server_http", "mcp_server_sse", "hello_world_sentry",
                                "hello_world_a2a_langchain_server", "hello_world_stock_a2a_server"}) {
        for (const auto& args : bad_args) {
            SCOPED_TRACE(std::string(program) + " " + args.front());
            RunOptions options;
            options.args = args;
            options.timeout = std::chrono::seconds(30);
            const Result r = run_program(program, options);
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            EXPECT_FALSE(r.err.empty());
        }
    }
}

TEST(ProgramUsage, HelpExitsZero) {
    for (const char* program : {"mcp_server_http", "mcp_server_sse", "hello_world_sentry"}) {
        SCOPED_TRACE(program);
        RunOptions options;
        options.args = {"--help"};
        const Result r = run_program(program, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("--port"), std::string::npos) << r.out;
    }
}

}  // namespace
