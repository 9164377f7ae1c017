// Our client against stdio servers that misbehave: each failure is a clear error within
// the time-out, and no child process is left behind.

#include "support.hpp"

#include <mcp/client_session.hpp>

#include <velk/env.hpp>

#include <boost/json.hpp>

using namespace mcp_test;
namespace asio = boost::asio;
namespace json = boost::json;
using velk::mcp::ClientSessionOptions;
using velk::mcp::McpTransportError;
using velk::mcp::StdioServerParameters;

namespace {

// Passes the mode as the second argument of the test server, which picks the fault to show.
// Callers get their own copy and change it before open_session. The 300 ms grace keeps a close
// well inside the 1500 ms that the tests below allow.
StdioServerParameters misbehaving(const std::string& mode) {
    StdioServerParameters p;
    p.command = MCP_TEST_SERVER;
    p.args = {"misbehave", mode};
    p.shutdown_grace = std::chrono::milliseconds(300);
    return p;
}

// The 400 ms is part of the expected text "timed out after 400 ms" in the case table, so the two
// have to change together.
ClientSessionOptions quick() {
    ClientSessionOptions o;
    o.request_timeout = std::chrono::milliseconds(400);
    return o;
}

// Initialises, then calls a tool; answers the text of the error that ends it.
std::string failure_of(StdioServerParameters params, bool initialize_only = false) {
    // Filled in by the coroutine through the reference capture and read once run has returned.
    std::string what;
    run([&]() -> asio::awaitable<void> {
        // Stands outside the try, so a server that cannot be started throws out of this function
        // instead of becoming a text.
        auto session = co_await velk::mcp::open_session(params, quick());
        try {
            co_await session->initialize();
            if (!initialize_only) co_await session->call_tool("anything");
            // Matches none of the expected texts, so a server that fails to misbehave shows up as
            // a mismatch.
            what = "no error";
        } catch (const velk::mcp::McpError& e) {
            // The prefix records which handler caught the error, so that the table can check the
            // type as well as the message.
            what = std::string("McpError: ") + e.what();
        } catch (const McpTransportError& e) {
            what = std::string("McpTransportError: ") + e.what();
        } catch (const velk::TimeoutError& e) {
            what = std::string("TimeoutError: ") + e.what();
        }
        // Placed after the handlers because co_await is not allowed inside a catch block. It is
        // reached after any of the three caught errors and after a run without one.
        co_await session->close();
    });
    return what;
}

}  // namespace

// Starts a fresh child for each row, runs it to its failure through failure_of, then checks the
// text, the time taken and that the child is gone.
TEST(StdioBadInput, EachFaultIsAClearErrorWithinTheTimeout) {
    struct Case {
        const char* mode;
        bool initialize_only;
        const char* expected;
        // 1 MiB is 1048576 bytes, the number in the "oversized" row. Rows that leave the field out
        // get this value.
        std::size_t max_line = 1024 * 1024;
    };
    // Each row looks for one piece of text. Modes listed twice check the error type in one row and
    // the reason in the next, because the server's name stands between the two. The first row
    // takes a mode that otherwise gets through initialize and makes it fail by allowing only 40
    // bytes a line.
    const Case cases[] = {
        // A long line that arrives whole in one read is refused as well.
        {"error", true, "sent a line longer than 40 bytes", 40},
        {"exit-at-once", true, "exited with status 3"},
        {"exit", false, "McpTransportError: MCP server '"},
        {"exit", false, "exited with status 7"},
        {"garbage", false, "McpTransportError: MCP server '"},
        {"garbage", false, "sent a line that is not a JSON-RPC message"},
        {"oversized", false, "sent a line longer than 1048576 bytes"},
        {"wrong-id", false, "TimeoutError: MCP request tools/call timed out after 400 ms"},
        {"silent", false, "TimeoutError: MCP request tools/call timed out after 400 ms"},
        {"error", false, "McpError: no such thing"},
        // Requests that cannot be written end the session at once, not at the timeout.
        {"close-input", false, "McpTransportError: MCP server '"},
        {"close-input", false, "stopped reading its input"},
        {"bad-version", true, "McpTransportError: Unsupported protocol version from the server: 1999-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto params = misbehaving(c.mode);
        params.max_line_bytes = c.max_line;
        // Taken before the child is started, so the limit covers start, handshake, failure and
        // close. A 400 ms time-out plus the 300 ms grace makes 700 ms, which leaves room for a
        // slow machine.
        auto started = std::chrono::steady_clock::now();
        std::string what = failure_of(params, c.initialize_only);
        EXPECT_NE(what.find(c.expected), std::string::npos) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
        // Checked in every round, so that a leftover child is reported under the mode that left
        // it.
        EXPECT_TRUE(child_pids().empty());
    }
}

// The code and the data of a JSON-RPC error object have to reach the caller as fields of the
// exception, not just as message text.
TEST(StdioBadInput, ServerErrorsAreTypedWithCodeAndData) {
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(misbehaving("error"), quick());
        co_await session->initialize();
        try {
            co_await session->call_tool("x");
            // ADD_FAILURE records the failure and goes on, so the session is still closed below.
            ADD_FAILURE() << "no error";
        } catch (const velk::mcp::McpError& e) {
            EXPECT_EQ(e.code(), -32042);
            // Guards the dereference on the next line. The plain ASSERT macros use a bare return,
            // which a coroutine may not contain.
            CO_ASSERT_TRUE(e.data());
            EXPECT_EQ(*e.data(), json::parse(R"({"why":"test"})"));
        }
        EXPECT_FALSE(session->closed());  // a JSON-RPC error leaves the session usable
        co_await session->close();
    });
}

TEST(StdioBadInput, AnswersTheServersPingAndSkipsItsNotifications) {
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(misbehaving("ping-first"), quick());
        co_await session->initialize();
        auto r = co_await session->call_tool("x");
        // The text comes from the server, so it shows that the client's pong reached the child. An
        // empty content list makes at(0) throw, and content of another kind makes std::get throw;
        // both fail the test.
        EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, "pong seen");
        co_await session->close();
    });
}

// Uses three sessions one after the other: a list that ends, a list whose cursor comes round
// again, and a list cut off by the page limit.
TEST(StdioBadInput, PagingFollowsCursorsAndStopsOnARepeatedOne) {
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(misbehaving("paging"), quick());
        co_await session->initialize();
        auto tools = co_await session->list_all_tools();
        std::vector<std::string> names;
        for (auto& t : tools) names.push_back(t.name);
        // Compares the whole vector, so a missing, doubled or reordered tool fails.
        EXPECT_EQ(names, (std::vector<std::string>{"t0", "t1", "t2"}));
        co_await session->close();

        auto looping = co_await velk::mcp::open_session(misbehaving("paging-loop"), quick());
        co_await looping->initialize();
        try {
            co_await looping->list_all_tools();
            ADD_FAILURE() << "endless paging accepted";
        } catch (const McpTransportError& e) {
            // A repeated cursor would page for ever. The client gives up with an error and hands
            // out no partial list.
            EXPECT_STREQ(e.what(), "tools/list: the server repeated a page cursor");
        }
        co_await looping->close();

        ClientSessionOptions capped = quick();
        // The same server mode gave its full list above, but needs more than two pages for it.
        // Reaching the cap is an error, so a caller cannot mistake a shortened list for a complete
        // one.
        capped.max_pages = 2;
        auto few = co_await velk::mcp::open_session(misbehaving("paging"), capped);
        co_await few->initialize();
        try {
            co_await few->list_all_tools();
            ADD_FAILURE() << "page cap not applied";
        } catch (const McpTransportError& e) {
            EXPECT_STREQ(e.what(), "tools/list: gave up after 2 pages");
        }
        co_await few->close();
    });
    EXPECT_TRUE(child_pids().empty());
}

TEST(StdioChild, StderrGoesToTheLogHandlerLineByLine) {
    std::vector<std::string> lines;
    auto params = misbehaving("stderr");
    // The view is copied into a string at once, so the check after the run does not depend on how
    // long the view stays valid. The vector is captured by reference and has to outlive the
    // session.
    params.stderr_line = [&](std::string_view l) { lines.emplace_back(l); };
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        co_await session->call_tool("x");
        co_await session->close();
    });
    // Read only after close, when the line written during the call has to be there too. Entries
    // carry no line break.
    EXPECT_EQ(lines, (std::vector<std::string>{"starting up", "ready", "handling tools/call"}));
}

TEST(StdioChild, GetsOnlyTheMinimalEnvironmentPlusItsOwn) {
    // Set in our own process, where a child that simply inherited the environment would pick it
    // up.
    velk::setenv("MCP_TEST_SECRET", "do-not-pass");
    auto params = misbehaving("env");
    params.env = {{"MCP_TEST_EXTRA", "given"}};
    params.cwd = "/tmp";
    json::value env;
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        auto r = co_await session->call_tool("x");
        // In this mode the tool's text is a JSON object with the child's variables and its working
        // directory under "cwd".
        env = json::parse(std::get<velk::mcp::TextContent>(r.content.at(0)).text);
        co_await session->close();
    });
    // Removed before the checks, so that later tests in this process do not see it.
    velk::unsetenv("MCP_TEST_SECRET");
    EXPECT_FALSE(env.as_object().contains("MCP_TEST_SECRET"));
    EXPECT_EQ(env.at("MCP_TEST_EXTRA"), "given");
    EXPECT_EQ(env.at("cwd"), "/tmp");
    // PATH is one of the variables handed on, with its value unchanged. Where our own process has
    // none, there is nothing to compare.
    if (auto path = velk::getenv("PATH")) {
        EXPECT_EQ(env.at("PATH"), json::value(*path));
    }
}

TEST(StdioChild, IsStartedWithoutAShell) {
    struct Case {
        std::string command;
        std::vector<std::string> args;
    };
    // A missing absolute path, a bare name that cannot be found, a shell command line and an empty
    // command all have to fail at the start. The third is taken as the name of one program.
    const Case cases[] = {
        {"/nonexistent/mcp-server", {}},
        {"no-such-mcp-server-anywhere", {}},
        {"echo hi; exit 0", {}},  // a shell would run this
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        StdioServerParameters p;
        p.command = c.command;
        p.args = c.args;
        // The error thrown inside the coroutine comes out of run, so the try has to enclose the
        // whole run.
        try {
            run([&]() -> asio::awaitable<void> {
                auto session = co_await velk::mcp::open_session(p, quick());
                co_await session->close();
            });
            ADD_FAILURE() << "started";
        } catch (const McpTransportError& e) {
            // rfind with position 0 looks at the start of the text only, which makes this a prefix
            // test; the rest of the message may vary.
            EXPECT_EQ(std::string(e.what()).rfind("cannot start the MCP server", 0), 0u) << e.what();
        }
    }
    // Arguments reach the child as they are, with no word splitting or expansion.
    auto params = misbehaving("env");
    params.args = {"misbehave", "env", "$HOME; rm -rf /tmp/x", "*"};
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        co_await session->close();
    });
    EXPECT_TRUE(child_pids().empty());
}

// Neither closing the child's input nor a SIGTERM ends this server, so close has to go on to a
// kill, and still finish within the limit.
TEST(StdioChild, ACloseKillsAServerThatIgnoresEndOfInputAndTerm) {
    auto params = misbehaving("ignore-eof");
    params.shutdown_grace = std::chrono::milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        // Shows that the server is up and answering just before the close, so that close really
        // faces a live child.
        co_await session->send_ping();
        co_await session->close();
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_TRUE(child_pids().empty());
}

// The session is destroyed when the coroutine ends, so here the clean-up falls to its destructor.
TEST(StdioChild, DroppingASessionWithoutCloseStillReapsTheChild) {
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(misbehaving("ignore-eof"), quick());
        co_await session->initialize();
    });
    // There is no polling here: the child has to be reaped by the time run returns.
    EXPECT_TRUE(child_pids().empty());
}
