// The error service's side of the telemetry benchmark: takes every envelope POST on
// 127.0.0.1, port 0, and answers 200. Prints the port, serves until SIGINT/SIGTERM, then
// prints the envelopes it took on stderr.

#include <http/server.hpp>

#include <atomic>
#include <cstdio>

int main() {
    std::atomic<long> envelopes{0};
    velk::http::Server server;
    server.route_prefix("POST", "/", [&](velk::http::ServerRequest&, velk::http::ServerResponse& res)
                                         -> boost::asio::awaitable<void> {
        envelopes.fetch_add(1, std::memory_order_relaxed);
        res.text(200, "{}", "application/json");
        co_return;
    });
    server.catch_signals();
    server.start();
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    server.run();
    std::fprintf(stderr, "envelopes: %ld\n", envelopes.load());
    return 0;
}
