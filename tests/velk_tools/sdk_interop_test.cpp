// LangchainMCPClient against servers written with the official TypeScript SDK, over
// stdio, HTTP+SSE and streamable HTTP.

#include "support.hpp"

#include <velk_agents/mcp/client.hpp>
#include <velk_tools/mcp/client.hpp>

#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace asio = boost::asio;
namespace json = boost::json;
namespace chat = velk::chat;
using velk_agents::mcp::client::LangchainMCPClient;
using velk_tools::mcp::client::langchain::MCPToolError;
using namespace tools_test;

namespace {

// Selects the transport for one run of the test below. It decides who starts the server: for stdio
// the config only names a command and the client has to launch it, while for the two HTTP kinds
// the test starts the process itself and gives the client a URL. After that, all kinds go through
// the same tool and resource checks.
enum class Kind { stdio, sse, streamable_http };

}  // namespace

class LangchainClientWithSdkServer : public ::testing::TestWithParam<Kind> {};

TEST_P(LangchainClientWithSdkServer, GetsToolsWithTheServersSchemasAndCallsThem) {
    // Taken before anything is started, so children that already exist are not counted as
    // leftovers at the end.
    const auto before = child_pids();
    std::unique_ptr<ServerProcess> node;
    json::object server;
    if (GetParam() == Kind::stdio) {
        server = json::object{{"command", "node"}, {"args", json::array{json::string(kInterop + "mcp_sdk_server.mjs"), "stdio"}},
                              {"transport", "stdio"}};
    } else {
        const char* mode = GetParam() == Kind::sse ? "sse" : "streamable-http";
        node = std::make_unique<ServerProcess>(std::vector<std::string>{"node", kInterop + "mcp_sdk_server.mjs", mode});
        int port = node->port();
        // A port of 0 means no usable server. The assertion returns from the test here, before a
        // URL is built from it.
        ASSERT_NE(port, 0) << "the SDK server did not start";
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        if (GetParam() == Kind::sse) server = json::object{{"url", base + "/sse"}, {"transport", "sse"}};
        else server = json::object{{"url", base + "/mcp"}, {"transport", "streamable-http"}};
    }
    server["timeout"] = 15;
    json::object cfg{{"sdk", server}};
    std::set<pid_t> keep = before;
    // The HTTP server belongs to the test and is still running when the children are checked, so
    // its pid is exempt. With stdio, node is null and nothing is added, so a server left by the
    // client shows up.
    if (node) keep.insert(node->pid());

    velk::run_sync([&]() -> asio::awaitable<void> {
        // The client is local to the coroutine, so it is destroyed when the coroutine ends, before
        // the check for leftover children.
        LangchainMCPClient client(cfg);
        std::vector<chat::ToolPtr> tools = co_await client.get_tools();
        std::vector<std::string> names;
        for (const auto& t : tools) names.push_back(t->name);
        EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "fail", "media", "half"}));
        // The calls below index tools by position, so a wrong count has to stop here. ASSERT
        // macros use a plain return, which a coroutine does not allow, hence EXPECT followed by
        // co_return.
        if (tools.size() != 5u) co_return;

        // The argument schema comes from the server's inputSchema (made by zod there).
        json::object params = tools[1]->to_openai_tool().at("function").at("parameters").as_object();
        EXPECT_EQ(params.at("type"), "object");
        EXPECT_EQ(params.at("properties").at("a").at("type"), "integer");
        EXPECT_EQ(params.at("required"), json::parse(R"(["a","b"])"));
        EXPECT_EQ(tools[1]->args_schema->required_names(), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(tools[1]->description, "Adds two integers.");

        // Accented letters and embedded quotes show that encoding and JSON escaping survive the
        // round trip.
        json::value echo_in = json::object{{"text", "héllo \"wörld\""}};
        chat::ToolOutput echo = co_await tools[0]->arun(echo_in);
        EXPECT_EQ(std::get<std::string>(echo), "héllo \"wörld\"");
        json::value sum_in = json::object{{"a", 40}, {"b", 2}};
        chat::ToolOutput sum = co_await tools[1]->arun(sum_in);
        // The result is text even for integer arguments: 40 and 2 give the string "42".
        EXPECT_EQ(std::get<std::string>(sum), "42");
        json::value none = json::object{};
        chat::ToolOutput media = co_await tools[3]->arun(none);
        EXPECT_EQ(std::get<std::string>(media), "caption");

        std::string failure;
        try {
            co_await tools[2]->arun(none);
        } catch (const MCPToolError& e) {
            failure = e.what();
        }
        // If nothing was thrown, failure is still empty, find gives npos and this fails too.
        EXPECT_NE(failure.find("the sdk tool broke"), std::string::npos) << failure;

        // The server's own argument check answers an error result.
        std::string invalid;
        try {
            // Both required keys are present, so the string given for the integer a is the only
            // mistake.
            json::value bad_in = json::object{{"a", "x"}, {"b", 1}};
            co_await tools[1]->arun(bad_in);
        } catch (const MCPToolError& e) {
            invalid = e.what();
        }
        EXPECT_FALSE(invalid.empty());

        std::vector<json::object> resources = co_await client.get_resources();
        EXPECT_EQ(resources.size(), 2u);
        if (!resources.empty()) {
            EXPECT_EQ(resources[0].at("uri"), "memo://notes");
            EXPECT_EQ(resources[0].at("description"), "Some notes.");
            EXPECT_EQ(resources[0].at("mime_type"), "text/plain");
        }
    });
    EXPECT_TRUE(children_left(keep).empty()) << "a stdio child was left behind";
}

INSTANTIATE_TEST_SUITE_P(Transports, LangchainClientWithSdkServer,
                         ::testing::Values(Kind::stdio, Kind::sse, Kind::streamable_http),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the hyphenated "streamable-http" cannot be used here.
                             return std::string(info.param == Kind::stdio ? "stdio"
                                                : info.param == Kind::sse ? "sse"
                                                                          : "streamable_http");
                         });
