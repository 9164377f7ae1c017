// Our server over stdio: line-delimited JSON in, answers out, bad lines answered with
// the JSON-RPC error while the server keeps serving.

#include "support.hpp"

#include <boost/json.hpp>

#include <fcntl.h>

using namespace mcp_test;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Feeds `input` to serve_stdio through a pipe and answers every line it wrote. With
// `piece`, the input goes in writes of that many bytes with a pause after each, so that
// the server reads lines in parts.
std::vector<json::value> serve_lines(const FastMCP& server, const std::string& input, std::size_t piece = 0) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < input.size()) {
            std::size_t size = input.size() - off;
            if (piece) size = std::min(size, piece);
            ssize_t n = ::write(in[1], input.data() + off, size);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
            if (piece) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ::close(in[1]);
    });
    std::string output;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    });
    run([&]() -> asio::awaitable<void> { co_await server.serve_stdio(in[0], out[1]); });
    ::close(in[0]);
    ::close(out[1]);
    writer.join();
    reader.join();
    ::close(out[0]);
    std::vector<json::value> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(json::parse(output.substr(start, nl - start)));
    EXPECT_EQ(start, output.size()) << "output does not end with a line break";
    return lines;
}

}  // namespace

TEST(StdioServer, AnswersEachLineAndSurvivesBadOnes) {
    FastMCP server("stdio-test");
    add_tools(server);
    server.settings().max_message_bytes = 64 * 1024;
    std::string input;
    input += R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n";
    input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    input += "this is not json\n";
    input += "\n   \r\n";  // blank lines are skipped
    input += R"({"jsonrpc":"2.0","id":"x","method":"no/such"})" "\r\n";
    input += std::string(100 * 1024, 'z') + "\n";  // over the cap
    input += R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])" "\n";
    input += R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"still here"}}})";
    input += "\n";

    auto lines = serve_lines(server, input);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].at("result").at("protocolVersion"), "2024-11-05");
    EXPECT_EQ(lines[1].at("error").at("code"), -32700);
    EXPECT_TRUE(lines[1].at("id").is_null());
    EXPECT_EQ(lines[2].at("error").at("code"), -32601);
    EXPECT_EQ(lines[2].at("id"), "x");
    EXPECT_EQ(lines[3].at("error").at("code"), -32600);
    EXPECT_EQ(lines[4].at("error").at("code"), -32600);
    EXPECT_EQ(lines[5].at("id"), 3);
    EXPECT_EQ(lines[5].at("result").at("content").at(0).at("text"), "still here");
}

TEST(StdioServer, EndsWhenItsInputEndsMidLine) {
    FastMCP server("stdio-test");
    add_tools(server);
    auto lines = serve_lines(server, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" R"({"jsonrpc":"2.0","id":2,"me)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("id"), 1);
}

TEST(StdioServer, KeepsAnsweringWhileAToolRuns) {
    FastMCP server("stdio-test");
    add_tools(server);
    std::string input;
    input += R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":300}}})" "\n";
    input += R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
    input += R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"quick"}}})" "\n";
    auto lines = serve_lines(server, input);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].at("id"), 2);
    EXPECT_EQ(lines[1].at("id"), 3);
    EXPECT_EQ(lines[2].at("id"), 1);
    EXPECT_EQ(lines[2].at("result").at("content").at(0).at("text"), "done");
}

// Lines are taken from the read buffer in place: whether a read ends inside a line, holds
// many lines, or ends between the "\r" and "\n" of one, every request gets its own answer.
TEST(StdioServer, AnswersLinesSplitAcrossReadsAndManyInOneRead) {
    FastMCP server("stdio-test");
    add_tools(server);
    // Echo calls (one of them large when `big`), a ping after every fifth, some lines
    // ending in CRLF; answers in order, since every tool here answers at once.
    auto check = [&](bool big, std::size_t piece) {
        SCOPED_TRACE("piece " + std::to_string(piece) + (big ? ", with a large line" : ""));
        std::vector<std::string> texts;
        std::string input;
        for (int i = 0; i < 40; ++i) {
            std::string text = "call " + std::to_string(i) + " \\u20ac\\n\\\"";
            if (big && i == 17) text = std::string(300 * 1024, 'b') + text;
            texts.push_back(text);
            input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                     R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" + text + "\"}}}";
            input += i % 3 == 0 ? "\r\n" : "\n";
            if (i % 5 == 0) input += R"({"jsonrpc":"2.0","id":"p)" + std::to_string(i) + R"(","method":"ping"})" "\n";
        }
        auto lines = serve_lines(server, input, piece);
        ASSERT_EQ(lines.size(), 48u);
        std::size_t at = 0;
        for (int i = 0; i < 40; ++i) {
            const auto& answer = lines[at++];
            EXPECT_EQ(answer.at("id"), i);
            EXPECT_EQ(answer.at("result").at("content").at(0).at("text"), json::parse("\"" + texts[i] + "\""));
            if (i % 5 == 0) {
                EXPECT_EQ(lines[at].at("id"), json::value("p" + std::to_string(i)));
                EXPECT_EQ(lines[at++].at("result"), json::object{});
            }
        }
    };
    check(true, 0);
    check(true, 4096);
    check(false, 1);
    check(false, 7);
}
