// The ADK-side MCP client: result conversion, tools with their declared parameters against
// our MCP server and the official TypeScript SDK's server over stdio and streamable HTTP,
// resources, and the agent running an MCP tool through the ADK flow.
#include "agent_support.hpp"
#include "support.hpp"
#include "../velk_tools/support.hpp"

#include "velk_agents/mcp/client/google_adk.hpp"

#include <velk/errors.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

namespace {

using namespace adk_agent_test;
using velk_agents::mcp::client::google_adk::GoogleADKMCPClient;
namespace kit = velk::mcp;

kit::TextContent text(std::string t) { return kit::TextContent{std::move(t), std::nullopt}; }

TEST(GoogleADKMCPClientResults, ConversionTable) {
    kit::ImageContent image{"UE5HREFUQQ==", "image/png", std::nullopt};
    kit::EmbeddedResource blob{kit::BlobResourceContents{"file:///b.bin", std::nullopt, "AQI="}, std::nullopt};
    kit::EmbeddedResource doc{kit::TextResourceContents{"file:///a.txt", std::string("text/plain"), "hello"}, std::nullopt};
    kit::AudioContent audio{"V0FW", "audio/wav", std::nullopt};
    struct Case {
        const char* name;
        std::vector<kit::ContentBlock> content;
        const char* expected;
    };
    // The table fixes the rules of the conversion: no text gives a default sentence, one text
    // gives a string and several give an array. Images and embedded resources go under artifacts,
    // a key that is absent when there are none. Audio leaves no trace. A blob resource keeps its
    // uri but has a null text.
    const Case cases[] = {
        {"empty", {}, R"({"status": "success", "result": "Tool executed successfully"})"},
        {"one text", {text("abc")}, R"({"status": "success", "result": "abc"})"},
        {"two texts", {text("a"), text("b")}, R"({"status": "success", "result": ["a", "b"]})"},
        {"image", {image},
         R"({"status": "success", "result": "Tool executed successfully",
             "artifacts": [{"type": "image", "data": "UE5HREFUQQ==", "mime_type": "image/png"}]})"},
        {"resources", {text("t"), doc, blob},
         R"({"status": "success", "result": "t", "artifacts": [
             {"type": "resource", "uri": "file:///a.txt", "text": "hello"},
             {"type": "resource", "uri": "file:///b.bin", "text": null}]})"},
        {"other kinds only", {audio}, R"({"status": "success", "result": "Tool executed successfully"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::CallToolResult r;
        r.content = c.content;
        EXPECT_EQ(json::value(GoogleADKMCPClient::_convert_call_tool_result(r)), json::parse(c.expected));
    }
    // For an error the texts are joined with a space, so "bad" and "input" give "bad input". An
    // image adds nothing, which leaves the bare prefix with its trailing space.
    const std::pair<std::vector<kit::ContentBlock>, const char*> errors[] = {
        {{text("bad"), text("input")}, "MCP tool execution failed: bad input"},
        {{image}, "MCP tool execution failed: "},
    };
    for (const auto& [content, message] : errors) {
        kit::CallToolResult r;
        r.content = content;
        r.isError = true;
        try {
            GoogleADKMCPClient::_convert_call_tool_result(r);
            ADD_FAILURE() << "expected an error";
        } catch (const velk::RuntimeError& e) {
            // Only RuntimeError is caught, so an exception of another type leaves the test body
            // and fails the test. The whole message is compared, not just a part of it.
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// The servers to test against: our server and the SDK's, over stdio and streamable HTTP.
struct Peer {
    std::string name;
    std::vector<std::string> stdio_command;  // empty: streamable HTTP
    // Used when stdio_command is empty. The test starts this server itself and connects to it by
    // URL, while a stdio server is started from the client's configuration.
    std::vector<std::string> http_command;
};

// The same expectations run against two independent servers and both transports, so a mistake
// shared by our own client and server would still show against the SDK.
std::vector<Peer> peers() {
    return {
        {"ours stdio", {MCP_TEST_SERVER, "stdio"}, {}},
        {"ours streamable-http", {}, {MCP_TEST_SERVER, "streamable-http"}},
        {"sdk stdio", {"node", tools_test::kInterop + "mcp_sdk_server.mjs", "stdio"}, {}},
        {"sdk streamable-http", {}, {"node", tools_test::kInterop + "mcp_sdk_server.mjs", "streamable-http"}},
    };
}

// One server's configuration mapping; an HTTP server is started and kept in `process`.
json::object server_config(const Peer& p, std::unique_ptr<tools_test::ServerProcess>& process) {
    if (!p.stdio_command.empty()) {
        json::array args;
        // Element 0 is the program and goes under "command", so the arguments start at 1:
        // {MCP_TEST_SERVER, "stdio"} gives args ["stdio"].
        for (std::size_t i = 1; i < p.stdio_command.size(); ++i) args.push_back(json::value(p.stdio_command[i]));
        return json::object{{"command", p.stdio_command[0]}, {"args", args}, {"transport", "stdio"}};
    }
    // The handle goes into the caller's pointer because the server must outlive this function: the
    // returned mapping holds only its URL.
    process = std::make_unique<tools_test::ServerProcess>(p.http_command);
    int port = process->port();
    // Port 0 marks a server that did not come up; going on would only produce a connection error
    // that is harder to read.
    if (port == 0) throw std::runtime_error("server did not start");
    return json::object{{"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, {"transport", "streamable-http"}};
}

// Returns the first tool of that name, or null when there is none, so callers check the result
// before they use it.
adk::ToolPtr find_tool(const std::vector<adk::ToolPtr>& tools, const std::string& name) {
    for (const auto& t : tools)
        if (t->name == name) return t;
    return nullptr;
}

TEST(GoogleADKMCPClientServers, ToolsDeclareTheirArgumentsAndRunInTheirOwnSession) {
    for (const auto& peer : peers()) {
        SCOPED_TRACE(peer.name);
        // Declared before the client, so it is destroyed after it and the HTTP server is there for
        // as long as the client is.
        std::unique_ptr<tools_test::ServerProcess> process;
        auto config = json::object{{"calc", server_config(peer, process)}};
        GoogleADKMCPClient client(config);
        // Loading ends with this run_sync, and each call below runs in another one. The tools
        // therefore cannot lean on a connection that belongs to the loading call.
        auto tools = velk::run_sync([&] { return client.get_tools(); });
        auto add = find_tool(tools, "add");
        auto echo = find_tool(tools, "echo");
        ASSERT_TRUE(add && echo);
        EXPECT_EQ(add->class_name(), "FunctionTool");
        auto decl = add->declaration();
        // Both levels are tested because the declaration and its parameters can each be absent,
        // and the next lines read through them.
        ASSERT_TRUE(decl && decl->parameters);
        EXPECT_EQ(decl->description, "Adds two integers.");
        const auto& props = decl->parameters->at("properties").as_object();
        EXPECT_TRUE(props.contains("a") && props.contains("b"));

        // The tools are called directly, with no agent or model, so the context that the flow
        // would supply is built by hand. It refers to ctx and actions, which stay in scope for all
        // three calls.
        adk::InvocationContext ctx;
        adk::EventActions actions;
        adk::ToolContext tc{ctx, "c1", actions};
        auto sum = velk::run_sync([&] { return add->run_async(json::object{{"a", 2}, {"b", 3}}, tc); });
        // The sum comes back as the string "5", not the number 5, because the server answers with
        // a text block and the client passes that text on.
        EXPECT_EQ(sum, json::parse(R"({"status": "success", "result": "5"})"));
        auto echoed = velk::run_sync([&] { return echo->run_async(json::object{{"text", "hi there"}}, tc); });
        EXPECT_EQ(echoed, json::parse(R"({"status": "success", "result": "hi there"})"));
        auto fail = find_tool(tools, "fail");
        ASSERT_TRUE(fail);
        // A tool that fails on the server is raised as an exception; it does not come back as a
        // result with another status.
        EXPECT_THROW(velk::run_sync([&] { return fail->run_async(json::object{}, tc); }), velk::RuntimeError);
        // Checks that the calls, the failed one included, leave no server process behind. The HTTP
        // server belongs to this test and is still running, so its pid is passed in; a stdio peer
        // has no such process and passes -1.
        EXPECT_TRUE(tools_test::children_left({process ? process->pid() : -1}, 5000).empty());
    }
}

TEST(GoogleADKMCPClientServers, ResourcesBecomeReadableParts) {
    // No transport is named here: a configuration with just a command and its arguments is enough
    // for a stdio server.
    GoogleADKMCPClient client(json::object{
        {"sdk", json::object{{"command", "node"}, {"args", json::array{tools_test::kInterop + "mcp_sdk_server.mjs", "stdio"}}}}});
    auto resources = velk::run_sync([&] { return client.get_resources(); });
    // These point into resources, so that vector must stay unchanged while they are used.
    const velk_agents::mcp::client::google_adk::AdkMcpResource* notes = nullptr;
    const velk_agents::mcp::client::google_adk::AdkMcpResource* logo = nullptr;
    for (const auto& r : resources) {
        if (r.mapping.at("name") == "notes") notes = &r;
        if (r.mapping.at("name") == "logo") logo = &r;
    }
    ASSERT_TRUE(notes && logo);
    EXPECT_EQ(notes->mapping.at("uri"), "memo://notes");
    EXPECT_EQ(notes->mapping.at("mime_type"), "text/plain");
    EXPECT_EQ(notes->mapping.at("metadata"), json::parse(R"({"uri": "memo://notes", "annotations": null})"));
    // Comparing the keys as a list also checks their order, which comparing two JSON objects would
    // not do.
    std::vector<std::string> keys;
    for (const auto& [k, v] : notes->mapping) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"uri", "name", "description", "mime_type", "metadata"}));
    // The listing carries no content; this call fetches it. A text resource fills text, while a
    // binary one fills inline_data.
    auto text_part = velk::run_sync([&] { return notes->read_content(); });
    EXPECT_EQ(text_part.text, std::optional<std::string>("first note"));
    auto bytes_part = velk::run_sync([&] { return logo->read_content(); });
    ASSERT_TRUE(bytes_part.inline_data);
    // MCP sends binary content as base64, so the plain bytes here show that the client has decoded
    // it.
    EXPECT_EQ(bytes_part.inline_data->data, "LOGO");
    EXPECT_EQ(bytes_part.inline_data->mime_type, std::optional<std::string>("image/png"));
}

// A read that fails reports its own error at once; only a read that hangs is cut at the
// time-out.
TEST(GoogleADKMCPClientServers, AFailedResourceReadReportsItsErrorAtOnce) {
    namespace vt = velk_tools::mcp::client;
    // A port that refuses: bound once, then closed.
    int closed_port = 0;
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
        // after which a connection to that port is refused.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    // A server that accepts and never answers.
    boost::asio::io_context silent_io;
    boost::asio::ip::tcp::acceptor silent(silent_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The accepted connection has to stay open for the whole test. If it closed, the client would
    // get an error at once and the hanging case would no longer hang.
    boost::asio::ip::tcp::socket held(silent_io);
    silent.async_accept(held, [](boost::system::error_code) {});
    // The reads below block the test's own thread, so the silent server needs another one to
    // accept on.
    std::thread silent_thread([&] { silent_io.run(); });

    struct Case {
        const char* name;
        json::object settings;
        std::string uri;
        // Chooses which outcome is expected: a time-out after about 10 seconds, or another error
        // in under 5.
        bool hangs;
    };
    const Case cases[] = {
        {"refused connection",
         {{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp"}, {"transport", "streamable-http"}},
         "memo://notes", false},
        {"server that cannot start", {{"command", "/nonexistent/mcp-server"}}, "memo://notes", false},
        {"server answering an error",
         {{"command", "node"}, {"args", json::array{tools_test::kInterop + "mcp_sdk_server.mjs", "stdio"}}},
         "memo://missing", false},
        {"server that never answers",
         {{"url", "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/mcp"},
          {"transport", "streamable-http"}},
         "memo://notes", true},
    };
    // This configuration plays no part in the reads, because each case hands its own to
    // _process_resource.
    GoogleADKMCPClient client(json::object{{"unused", json::object{{"command", "unused"}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = std::make_shared<const vt::MCPConfiguration>(vt::MCPConfiguration::from_mapping("srv", c.settings));
        vt::MCPResource resource;
        resource.uri = c.uri;
        resource.name = "notes";
        // This stands outside the try block, so mapping a resource must succeed even for a server
        // that cannot be reached; the failure belongs to read_content.
        auto mapped = velk::run_sync([&] { return client._process_resource(resource, config); });
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        bool timed_out = false;
        try {
            velk::run_sync([&] { return mapped.read_content(); });
        } catch (const velk::TimeoutError& e) {
            timed_out = true;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(timed_out, c.hangs) << error;
        if (c.hangs) {
            EXPECT_EQ(error, "Reading resource " + c.uri + " timed out after 10 seconds");
            // One second of slack below the 10 second limit, while still proving that the read
            // really waited.
            EXPECT_GE(took, std::chrono::seconds(9));
        } else {
            // Well under the 10 second limit, so the error cannot have been held back until the
            // time-out.
            EXPECT_LT(took, std::chrono::seconds(5)) << error;
        }
    }
    // Stopping first makes run return even if the accept is still pending, so join cannot block.
    // The checks in the loop are EXPECT for a reason: an ASSERT would return early and destroy a
    // joinable thread, which ends the program.
    silent_io.stop();
    silent_thread.join();
}

using GoogleADKAgentMcp = GeminiServerTest;

// A configuration the MCP client refuses fails the run with the client's own error, which
// is neither wrapped nor logged.
TEST_F(GoogleADKAgentMcp, AClientThatCannotBeMadeFailsTheRunUnchanged) {
    agent_core_test::LogCapture logs("velk_agents.agent.google_adk_agent");
    auto a = GoogleADKAgent::create("calc_agent", "x", "gem-none");
    // The transport name is what gets this entry refused, and no request is expected to reach the
    // URL.
    a->add_mcp_server(json::object{{"odd", json::object{{"url", "http://127.0.0.1:9/mcp"}, {"transport", "carrier-pigeon"}}}});
    auto r = a->run("hi");
    const std::string error(r.at("error").as_string());
    // rfind with position 0 looks only at the start of the string, so a result of 0 means that the
    // error begins with this text and has no prefix of its own.
    EXPECT_EQ(error.rfind("Unsupported transport 'carrier-pigeon' for MCP server 'odd'", 0), 0u) << error;
    EXPECT_EQ(logs.all_text().find("Failed to load tools from MCP servers"), std::string::npos) << logs.all_text();
    // The run ends before the model is asked, so this test needs no script.
    EXPECT_TRUE(requests().empty());
}

TEST_F(GoogleADKAgentMcp, TheModelCallsAnMcpToolWithArguments) {
    // The first run uses two turns, the tool call and the answer after it; "Again." is left for
    // the second run.
    script(R"({"models": {"gem-mcp": [
        {"tool_calls": [{"name": "add", "args": {"a": 20, "b": 22}}]}, {"text": "The sum is 42."},
        {"text": "Again."}]}})");
    agent_core_test::LogCapture logs("velk_agents.agent.google_adk_agent");
    // A tool of the agent's own beside the MCP ones lets the log line below show the two kinds
    // counted apart.
    auto own = adk::Function::make_sync("local", "Local tool.", std::nullopt, [](const json::object&) { return json::value(1); });
    auto a = GoogleADKAgent::create("calc_agent", "Use the tools.", "gem-mcp",
                                    velk_agents::agent::GoogleADKAgentOptions{.tools = std::vector<velk_agents::agent::AdkToolArg>{own}});
    a->add_mcp_server(json::object{{"calc", json::object{{"command", MCP_TEST_SERVER}, {"args", json::array{"stdio"}}}}});
    auto r = a->run("What is 20 + 22?");
    EXPECT_EQ(r.at("output"), "The sum is 42.");
    EXPECT_EQ(r.at("tool_calls"), json::parse(R"([{"name": "add", "args": {"a": 20, "b": 22}}])"));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    bool declared = false;
    // The declaration must carry its parameters, because that is how the model learns which
    // arguments the tool takes.
    for (const auto& d : reqs[0].body.at("tools").at(0).at("functionDeclarations").as_array())
        if (d.at("name") == "add") declared = d.as_object().contains("parameters");
    EXPECT_TRUE(declared);
    // Index 2 again follows the question and the function call. The MCP result reaches the model
    // in its converted form, with the sum as text.
    EXPECT_EQ(reqs[1].body.at("contents").at(2).at("parts").at(0).at("functionResponse").at("response"),
              json::parse(R"({"status": "success", "result": "42"})"));
    // Taken after the first run, because the MCP tools join the agent's list while it runs.
    auto count = a->tools.size();
    a->run("again");
    EXPECT_EQ(a->tools.size(), count);  // the same names are not added twice
    auto text = logs.all_text();
    // In the first run one tool is the agent's own and the rest come from MCP. By the second they
    // are all in the list and none is new: with a count of 4, the lines would read 1 + 3 and then
    // 4 + 0.
    EXPECT_NE(text.find("(1 function tools + " + std::to_string(count - 1) + " MCP tools)"), std::string::npos);
    EXPECT_NE(text.find("(" + std::to_string(count) + " function tools + 0 MCP tools)"), std::string::npos);
}

TEST_F(GoogleADKAgentMcp, AFailedLoadFailsTheRun) {
    auto a = GoogleADKAgent::create("calc_agent", "x", "gem-none");
    a->add_mcp_server(json::object{{"broken", json::object{{"command", "/nonexistent/mcp-server"}}}});
    auto r = a->run("hi");
    // Here the configuration is accepted but the server cannot be started, so the error does get
    // the loading prefix, unlike a configuration that the client refuses.
    EXPECT_EQ(std::string(r.at("error").as_string()).rfind("Failed to load tools from MCP servers: ", 0), 0u);
    // A failed load leaves the agent's tool list as it was, here empty, and the model is not
    // asked.
    EXPECT_TRUE(a->tools.empty());
    EXPECT_TRUE(requests().empty());
}

}  // namespace
