#pragma once
// The error service's side of the in-process telemetry benchmarks: takes every envelope
// POST on 127.0.0.1, port 0, on threads of its own, answers 200 and counts them.

#include <http/server.hpp>

#include <atomic>
#include <string>

namespace bench_telemetry {

class EnvelopeReceiver {
public:
    EnvelopeReceiver() {
        server_.route_prefix("POST", "/", [this](velk::http::ServerRequest&, velk::http::ServerResponse& res)
                                              -> boost::asio::awaitable<void> {
            taken_.fetch_add(1, std::memory_order_relaxed);
            res.text(200, "{}", "application/json");
            co_return;
        });
        server_.start();
    }
    ~EnvelopeReceiver() { server_.stop(); }
    EnvelopeReceiver(const EnvelopeReceiver&) = delete;
    EnvelopeReceiver& operator=(const EnvelopeReceiver&) = delete;

    /// The DSN of a project here.
    std::string dsn() const { return "http://benchkey@127.0.0.1:" + std::to_string(server_.port()) + "/1"; }
    long taken() const noexcept { return taken_.load(std::memory_order_relaxed); }

private:
    velk::http::Server server_;
    std::atomic<long> taken_{0};
};

}  // namespace bench_telemetry
