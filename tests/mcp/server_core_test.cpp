/*
 * Drives a FastMCP server in memory, without a transport: a JSON-RPC frame goes in as text, and
 * the reply is parsed and compared. A shared factory gives each test a fresh server with one tool
 * that answers and one that throws, and a helper runs the coroutine to its end. Between them the
 * tests cover version negotiation, the served methods, and the line between protocol errors and
 * failed tool results. The last test compares the text from handle_frame with the one obtained by
 * decoding, handling and encoding separately.
 */
#include <mcp/server.hpp>

#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
namespace asio = boost::asio;
using namespace velk::mcp;

namespace {

// Tests rely on the order of registration: greet is first in the tool list, boom second.
FastMCP make_server() {
    FastMCP server("core-test");
    Tool greet;
    greet.name = "greet";
    greet.description = "Greets.";
    greet.inputSchema = json::parse(R"({"type":"object","properties":{"who":{"type":"string"}}})").as_object();
    server.add_tool(greet, TextToolFunction([](const json::object& a) {
        // at() throws when "who" is missing, which a later test uses as a second way for a tool to
        // fail.
        return "hello " + std::string(a.at("who").as_string());
    }));
    Tool boom;
    boom.name = "boom";
    server.add_tool(boom, TextToolFunction([](const json::object&) -> std::string {
        // The message text matters, since it is expected inside the tool's error result.
        throw velk::ValueError("day must be a weekday");
    }));
    return server;
}

// Null stands for no reply at all. It cannot be confused with a real reply, which is a JSON
// object. The references captured below stay valid because run_sync returns only once the
// coroutine has its result.
json::value answer(const FastMCP& server, const std::string& frame) {
    auto reply = velk::run_sync([&] { return server.handle_frame(frame); });
    if (!reply) return nullptr;
    return json::parse(*reply);
}

}  // namespace

TEST(FastMcpCore, InitializeNegotiatesTheRevision) {
    FastMCP server = make_server();
    struct Case {
        const char* asked;
        const char* answered;
    };
    // A revision the server knows is echoed; one it does not know gets the latest it supports
    // instead of an error, leaving the client to decide whether to go on.
    const Case cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
                          {"2099-01-01", LATEST_PROTOCOL_VERSION}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // The revision is spliced between the quotes of the protocolVersion value, so the three
        // pieces form one frame.
        json::value r = answer(server, std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                                           c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
        EXPECT_EQ(r.at("id"), 1);
        EXPECT_EQ(r.at("result").at("protocolVersion"), c.answered);
        EXPECT_EQ(r.at("result").at("serverInfo").at("name"), "core-test");
        EXPECT_TRUE(r.at("result").at("capabilities").as_object().contains("tools"));
    }
}

TEST(FastMcpCore, AnswersTheMethodsItServes) {
    FastMCP server = make_server();
    json::value tools = answer(server, R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})");
    // Stops here on a wrong count, before elements are accessed by index.
    ASSERT_EQ(tools.at("result").at("tools").as_array().size(), 2u);
    // The whole object is compared, so an unset optional field written as null would fail the
    // test.
    EXPECT_EQ(tools.at("result").at("tools").at(0),
              json::parse(R"({"name":"greet","description":"Greets.","inputSchema":{"type":"object","properties":{"who":{"type":"string"}}}})"));
    EXPECT_EQ(tools.at("id"), "t");

    EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":2,"method":"ping"})").at("result"), json::object{});
    // With nothing registered, the three listings below answer with an empty array rather than a
    // method-not-found error.
    EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})").at("result"),
              json::parse(R"({"resources":[]})"));
    EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list"})").at("result"),
              json::parse(R"({"resourceTemplates":[]})"));
    EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":5,"method":"prompts/list"})").at("result"),
              json::parse(R"({"prompts":[]})"));

    json::value call = answer(server, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"greet","arguments":{"who":"Ada"}}})");
    EXPECT_EQ(call.at("result"), json::parse(R"({"content":[{"type":"text","text":"hello Ada"}],"isError":false})"));
}

// A tool that throws and a tool that does not exist both give a normal result with isError set,
// not a JSON-RPC error. The model behind the client can then read the text. Looking up "result"
// would throw if the reply held "error" instead.
TEST(FastMcpCore, ToolFailuresBecomeErrorResults) {
    FastMCP server = make_server();
    json::value r = answer(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"boom","arguments":{}}})");
    EXPECT_EQ(r.at("result"),
              json::parse(R"({"content":[{"type":"text","text":"Error executing tool boom: day must be a weekday"}],"isError":true})"));
    json::value unknown = answer(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})");
    EXPECT_EQ(unknown.at("result").at("isError"), true);
    EXPECT_EQ(unknown.at("result").at("content").at(0).at("text"), "Unknown tool: nope");
}

TEST(FastMcpCore, BadFramesGetTheJsonRpcError) {
    FastMCP server = make_server();
    struct Case {
        const char* frame;
        std::int64_t code;
        json::value id;
    };
    // The codes are those of JSON-RPC: -32700 for text that does not parse, -32600 for JSON that
    // is not a valid message, -32601 for an unknown method and -32602 for bad params. A tools/call
    // without a name falls under the last, unlike one naming an unknown tool. The id is null where
    // the frame offers none to echo, as with the batch array.
    const Case cases[] = {
        {"{oops", -32700, nullptr},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":8,"method":"no/such"})", -32601, 8},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{}}})", -32602, 9},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"greet","arguments":[1]}})", -32602, 10},
        {R"({"jsonrpc":"1.0","id":11,"method":"ping"})", -32600, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        json::value r = answer(server, c.frame);
        EXPECT_EQ(r.at("error").at("code"), c.code);
        EXPECT_EQ(r.at("id"), c.id);
        EXPECT_EQ(r.at("jsonrpc"), "2.0");
    }
    // The server still serves after them.
    EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":12,"method":"ping"})").at("result"), json::object{});
}

// Without an id there is nothing to address a reply to, so even an unknown notification is met
// with silence instead of -32601. The response with id 1 matches no request of this server and is
// dropped too.
TEST(FastMcpCore, NotificationsAndResponsesGetNoAnswer) {
    FastMCP server = make_server();
    EXPECT_TRUE(answer(server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").is_null());
    EXPECT_TRUE(answer(server, R"({"jsonrpc":"2.0","method":"unknown/notification"})").is_null());
    EXPECT_TRUE(answer(server, R"({"jsonrpc":"2.0","id":1,"result":{}})").is_null());
}

// The second registration takes over the first one's place in the list: the count stays 2 and
// greet is still at index 0. The missing description shows that the definition is replaced as a
// whole, not merged, and the "v2" reply shows the same for the function.
TEST(FastMcpCore, AddingAToolTwiceReplacesIt) {
    FastMCP server = make_server();
    Tool greet;
    greet.name = "greet";
    server.add_tool(greet, TextToolFunction([](const json::object&) { return std::string("v2"); }));
    auto tools = server.list_tools();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "greet");
    EXPECT_FALSE(tools[0].description);
    json::value r = answer(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"greet"}})");
    EXPECT_EQ(r.at("result").at("content").at(0).at("text"), "v2");
    // A default Tool has an empty name, which add_tool refuses.
    EXPECT_THROW(server.add_tool(Tool{}, TextToolFunction([](const json::object&) { return std::string(); })),
                 velk::ValueError);
}

// Calls of plain-function tools are answered without a coroutine, written straight to
// text: the bytes are those of the coroutine path's answer, encoded from its message.
TEST(FastMcpCore, PlainFunctionToolsAnswerTheBytesOfTheGeneralPath) {
    FastMCP server = make_server();
    const char* frames[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"greet","arguments":{"who":"w\u00f6rld \"q\" \\ \n"}}})",
        R"({"jsonrpc":"2.0","id":"call-7","method":"tools/call","params":{"name":"greet","arguments":{"who":""}}})",
        R"({"jsonrpc":"2.0","id":-3,"method":"tools/call","params":{"name":"boom","arguments":{}}})",
        // A missing argument makes the function throw; no arguments at all is an empty object.
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"greet"}})",
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"greet","arguments":null}})",
    };
    for (const char* frame : frames) {
        SCOPED_TRACE(frame);
        auto quick = velk::run_sync([&] { return server.handle_frame(frame); });
        // Goes through the message types step by step, so its text comes from encode() and serves
        // as the reference.
        auto general = velk::run_sync([&] { return server.handle(jsonrpc::decode(frame)); });
        // Both optionals are checked first, because dereferencing an empty one is undefined.
        ASSERT_TRUE(quick.has_value());
        ASSERT_TRUE(general.has_value());
        EXPECT_EQ(*quick, jsonrpc::encode(*general));
    }
    // Equal bytes would also pass if both paths were wrong in the same way, so the content of the
    // boom reply is checked on its own.
    auto error = answer(server, frames[2]);
    EXPECT_EQ(error.at("result").at("isError"), true);
    EXPECT_EQ(error.at("result").at("content").at(0).at("text"), "Error executing tool boom: day must be a weekday");
}
