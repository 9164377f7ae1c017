// Load driver for A2A servers: C concurrent clients each stream one task of N chunks
// ("chunks:<N>") from <url>, in rounds, and report tasks/s, chunk events/s and time to
// first event (p50, p99) as one JSON line.
//   a2a_load_driver <url> <clients> <chunks> <rounds>

#include <http/client.hpp>
#include <http/sse_parser.hpp>
#include <velk/run_sync.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace json = boost::json;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: a2a_load_driver <url> <clients> <chunks> <rounds>\n");
        return 2;
    }
    std::string url = argv[1];
    int clients = std::atoi(argv[2]), chunks = std::atoi(argv[3]), rounds = std::atoi(argv[4]);
    std::vector<double> ttfe;
    long events = 0, tasks = 0, failures = 0;
    auto started = clock_type::now();
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int round = 0; round < rounds; ++round) {
            int pending = clients;
            for (int i = 0; i < clients; ++i) {
                auto one = [&, i]() -> boost::asio::awaitable<void> {
                    json::object req{{"jsonrpc", "2.0"}, {"id", i}, {"method", "message/stream"}};
                    json::object msg{{"kind", "message"}, {"messageId", "m" + std::to_string(round) + "-" + std::to_string(i)},
                                     {"role", "user"},
                                     {"parts", json::array{json::object{{"kind", "text"}, {"text", "chunks:" + std::to_string(chunks)}}}}};
                    req["params"] = json::object{{"message", msg}};
                    velk::http::Request r;
                    r.method = "POST";
                    r.url = url + "/";
                    r.set_json(req);
                    r.headers.set("Accept", "text/event-stream");
                    auto t0 = clock_type::now();
                    auto stream = co_await velk::http::open_stream(std::move(r));
                    velk::http::SseParser parser;
                    bool first = true, done = false;
                    while (auto bytes = co_await stream->read_some()) {
                        for (auto& e : parser.feed(*bytes)) {
                            if (first) {
                                ttfe.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                                first = false;
                            }
                            auto v = json::parse(e.data);
                            if (v.at("result").at("kind") == "artifact-update") ++events;
                            if (v.at("result").as_object().contains("final") && v.at("result").at("final").as_bool()) done = true;
                        }
                    }
                    done ? ++tasks : ++failures;
                };
                boost::asio::co_spawn(ex, one(), [&](std::exception_ptr e) {
                    if (e) ++failures;
                    --pending;
                });
            }
            while (pending > 0) {
                boost::asio::steady_timer t(ex, std::chrono::milliseconds(2));
                co_await t.async_wait(boost::asio::use_awaitable);
            }
        }
    });
    double secs = std::chrono::duration<double>(clock_type::now() - started).count();
    std::sort(ttfe.begin(), ttfe.end());
    auto pct = [&](double p) { return ttfe.empty() ? 0.0 : ttfe[std::min(ttfe.size() - 1, std::size_t(p * ttfe.size()))]; };
    std::printf("{\"tasks_per_s\": %.1f, \"chunk_events_per_s\": %.1f, \"ttfe_p50_ms\": %.3f, \"ttfe_p99_ms\": %.3f, "
                "\"tasks\": %ld, \"failures\": %ld}\n",
                tasks / secs, events / secs, pct(0.5), pct(0.99), tasks, failures);
    return failures ? 1 : 0;
}
