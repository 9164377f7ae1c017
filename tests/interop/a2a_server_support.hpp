/*
 * Serves a scripted agent over real HTTP inside the test process and runs node programs against
 * it. A query picks a list of steps, the agent plays them as a stream, and the executor, handler
 * and application turn that stream into protocol answers. An extra state route exposes the
 * server's bookkeeping counts, which tests poll to see that a finished or cancelled task left
 * nothing behind. Node clients run through the shell, and the last line they print is read as
 * their JSON result. The server is ready once OurServer is constructed and stops when it is
 * destroyed.
 */
#pragma once
// Our A2A server in-process for interop and load tests: a LangGraph-flavour scripted
// agent (its script chosen by the query) behind the executor, the request handler and
// the application, on 127.0.0.1 port 0.

#include "executor_support.hpp"

#include <http/client.hpp>
#include <http/server.hpp>

#include <array>
#include <cstdio>
#include <functional>
#include <future>

namespace a2a_test {

/// A graph-flavour agent whose script depends on the query.
class RoutedAgent : public ScriptedAgent {
public:
    using Router = std::function<std::vector<Step>(const std::string&)>;
    // Uses new because the constructor is protected and std::make_shared could not call it.
    static std::shared_ptr<RoutedAgent> create(Router router) {
        return std::shared_ptr<RoutedAgent>(new RoutedAgent(std::move(router)));
    }
    // Picks the script once, when the call is made, and ignores the options. The script is
    // captured by value because this method returns before the stream is consumed.
    velk::AsyncStream<agent::A2AStreamItem> arun_a2a_stream(std::string query, agent::A2AStreamOptions) override {
        auto script = router_(query);
        return velk::AsyncStream<agent::A2AStreamItem>(
            [script](velk::AsyncStream<agent::A2AStreamItem>::Writer out) -> boost::asio::awaitable<void> {
                for (auto& step : script) {
                    if (step.kind == Step::Kind::sleep) co_await sleep_for(step.delay);
                    else if (step.kind == Step::Kind::raise) std::rethrow_exception(step.error);
                    else {
                        // The captured script is const here, so the item is copied first and the
                        // copy is moved into the stream.
                        agent::A2AStreamItem item = step.value;
                        co_await out.yield(std::move(item));
                    }
                }
            });
    }

protected:
    // The class name and base names handed to the base class are what give this agent its
    // LangGraph flavour.
    explicit RoutedAgent(Router r)
        : ScriptedAgent("LangGraphReactAgent", {"BaseLangGraphAgent", "BaseAgent"}, {}, "thread_id"),
          router_(std::move(r)) {}

private:
    Router router_;
};

/// The default scripts: "slow" streams for a while; "chunks:<n>" streams n chunks; else a
/// tool call, a tool artifact, two chunks and the final answer.
inline std::vector<Step> default_script(const std::string& query) {
    if (query == "slow") {
        // Yields 102 items: the opening text, 100 dots and the answer. With 50 ms before each dot
        // it runs for about five seconds, which leaves time to act while the task is still
        // running.
        std::vector<Step> s{Step::item(chunk("working on it"))};
        for (int i = 0; i < 100; ++i) {
            s.push_back(Step::sleep(std::chrono::milliseconds(50)));
            s.push_back(Step::item(chunk(".")));
        }
        s.push_back(Step::item(final_response("slow answer")));
        return s;
    }
    if (query.starts_with("chunks:")) {
        // "chunks:3" leaves "3" after the 7-character prefix and yields "c0 ", "c1 ", "c2 " and
        // "done". A suffix that is not a number makes stoi throw.
        int n = std::stoi(query.substr(7));
        std::vector<Step> s;
        for (int i = 0; i < n; ++i) s.push_back(Step::item(chunk("c" + std::to_string(i) + " ")));
        s.push_back(Step::item(final_response("done")));
        return s;
    }
    if (query.starts_with("idle:")) {
        // "idle:200" drops 5 characters and pauses 200 ms between its only chunk and the final
        // answer.
        int ms = std::stoi(query.substr(5));
        return {Step::item(chunk("started")), Step::sleep(std::chrono::milliseconds(ms)),
                Step::item(final_response("woke up"))};
    }
    auto call = event(A2AStreamEventType::TOOL_CALL, "Calling search");
    call.artifacts = json::array{payload("SGVsbG8gd29ybGQh", "report.pdf", "application/pdf")};
    // The final text repeats what the two chunks add up to, "Hel" + "lo".
    return {Step::item(call), Step::item(chunk("Hel")), Step::item(chunk("lo")), Step::item(final_response("Hello"))};
}

// The URL may stay empty: OurServer does not know its port until the server has started.
inline a2a::AgentCard test_card(std::string url = {}) {
    a2a::AgentCard c;
    c.name = "Velk Test Agent";
    c.description = "Scripted agent served by our A2A server";
    c.url = std::move(url);
    c.version = "1.0.0";
    c.capabilities.streaming = true;
    c.capabilities.push_notifications = false;
    c.default_input_modes = {"text/plain"};
    c.default_output_modes = {"text/plain"};
    a2a::AgentSkill s;
    s.id = "answer";
    s.name = "Answer";
    s.description = "Answers questions";
    s.tags = {"test"};
    c.skills = {s};
    // Set only so that a test can prove the field never reaches the served card.
    c.tags = json::array{"not-on-the-wire"};
    return c;
}

/// Our server with a LangGraph executor over a routed scripted agent.
struct OurServer {
    std::shared_ptr<RoutedAgent> agent;
    std::shared_ptr<exec::LangGraphA2AExecutor> executor;
    std::shared_ptr<srv::DefaultRequestHandler> handler;
    std::unique_ptr<velk::http::Server> server;

    explicit OurServer(RoutedAgent::Router router = default_script, velk::http::ServerOptions options = {})
        : OurServer(RoutedAgent::create(std::move(router)), std::move(options)) {}

    // Built from the inside out: the executor wraps the agent, the handler the executor, the
    // application the handler. The application is a local and is gone when the constructor
    // returns; only the server it built is kept.
    explicit OurServer(std::shared_ptr<RoutedAgent> routed, velk::http::ServerOptions options = {}) {
        agent = std::move(routed);
        executor = std::make_shared<exec::LangGraphA2AExecutor>(agent);
        handler = std::make_shared<srv::DefaultRequestHandler>(executor);
        srv::A2AStarletteApplication app(test_card(), handler);
        server = app.build(std::move(options));
        // Read on the server's loop: the executor's maps and the handler's runs.
        auto exec_ptr = executor;
        auto handler_ptr = handler;
        // The route holds its own shared pointers, so the executor and handler stay alive as long
        // as it can be called.
        server->route("GET", "/_test/state",
                      [exec_ptr, handler_ptr](velk::http::ServerRequest&,
                                              velk::http::ServerResponse& res) -> boost::asio::awaitable<void> {
                          // wait_until_idle requires every value in this object to be zero, so a
                          // field added here becomes part of the idle condition and has to be a
                          // number.
                          json::object o;
                          o["active_tasks"] = exec_ptr->active_tasks().size();
                          o["processed_artifacts"] = exec_ptr->processed_artifacts().size();
                          o["streaming_artifacts"] = exec_ptr->streaming_artifacts().size();
                          o["streaming_artifact_ids"] = exec_ptr->streaming_artifact_ids().size();
                          o["running"] = handler_ptr->running_count();
                          res.json(200, o);
                          co_return;
                      });
        server->start();
    }
    // Stops the server before any member is destroyed. The members then go in reverse order, the
    // server first and the agent last.
    ~OurServer() { server->stop(); }

    std::string url() const { return server->base_url(); }

    // Goes through HTTP even though the objects are in this process, so the counts are read on the
    // server's loop and not from the test's thread.
    json::value get_state() {
        return velk::run_sync([&]() -> boost::asio::awaitable<json::value> {
            velk::http::Request r;
            r.url = url() + "/_test/state";
            auto res = co_await velk::http::fetch(r);
            co_return res.json();
        });
    }
    /// Polls until no task is tracked any more (at most `limit`); true when empty.
    bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        // The limit is tested before each poll, so a limit of zero returns false without asking
        // the server.
        while (std::chrono::steady_clock::now() < end) {
            auto s = get_state().as_object();
            bool idle = true;
            for (auto& [k, v] : s) idle = idle && v.to_number<std::int64_t>() == 0;
            if (idle) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

/// Runs `node <script> <args...>` from the source root; returns its stdout.
inline std::string run_node(const std::string& script, const std::vector<std::string>& args, int* status = nullptr) {
    // The command passes through a shell. Single quotes keep characters such as "&" or "?" in a
    // URL intact, so an argument must not contain a single quote itself.
    std::string cmd = "cd '" VELK_SOURCE_DIR "' && node tests/interop/" + script;
    for (auto& a : args) cmd += " '" + a + "'";
    // Discarding stderr keeps warnings from node out of the captured output.
    cmd += " </dev/null 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // Yields an empty string and leaves *status untouched; last_json_line then turns the empty
    // string into null.
    if (!p) return out;
    std::array<char, 4096> buf;
    while (auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int rc = pclose(p);
    // This is the raw wait status from pclose, not the exit code: use WEXITSTATUS, as an exit code
    // of 1 usually shows up as 256.
    if (status) *status = rc;
    return out;
}

/// The last line of a program's output, parsed as JSON (null when it is not JSON).
inline json::value last_json_line(const std::string& out) {
    // Skips trailing newlines first. For the 12 characters of "log", newline, {"a":1}, newline,
    // end is 10 and the newline before it is at 3, so the line starts at 4 and has 10 - 4 + 1 = 7
    // characters.
    auto end = out.find_last_not_of("\n");
    if (end == std::string::npos) return nullptr;
    auto start = out.rfind('\n', end);
    auto line = out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    boost::system::error_code ec;
    // The error_code overload reports bad input without throwing, so stray output becomes null.
    auto v = json::parse(line, ec);
    return ec ? json::value(nullptr) : v;
}

}  // namespace a2a_test
