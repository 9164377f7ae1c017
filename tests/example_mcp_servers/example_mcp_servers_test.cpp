// The three example weather-forecast MCP servers, run as programs and called through
// LangchainMCPClient with the example configurations.

#include "support.hpp"

#include "example_programs/program_runner.hpp"
#include "mcp_configs.hpp"
#include "tools/weather_forecast_tool.hpp"

#include <velk_agents/mcp/client.hpp>
#include <velk_tools/mcp/client/langchain/client.hpp>

#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <filesystem>

namespace asio = boost::asio;
namespace json = boost::json;
namespace chat = velk::chat;
namespace configs = velk_agents::examples::mcp_configs::configs;
namespace forecast = velk_agents::examples::tools::weather_forecast_tool;
using velk_agents::mcp::client::LangchainMCPClient;
using velk_tools::mcp::client::langchain::MCPToolError;
using namespace tools_test;

namespace {

// Exercises the forecast table and the configuration functions directly, then the server programs
// through a real client. The stdio server is started by the client from its configuration, while
// the HTTP and SSE servers are started by HttpExampleServer, whose announced port is passed to the
// configuration function. Coroutines are driven to their end by run_sync, so the tests read as
// plain sequential code. The client made here is gone when the tools are returned, so a later call
// has to work without it.
std::vector<chat::ToolPtr> get_tools(const json::object& config) {
    return velk::run_sync([&]() -> asio::awaitable<std::vector<chat::ToolPtr>> {
        LangchainMCPClient client(config);
        auto tools = co_await client.get_tools();
        co_return tools;
    });
}

// Expects a text result: std::get throws if the output holds another alternative. An error of the
// tool leaves through run_sync as an exception, which the stdio test relies on.
std::string call(const chat::ToolPtr& tool, json::value input) {
    return velk::run_sync([&]() -> asio::awaitable<std::string> {
        chat::ToolOutput out = co_await tool->arun(input);
        co_return std::get<std::string>(out);
    });
}

// One raw HTTP request; answers the status code.
int post_status(unsigned short port, const std::string& path, const std::string& origin) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A complete initialize request, so that the three calls in the origin test differ only in
    // their Origin header.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Accept: application/json, text/event-stream\r\nConnection: close\r\n";
    // An empty origin means that no Origin header is sent at all, not one with an empty value.
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(req));
    // Twelve bytes cover "HTTP/1.1 200": nine up to and including the space, then the three digits
    // of the status. asio::read waits until all twelve are there; the rest of the response is left
    // unread.
    std::string head(12, '\0');
    asio::read(socket, asio::buffer(head));
    return std::stoi(head.substr(9, 3));
}

}  // namespace

// Runs an HTTP example server on a free port and reads the URL it announces.
class HttpExampleServer {
public:
    // Returns once the server has written its first line, closed its output or stayed silent for
    // 15 seconds. Without a usable line the port stays 0, which callers must check. Option value 0
    // lets the system choose a free port.
    explicit HttpExampleServer(const char* program) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output becomes the pipe's write end, where the announcement is read
        // from.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> argv{program, "--port", "0"};
        // posix_spawn wants a null-terminated array of mutable strings. These pointers lead into
        // `argv`, which must stay unchanged until the spawn.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, program, &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn failed");
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // The parent's write end is closed by now, so a server that exits early gives end of file
        // instead of a wait for the full timeout.
        std::string line;
        char c;
        // The timeout applies to each byte, not to the whole line.
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 15000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        announcement = line;
        auto at = line.rfind(" at ");
        if (at != std::string::npos) url = line.substr(at + 4);
        auto colon = url.rfind(':');
        if (colon != std::string::npos) port = static_cast<unsigned short>(std::stoi(url.substr(colon + 1)));
    }
    // Waits for the process to end after the signal, so no child is left behind when the next
    // server starts.
    ~HttpExampleServer() {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    pid_t pid() const { return pid_; }

    std::string announcement;
    std::string url;
    unsigned short port = 0;

private:
    // Never -1 in the destructor, since a constructor that throws runs none; kill with -1 would
    // signal every process it may reach.
    pid_t pid_ = -1;
};

TEST(WeatherForecast, AnswersFromItsTableAndRefusesOtherDays) {
    EXPECT_EQ(forecast::get_weather_forecast("monday"), "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C");
    EXPECT_EQ(forecast::get_weather_forecast("sunday"),
              "Weather forecast for Sunday: Partly cloudy with temperatures between 24°C and 27°C");
    // Lookup is exact: a capital letter, a leading space and an empty name are refused like an
    // unknown day.
    for (const char* bad : {"Monday", " monday", "", "someday"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(forecast::get_weather_forecast(bad), velk::KeyError);
    }
    // Repeats the refused call to check the message, which is the key in quotes; the loop above
    // already proves that it throws.
    try {
        forecast::get_weather_forecast("Monday");
    } catch (const velk::KeyError& e) {
        EXPECT_EQ(std::string(e.what()), "'Monday'");
    }
}

TEST(ExampleMcpConfigs, NameOneServerPerTransport) {
    ::unsetenv("MCP_EXAMPLE_PORT");
    EXPECT_EQ(configs::mcp_config_http(),
              json::parse(R"({"weather_tools": {"url": "http://127.0.0.1:8000/mcp/", "transport": "streamable-http"}})"));
    EXPECT_EQ(configs::mcp_config_sse(),
              json::parse(R"({"weather_tools": {"url": "http://127.0.0.1:8000/sse", "transport": "sse"}})"));
    EXPECT_EQ(configs::mcp_config_http(9123).at("weather_tools").at("url"), "http://127.0.0.1:9123/mcp/");
    ::setenv("MCP_EXAMPLE_PORT", "9124", 1);
    // The new value shows at once, so the variable is read on each call. It is removed again to
    // keep the default port for later tests.
    EXPECT_EQ(configs::mcp_config_sse().at("weather_tools").at("url"), "http://127.0.0.1:9124/sse");
    ::unsetenv("MCP_EXAMPLE_PORT");

    json::object stdio = configs::mcp_config_stdio().at("weather_tools").as_object();
    EXPECT_EQ(stdio.at("transport"), "stdio");
    std::filesystem::path command(std::string(stdio.at("command").as_string()));
    EXPECT_TRUE(command.is_absolute());
    // Compares the files themselves, so a different spelling of the same path passes.
    EXPECT_TRUE(std::filesystem::equivalent(command, MCP_SERVER_STDIO));
    EXPECT_EQ(stdio.at("args"), json::array{});
}

TEST(ExampleMcpServers, StdioServerIsStartedByItsConfigurationAndServesTheForecast) {
    // Taken before the client starts anything, so the last check can tell the server's processes
    // from children that existed earlier.
    const auto before = child_pids();
    // From another working directory: the configuration does not depend on it.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path("/tmp");
    auto tools = get_tools(configs::mcp_config_stdio());
    std::filesystem::current_path(cwd);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->name, "get_weather_forecast");
    EXPECT_EQ(tools[0]->description, forecast::GET_WEATHER_FORECAST_DOC);
    json::object params = tools[0]->to_openai_tool().at("function").at("parameters").as_object();
    EXPECT_EQ(params.at("properties").at("day").at("enum").as_array().size(), 7u);
    EXPECT_EQ(params.at("required"), json::array{"day"});
    EXPECT_EQ(call(tools[0], json::object{{"day", "friday"}}),
              "Weather forecast for Friday: Windy with temperatures between 19°C and 24°C");
    try {
        // The day names are lower case, so this one is refused by the server and reaches the
        // caller as a tool error that still quotes the value.
        call(tools[0], json::object{{"day", "Friday"}});
        ADD_FAILURE() << "no error";
    } catch (const MCPToolError& e) {
        EXPECT_NE(std::string(e.what()).find("'Friday'"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(children_left(before).empty());
}

TEST(ExampleMcpServers, HttpAndSseServersServeOnLoopbackAtTheirPaths) {
    struct Case {
        const char* program;
        const char* tool;
        const char* path;
        bool sse;
    };
    // The two servers name the same tool differently, with underscores over HTTP and with spaces
    // over SSE.
    for (const Case c : {Case{MCP_SERVER_HTTP, "get_weather_forecast", "/mcp/", false},
                         Case{MCP_SERVER_SSE, "get weather forecast", "/sse", true}}) {
        SCOPED_TRACE(c.program);
        HttpExampleServer server(c.program);
        ASSERT_NE(server.port, 0) << server.announcement;
        EXPECT_EQ(server.url, "http://127.0.0.1:" + std::to_string(server.port) + c.path);
        json::object config = c.sse ? configs::mcp_config_sse(server.port) : configs::mcp_config_http(server.port);
        auto tools = get_tools(config);
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools[0]->name, c.tool);
        EXPECT_EQ(call(tools[0], json::object{{"day", "wednesday"}}),
                  "Weather forecast for Wednesday: Cloudy with temperatures between 22°C and 25°C");
    }
}

TEST(ExampleMcpServers, RefuseARequestFromANonLoopbackOrigin) {
    HttpExampleServer server(MCP_SERVER_HTTP);
    ASSERT_NE(server.port, 0) << server.announcement;
    EXPECT_EQ(post_status(server.port, "/mcp/", "http://evil.example"), 403);
    // An origin on localhost is accepted although the request's Host is 127.0.0.1.
    EXPECT_EQ(post_status(server.port, "/mcp/", "http://localhost:" + std::to_string(server.port)), 200);
    EXPECT_EQ(post_status(server.port, "/mcp/", ""), 200);
}

TEST(ExampleMcpServers, ABadOptionIsRefused) {
    // 70000 is above 65535, the highest port number. The timeout ends the run should the program
    // start serving instead of exiting.
    auto run = example_programs_test::run_program("mcp_server_http",
                                                  {.args = {"--port", "70000"}, .timeout = std::chrono::seconds(30)});
    ASSERT_FALSE(run.timed_out);
    EXPECT_NE(run.exit_code, 0);
    // A usage error, told on standard error; nothing was served.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("--port"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("serving"), std::string::npos) << run.out;
}
