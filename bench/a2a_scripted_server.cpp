// Our A2A server for the side-by-side benchmark: the LangGraph executor over a scripted
// agent that answers "chunks:<N>" with N content chunks and a final answer at once, and
// "idle:<ms>" with one chunk, a wait of <ms>, then the answer (for memory per open stream).
// Prints the port, serves until SIGINT/SIGTERM. With SENTRY_DSN in the environment,
// telemetry is set up first (empty: only its warning).

#include "a2a_server_support.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include "velk_agents/sentry/sentry.hpp"

#include <velk/env.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace {

// Writes "c<i> " into the chunk item, which the sink may have moved from; an item that no
// longer holds a chunk is made again.
void set_chunk_text(a2a_test::agent::A2AStreamItem& item, int i) {
    auto* e = std::get_if<a2a_test::A2AEvent>(&item);
    if (!e || e->event_type != a2a_test::A2AStreamEventType::CONTENT_CHUNK || !e->content || e->artifacts) {
        item = a2a_test::chunk("");
        e = &std::get<a2a_test::A2AEvent>(item);
    }
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    std::string& text = *e->content;
    text.assign(1, 'c');
    text.append(digits, end);
    text += ' ';
}

// Makes the benchmark's items as it goes, like the JS peer's executor, instead of holding
// a script per task.
class BenchAgent : public a2a_test::RoutedAgent {
public:
    BenchAgent() : RoutedAgent(a2a_test::default_script) {}

    velk::AsyncStream<a2a_test::agent::A2AStreamItem> arun_a2a_stream(
        std::string query, a2a_test::agent::A2AStreamOptions options) override {
        using Stream = velk::AsyncStream<a2a_test::agent::A2AStreamItem>;
        bool chunks = query.starts_with("chunks:"), idle = query.starts_with("idle:");
        if (!chunks && !idle) return RoutedAgent::arun_a2a_stream(std::move(query), std::move(options));
        int n = std::stoi(query.substr(chunks ? 7 : 5));
        // One producer per kind, each with one item at a time: a coroutine's frame has room
        // for every local it has, which an idle stream keeps while it waits.
        if (chunks) {
            return Stream([n](Stream::Writer out) -> boost::asio::awaitable<void> {
                // Put: the server's sink takes a chunk in place, with no coroutine per chunk.
                // One item, its text written anew for each chunk, as a model's stream reader
                // would: what is measured is the server's work, not the making of items.
                a2a_test::agent::A2AStreamItem item = a2a_test::chunk("");
                for (int i = 0; i < n; ++i) {
                    set_chunk_text(item, i);
                    if (auto op = out.put(item)) co_await std::move(*op);
                }
                a2a_test::agent::A2AStreamItem last = a2a_test::final_response("done");
                co_await out.yield(std::move(last));
            });
        }
        return Stream([n](Stream::Writer out) -> boost::asio::awaitable<void> {
            a2a_test::agent::A2AStreamItem item = a2a_test::chunk("started");
            co_await out.yield(std::move(item));
            // The wait in this frame: a timer of its own, no coroutine for it.
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(n));
            co_await wait.async_wait(boost::asio::deferred);
            item = a2a_test::final_response("woke up");
            co_await out.yield(std::move(item));
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    // With SENTRY_DSN set (bench/compare_telemetry.sh), telemetry is set up as an
    // application does, every transaction sampled (empty: only its warning); both runs then
    // take the path below.
    const bool telemetry = velk::getenv("SENTRY_DSN").has_value();
    if (threads <= 1 && !telemetry) {
        a2a_test::OurServer ours(std::make_shared<BenchAgent>());
        ours.server->catch_signals();
        std::printf("%d\n", ours.server->port());
        std::fflush(stdout);
        ours.server->run();
        return 0;
    }
    // One loop per thread, each with its own executor and request handler over one store.
    auto agent = std::make_shared<BenchAgent>();
    auto factory = velk::a2a::server::make_request_handler_factory(
        [agent]() { return std::make_shared<a2a_test::exec::LangGraphA2AExecutor>(agent); });
    velk::a2a::server::A2AStarletteApplication app(a2a_test::test_card(), factory);
    velk::http::ServerOptions options;
    options.threads = std::max(threads, 1);
    auto server = app.build(options);
    if (telemetry) velk_agents::sentry::setup_telemetry(server.get());
    server->catch_signals();
    server->start();
    std::printf("%d\n", server->port());
    std::fflush(stdout);
    server->run();
    return 0;
}
