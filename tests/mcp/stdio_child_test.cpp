// The stdio client and its child: what the child starts ends with it, and a child that
// floods us with requests while not reading its input does not stall the session.

#include "support.hpp"

#include <mcp/client_session.hpp>

#include <boost/json.hpp>

#include <csignal>
#include <fstream>

using namespace mcp_test;
namespace asio = boost::asio;
namespace json = boost::json;
using velk::mcp::ClientSessionOptions;
using velk::mcp::StdioServerParameters;

namespace {

// Lives in an unnamed namespace, so it does not clash with the helper of the same name in the
// tests for bad input. The tests add no options to it; they differ in the mode and in how the
// session ends.
StdioServerParameters misbehaving(const std::string& mode) {
    StdioServerParameters p;
    p.command = MCP_TEST_SERVER;
    p.args = {"misbehave", mode};
    p.shutdown_grace = std::chrono::milliseconds(300);
    return p;
}

// Alive and not a zombie waiting for a parent that never reaps.
bool running(pid_t pid) {
    // The second field of this line is the command name in brackets, which may itself hold spaces
    // and brackets, so the search is for the last ")". The state letter stands two places after
    // it: in "42 (a) b) Z 1" the last ")" is at index 8 and index 10 holds "Z", so the answer is
    // false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No file means that the process is gone and has been reaped.
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(StdioChild, ClosingEndsWhatTheServerStarted) {
    pid_t grandchild = -1;
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(misbehaving("grandchild"));
        co_await session->initialize();
        auto r = co_await session->call_tool("spawn");
        grandchild = std::stoi(std::get<velk::mcp::TextContent>(r.content.at(0)).text);
        // Without this check, a grandchild that had died early would let the test pass without
        // close having done anything.
        EXPECT_TRUE(running(grandchild));
        co_await session->close();
    });
    // Stops the test if no pid arrived. It also keeps -1 away from the kill below, where it would
    // signal every process we are allowed to signal.
    ASSERT_GT(grandchild, 0);
    // The grandchild is not our own child, so we cannot wait for it with waitpid; its end is
    // polled for up to three seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (running(grandchild) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked once more, because the loop may have ended through either condition. The answer is
    // kept so that a survivor can be killed before the failure is reported.
    bool survived = running(grandchild);
    if (survived) ::kill(grandchild, SIGKILL);
    EXPECT_FALSE(survived) << "the server's own child outlived the session";
    EXPECT_TRUE(child_pids().empty());
}

// Same check as above but with no close: the session's destructor, run at the end of the
// coroutine, has to end the grandchild as well as the server.
TEST(StdioChild, DestroyingAnUnclosedSessionEndsTheGroupToo) {
    pid_t grandchild = -1;
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(misbehaving("grandchild"));
        co_await session->initialize();
        auto r = co_await session->call_tool("spawn");
        grandchild = std::stoi(std::get<velk::mcp::TextContent>(r.content.at(0)).text);
    });
    ASSERT_GT(grandchild, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (running(grandchild) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool survived = running(grandchild);
    if (survived) ::kill(grandchild, SIGKILL);
    EXPECT_FALSE(survived);
    EXPECT_TRUE(child_pids().empty());
}

// Pipes hold a limited amount. A client that blocked while writing its answers would stop reading,
// and both sides would then wait for each other.
TEST(StdioChild, AServerFloodingRequestsWithoutReadingGetsEveryAnswer) {
    run([&]() -> asio::awaitable<void> {
        ClientSessionOptions opts;
        // Longer than the ten seconds checked below, so a slow run fails with its measured time
        // rather than with a request time-out.
        opts.request_timeout = std::chrono::seconds(20);
        auto session = co_await velk::mcp::open_session(misbehaving("flood"), opts);
        co_await session->initialize();
        auto started = std::chrono::steady_clock::now();
        auto r = co_await session->call_tool("flood");
        // The server does the counting, so this covers answers that really arrived, not just those
        // the client meant to send.
        EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, "answered 10000 of 10000");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_FALSE(session->closed());
        co_await session->close();
    });
    EXPECT_TRUE(child_pids().empty());
}
