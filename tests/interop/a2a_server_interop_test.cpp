// Our A2A server against real peers: the official JavaScript SDK's client, our own
// connector, and a server built with the JavaScript SDK under the same client.

#include "a2a_server_support.hpp"

#include "velk_agents/utils/a2a_connector.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace a2a_test;

namespace {

/// `node tests/interop/<script>` as a child; its first stdout line is its port.
class NodeServer {
public:
    // Forks the child and blocks until its first line is complete or its output ends. If the pipe
    // cannot be made or nothing is printed, port_ stays 0, and the caller has to check that.
    explicit NodeServer(const std::string& script) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            // Gives the child an empty stdin so that it cannot take input from the terminal the
            // tests run in.
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
            // Descriptor 1 already refers to the pipe, so the two originals are no longer needed
            // in the child.
            close(fds[0]);
            close(fds[1]);
            // The script path below is relative to the source root, so the directory has to change
            // before exec.
            if (chdir(VELK_SOURCE_DIR) != 0) _exit(127);
            std::string path = "tests/interop/" + script;
            execlp("node", "node", path.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec failed. _exit leaves the copied process without running the
            // parent's exit handlers or flushing its buffered output a second time.
            _exit(127);
        }
        // The parent must drop its copy of the write end. Otherwise read() would never see end of
        // file when the child dies before printing a line.
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        // A child that printed nothing gives port 0, since stoi would throw on an empty string.
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    ~NodeServer() {
        // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user
        // may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting reaps the child, so no zombie is left and the process is gone before the
            // next test starts.
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs one scenario of the JavaScript client against the URL and returns the last line it printed,
// parsed. The result is null when that line is not JSON, so tests check is_object() before they
// index into it.
json::value js_client(const std::string& url, const std::string& scenario) {
    return last_json_line(run_node("a2a_server_js_client.mjs", {url, scenario}));
}

}  // namespace

TEST(A2AServerInterop, JsClientReadsTheCardAtBothPaths) {
    OurServer ours;
    auto out = js_client(ours.url(), "card");
    ASSERT_TRUE(out.is_object()) << out;
    auto& card = out.at("card").as_object();
    EXPECT_EQ(card.at("name"), "Velk Test Agent");
    EXPECT_EQ(card.at("protocolVersion"), "0.2.5");
    EXPECT_EQ(card.at("url"), json::value(ours.url().substr(7).insert(0, "http://") + "/"));
    // test_card() does set tags, so this would fail if the field were serialized.
    EXPECT_FALSE(card.contains("tags"));  // not a protocol field
    // The second well-known path is fetched with our own HTTP client, as the plain response is all
    // that is needed.
    auto second = velk::run_sync([&]() -> boost::asio::awaitable<velk::http::Response> {
        velk::http::Request r;
        r.url = ours.url() + "/.well-known/agent-card.json";
        co_return co_await velk::http::fetch(r);
    });
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.json().at("name"), "Velk Test Agent");
}

TEST(A2AServerInterop, JsClientSendsGetsAndSeesErrors) {
    OurServer ours;
    auto out = js_client(ours.url(), "send");
    ASSERT_TRUE(out.is_object() && !out.as_object().contains("error")) << out;
    auto& task = out.at("send").at("result").as_object();
    EXPECT_EQ(task.at("kind"), "task");
    EXPECT_EQ(task.at("status").at("state"), "completed");
    auto& artifacts = task.at("artifacts").as_array();
    // The default script yields one artifact with the tool call and streams its chunks into a
    // second one.
    ASSERT_EQ(artifacts.size(), 2u);
    EXPECT_EQ(artifacts[0].at("name"), "report.pdf");
    EXPECT_EQ(artifacts[0].at("parts").at(0).at("kind"), "file");
    EXPECT_EQ(artifacts[1].at("name"), "streaming_response");
    // Three parts: "Hel", "lo" and the final "Hello".
    EXPECT_EQ(artifacts[1].at("parts").as_array().size(), 3u);  // the chunks and the final piece
    auto& got = out.at("get").at("result").as_object();
    EXPECT_EQ(got.at("id"), task.at("id"));
    EXPECT_EQ(got.at("history").as_array().size(), 1u);
    // -32001 is the protocol's code for an unknown task.
    EXPECT_EQ(out.at("missing").at("error").at("code"), -32001);
    // The answer reaches the client before the server has necessarily cleaned up, so the test
    // polls until the executor's maps and the running count are empty.
    EXPECT_TRUE(ours.wait_until_idle());
}

TEST(A2AServerInterop, JsClientStreamsWellFormedEvents) {
    OurServer ours;
    auto out = js_client(ours.url(), "stream");
    ASSERT_TRUE(out.is_object() && out.as_object().contains("events")) << out;
    auto& events = out.at("events").as_array();
    // A lower bound, so additional updates do not break the test; only the first and the last
    // event are pinned down.
    ASSERT_GE(events.size(), 7u);
    EXPECT_EQ(events.front().at("status").at("state"), "submitted");
    auto& last = events.back().as_object();
    EXPECT_EQ(last.at("kind"), "status-update");
    EXPECT_EQ(last.at("status").at("state"), "completed");
    EXPECT_EQ(last.at("final"), true);
    for (auto& e : events) {
        // Checked separately, because two null ids would pass the comparison that follows.
        EXPECT_TRUE(e.at("taskId").is_string());
        EXPECT_EQ(e.at("taskId"), last.at("taskId"));
        EXPECT_EQ(e.at("contextId"), last.at("contextId"));
    }
    EXPECT_TRUE(ours.wait_until_idle());
}

TEST(A2AServerInterop, JsClientCancelsARunningTask) {
    OurServer ours;
    auto out = js_client(ours.url(), "cancel");
    ASSERT_TRUE(out.is_object() && !out.as_object().contains("error")) << out;
    auto& cancelled = out.at("cancelled").at("result").as_object();
    // The protocol spells this state with a single "l".
    EXPECT_EQ(cancelled.at("status").at("state"), "canceled");
    // The stream ends with the cancellation; nothing after it.
    auto& rest = out.at("rest").as_array();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().at("state"), "canceled");
    // -32002 is the protocol's code for a task that cannot be cancelled, -32602 is JSON-RPC's
    // invalid parameters.
    EXPECT_EQ(out.at("again").at("error").at("code"), -32002);
    EXPECT_EQ(out.at("later").at("error").at("code"), -32602);
    auto& resub = out.at("resub").as_array();
    // One event with the final state is expected, not a replay of the earlier ones.
    ASSERT_EQ(resub.size(), 1u);
    EXPECT_EQ(resub[0].at("status").at("state"), "canceled");
    EXPECT_TRUE(ours.wait_until_idle());
}

TEST(A2AServerInterop, JsClientGetsPushNotSupported) {
    OurServer ours;
    auto out = js_client(ours.url(), "push");
    // Matches the card, which declares push_notifications as false; -32003 is the protocol's code
    // for that.
    EXPECT_EQ(out.at("push").at("error").at("code"), -32003) << out;
}

TEST(A2AServerInterop, OurConnectorEndToEndThroughTheExecutor) {
    OurServer ours;
    // The card is built here with the server's URL instead of being fetched, so the test depends
    // only on the connector and the server.
    auto card = test_card(ours.url() + "/");
    auto chunks = velk::run_sync([&]() -> boost::asio::awaitable<std::vector<velk_agents::utils::A2AClientChunk>> {
        auto stream = velk_agents::utils::A2AConnector::astream_to_agent(card, json::value("What is up?"));
        co_return co_await stream.collect();
    });
    std::string all;
    for (auto& c : chunks) all += json::serialize(json::value_from(c)) + "\n";
    // Attaches the serialized chunks to every failure reported in the rest of this test.
    SCOPED_TRACE(all);
    ASSERT_FALSE(chunks.empty());
    std::vector<std::string> states;
    bool report = false, hello = false;
    // The artifact and the text are searched for in all chunks, since which chunk carries them is
    // not part of this test.
    for (auto& c : chunks) {
        EXPECT_EQ(c.status, "success");
        if (c.task_state) states.push_back(*c.task_state);
        if (c.content && c.content->find("Hello") != std::string::npos) hello = true;
        if (c.artifacts)
            for (auto& a : *c.artifacts) report = report || a.name == "report.pdf";
    }
    EXPECT_TRUE(report);
    EXPECT_TRUE(hello);
    // The connector ends its stream with the artifact's last chunk.
    EXPECT_EQ(chunks.back().final, true);
    EXPECT_EQ(chunks.back().content, "Hello");
    for (auto& c : chunks) EXPECT_EQ(c.task_id, chunks.front().task_id);
    // The client leaving after that chunk does not stop the task on our side.
    EXPECT_TRUE(ours.wait_until_idle());
    // Read only after the wait above, when the run has ended and the stored state is settled. The
    // double dereference goes through the optional field and its nullable value.
    auto stored = ours.handler->task_store()->get(**chunks.front().task_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status.state, a2a::TaskState::completed);
}

TEST(A2AServerInterop, JsSdkServerAndOursGiveTheSameTrail) {
    OurServer ours;
    NodeServer peer("a2a_server_js_peer.mjs");
    // Port 0 means the node program did not start or printed no port.
    ASSERT_GT(peer.port(), 0);
    auto mine = js_client(ours.url(), "trail");
    auto theirs = js_client(peer.url(), "trail");
    ASSERT_TRUE(mine.is_object() && mine.as_object().contains("trail")) << mine;
    ASSERT_TRUE(theirs.is_object() && theirs.as_object().contains("trail")) << theirs;
    // Comparing the text also compares the order of object keys, and a failure prints both trails
    // in full.
    EXPECT_EQ(json::serialize(mine.at("trail")), json::serialize(theirs.at("trail")));
    // Guards against two trails that agree only because both are empty or cut short.
    EXPECT_GE(mine.at("trail").as_array().size(), 8u);
}
