#pragma once
// Helpers of the MCP tests: servers on loopback for each transport, and a check that no
// child process is left behind.

#include "fixtures/test_tools.hpp"

#include <mcp/client.hpp>
#include <mcp/server.hpp>

#include <http/server.hpp>

#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// ASSERT_* returns, which a coroutine cannot: these end the coroutine instead.
#define CO_ASSERT_TRUE(cond)                         \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "expected true: " #cond;    \
        co_return;                                   \
    }
#define CO_ASSERT_EQ(a, b)                           \
    if (!((a) == (b))) {                             \
        EXPECT_EQ(a, b);                             \
        co_return;                                   \
    }

namespace mcp_test {

enum class Kind { stdio, sse, streamable_http };

inline const char* kind_name(Kind k) {
    switch (k) {
    case Kind::stdio: return "stdio";
    case Kind::sse: return "sse";
    default: return "streamable_http";
    }
}

/// Processes whose parent is this process (zombies included).
inline std::vector<pid_t> child_pids() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

/// Our test server, in process for the HTTP transports, as a child for stdio.
struct Served {
    std::unique_ptr<FastMCP> mcp;
    std::unique_ptr<velk::http::Server> http;
    ServerParameters params;
};

inline Served serve(Kind kind) {
    Served s;
    if (kind == Kind::stdio) {
        StdioServerParameters p;
        p.command = MCP_TEST_SERVER;
        p.args = {"stdio"};
        s.params = p;
        return s;
    }
    s.mcp = std::make_unique<FastMCP>("velk-test-server");
    add_tools(*s.mcp);
    velk::http::ServerOptions opts;
    opts.port = 0;
    opts.shutdown_grace = std::chrono::milliseconds(200);
    s.http = std::make_unique<velk::http::Server>(opts);
    if (kind == Kind::sse) s.mcp->mount_sse(*s.http);
    else s.mcp->mount_streamable_http(*s.http);
    s.http->start();
    if (kind == Kind::sse) s.params = SseServerParameters{s.http->base_url() + "/sse"};
    else s.params = StreamableHttpParameters{s.http->base_url() + "/mcp/"};
    return s;
}

/// Runs a coroutine to its end on a fresh loop of the calling thread.
template <class F>
auto run(F&& f) {
    return velk::run_sync(std::forward<F>(f));
}

}  // namespace mcp_test
