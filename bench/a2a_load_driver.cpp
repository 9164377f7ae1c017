// Load driver for A2A servers, one JSON line of results on stdout.
//
//   a2a_load_driver <url> <clients> <chunks> <rounds> [latency file]
//     C concurrent clients each stream one task of N chunks ("chunks:<N>") per round and
//     report tasks, chunk events, wall-clock start/end (epoch seconds, so several driver
//     processes can be merged), tasks/s, chunk events/s and time to first event (p50,
//     p99). With a latency file, every time to first event (ms) is written to it, one per
//     line, for merging.
//
//   a2a_load_driver steady <url> <clients> <chunks> <from epoch> <to epoch> [latency file]
//     C clients stream tasks back to back until <to epoch>; only what falls in the
//     measured window counts: chunk events of tasks that end in [from, to], times to first
//     event of tasks that start in it. Reports the window's tasks and chunk events (the
//     caller reads the server's CPU time over the same window).
//
//   a2a_load_driver store <url> <clients> <chunks> <server pid> <marks...>
//     Runs tasks with C clients until each mark (a total number of finished tasks) is
//     reached, and reports the server's resident memory at each mark.
//
//   a2a_load_driver idle <url> <streams> <hold ms> <server pid>
//     Opens K streams whose agent yields one event and then waits ("idle:<hold ms>"),
//     reads the server's resident memory before opening them and once all K have their
//     first event, then waits for every stream to end, and reports bytes per open stream.
//
// To keep the driver cheap, events are counted by scanning for "data:" frames; only the
// first and the last event of each task are parsed as JSON (the first must be a result,
// the last must be the final event, else the task counts as failed).

#include <http/client.hpp>
#include <velk/run_sync.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace json = boost::json;
using clock_type = std::chrono::steady_clock;

namespace {

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// A resident-memory figure of a process from /proc/<pid>/status ("VmRSS", "VmHWM"), KiB.
long proc_kib(long pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

/// What one task's stream looked like.
struct TaskResult {
    bool first_ok = false;   // the first event is a JSON-RPC result
    bool final_ok = false;   // the last event is a final one
    long frames = 0;
    long artifact_frames = 0;
};

/// Splits a buffered SSE body into the payloads of its "data:" lines, one per frame.
/// Frames here carry one data line each, as both servers write them.
template <class F>
void for_each_data(std::string_view body, F&& f) {
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto at = body.find("data:", pos);
        if (at == std::string_view::npos) break;
        if (at != 0 && body[at - 1] != '\n') {
            pos = at + 5;
            continue;
        }
        auto start = at + 5;
        if (start < body.size() && body[start] == ' ') ++start;
        auto end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        f(body.substr(start, end - start));
        pos = end;
    }
}

bool is_result(std::string_view data) {
    boost::system::error_code ec;
    auto v = json::parse(data, ec);
    return !ec && v.is_object() && v.as_object().contains("result");
}

bool is_final(std::string_view data) {
    boost::system::error_code ec;
    auto v = json::parse(data, ec);
    if (ec || !v.is_object()) return false;
    auto* r = v.as_object().if_contains("result");
    if (!r || !r->is_object()) return false;
    auto* f = r->as_object().if_contains("final");
    return f && f->is_bool() && f->as_bool();
}

velk::http::Request stream_request(const std::string& url, const std::string& id, const std::string& text) {
    json::object req{{"jsonrpc", "2.0"}, {"id", id}, {"method", "message/stream"}};
    json::object msg{{"kind", "message"}, {"messageId", "m-" + id}, {"role", "user"},
                     {"parts", json::array{json::object{{"kind", "text"}, {"text", text}}}}};
    req["params"] = json::object{{"message", msg}};
    velk::http::Request r;
    r.method = "POST";
    r.url = url + "/";
    r.set_json(req);
    r.headers.set("Accept", "text/event-stream");
    return r;
}

/// Streams one task; `on_first` runs when the first complete frame arrives.
template <class OnFirst>
boost::asio::awaitable<TaskResult> run_task(velk::http::Request r, OnFirst on_first) {
    TaskResult out;
    velk::http::ClientOptions opts;
    opts.timeout = std::chrono::milliseconds(60000);
    auto stream = co_await velk::http::open_stream(std::move(r), opts);
    std::string body;
    bool first = true;
    while (auto bytes = co_await stream->read_some()) {
        body += *bytes;
        if (first) {
            auto end = body.find("\n\n");
            if (end != std::string::npos) {
                first = false;
                on_first();
                for_each_data(std::string_view(body).substr(0, end + 1), [&](std::string_view d) {
                    if (!out.first_ok) out.first_ok = is_result(d);
                });
            }
        }
    }
    std::string_view last;
    for_each_data(body, [&](std::string_view d) {
        ++out.frames;
        if (d.find("\"artifact-update\"") != std::string_view::npos) ++out.artifact_frames;
        last = d;
    });
    out.final_ok = !last.empty() && is_final(last);
    co_return out;
}

boost::asio::awaitable<void> wait_until(const std::function<bool()>& done) {
    auto ex = co_await boost::asio::this_coro::executor;
    while (!done()) {
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
}

int load_mode(int argc, char** argv) {
    std::string url = argv[1];
    int clients = std::atoi(argv[2]), chunks = std::atoi(argv[3]), rounds = std::atoi(argv[4]);
    std::string lat_file = argc > 5 ? argv[5] : "";
    std::vector<double> ttfe;
    ttfe.reserve(std::size_t(clients) * rounds);
    long events = 0, tasks = 0, failures = 0;
    std::string query = "chunks:" + std::to_string(chunks);
    double start_epoch = epoch_now();
    auto started = clock_type::now();
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int round = 0; round < rounds; ++round) {
            int pending = clients;
            for (int i = 0; i < clients; ++i) {
                auto one = [&, i, round]() -> boost::asio::awaitable<void> {
                    auto t0 = clock_type::now();
                    auto req = stream_request(url, std::to_string(round) + "-" + std::to_string(i), query);
                    auto res = co_await run_task(std::move(req), [&ttfe, t0] {
                        ttfe.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                    });
                    events += res.artifact_frames;
                    (res.first_ok && res.final_ok) ? ++tasks : ++failures;
                };
                boost::asio::co_spawn(ex, one(), [&](std::exception_ptr e) {
                    if (e) ++failures;
                    --pending;
                });
            }
            std::function<bool()> done = [&] { return pending == 0; };
            co_await wait_until(done);
        }
    });
    double secs = std::chrono::duration<double>(clock_type::now() - started).count();
    double end_epoch = start_epoch + secs;
    if (!lat_file.empty()) {
        std::ofstream out(lat_file);
        for (double v : ttfe) out << v << "\n";
    }
    std::sort(ttfe.begin(), ttfe.end());
    auto pct = [&](double p) { return ttfe.empty() ? 0.0 : ttfe[std::min(ttfe.size() - 1, std::size_t(p * ttfe.size()))]; };
    std::printf("{\"tasks_per_s\": %.1f, \"chunk_events_per_s\": %.1f, \"ttfe_p50_ms\": %.3f, \"ttfe_p99_ms\": %.3f, "
                "\"tasks\": %ld, \"chunk_events\": %ld, \"failures\": %ld, \"start\": %.6f, \"end\": %.6f}\n",
                tasks / secs, events / secs, pct(0.5), pct(0.99), tasks, events, failures, start_epoch, end_epoch);
    return failures ? 1 : 0;
}

// What the clients of the steady and store modes share (one loop: no locking).
struct Shared {
    std::string url, query;
    double from = 0, to = 0;
    std::vector<double> ttfe;
    long events = 0, tasks = 0, failures = 0, all_tasks = 0, started = 0, target = 0;
};

// A plain coroutine with its state passed in: a lambda's captures would die with the
// lambda, before the coroutine that reads them.
boost::asio::awaitable<void> steady_client(Shared& s, int i) {
    for (int round = 0; epoch_now() < s.to; ++round) {
        double started = epoch_now();
        auto t0 = clock_type::now();
        bool counted = started >= s.from && started < s.to;
        auto req = stream_request(s.url, std::to_string(round) + "-" + std::to_string(i), s.query);
        auto* ttfe = &s.ttfe;
        auto res = co_await run_task(std::move(req), [ttfe, t0, counted] {
            if (counted) ttfe->push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        });
        double ended = epoch_now();
        bool ok = res.first_ok && res.final_ok;
        ++s.all_tasks;
        if (!ok) ++s.failures;
        if (ok && ended >= s.from && ended <= s.to) {
            ++s.tasks;
            s.events += res.artifact_frames;
        }
    }
}

boost::asio::awaitable<void> store_client(Shared& s) {
    while (s.started < s.target) {
        long n = s.started++;
        auto req = stream_request(s.url, "s" + std::to_string(n), s.query);
        auto res = co_await run_task(std::move(req), [] {});
        (res.first_ok && res.final_ok) ? ++s.tasks : ++s.failures;
    }
}

int steady_mode(int argc, char** argv) {
    Shared s;
    s.url = argv[2];
    int clients = std::atoi(argv[3]), chunks = std::atoi(argv[4]);
    s.from = std::atof(argv[5]);
    s.to = std::atof(argv[6]);
    std::string lat_file = argc > 7 ? argv[7] : "";
    s.query = "chunks:" + std::to_string(chunks);
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        int pending = clients;
        for (int i = 0; i < clients; ++i)
            boost::asio::co_spawn(ex, steady_client(s, i), [&](std::exception_ptr e) {
                if (e) ++s.failures;
                --pending;
            });
        std::function<bool()> done = [&] { return pending == 0; };
        co_await wait_until(done);
    });
    if (!lat_file.empty()) {
        std::ofstream out(lat_file);
        for (double v : s.ttfe) out << v << "\n";
    }
    std::printf("{\"tasks\": %ld, \"chunk_events\": %ld, \"failures\": %ld, \"all_tasks\": %ld, \"start\": %.6f, "
                "\"end\": %.6f}\n",
                s.tasks, s.events, s.failures, s.all_tasks, s.from, s.to);
    return s.failures ? 1 : 0;
}

int store_mode(int argc, char** argv) {
    std::string url = argv[2];
    int clients = std::atoi(argv[3]), chunks = std::atoi(argv[4]);
    long pid = std::atol(argv[5]);
    std::vector<long> marks;
    for (int i = 6; i < argc; ++i) marks.push_back(std::atol(argv[i]));
    std::vector<long> rss(marks.size(), -1);
    Shared s;
    s.url = url;
    s.query = "chunks:" + std::to_string(chunks);
    std::size_t next_mark = 0;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        while (next_mark < marks.size()) {
            // Run exactly up to the next mark, then read the server's memory at rest.
            s.target = marks[next_mark];
            int pending = clients;
            for (int i = 0; i < clients; ++i)
                boost::asio::co_spawn(ex, store_client(s), [&](std::exception_ptr e) {
                    if (e) ++s.failures;
                    --pending;
                });
            std::function<bool()> done = [&] { return pending == 0; };
            co_await wait_until(done);
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(500));
            co_await t.async_wait(boost::asio::use_awaitable);
            rss[next_mark++] = proc_kib(pid, "VmRSS");
        }
    });
    std::printf("{\"tasks\": %ld, \"failures\": %ld, \"marks\": [", s.tasks, s.failures);
    for (std::size_t i = 0; i < marks.size(); ++i)
        std::printf("%s{\"tasks\": %ld, \"rss_kib\": %ld}", i ? ", " : "", marks[i], rss[i]);
    std::printf("]}\n");
    return s.failures ? 1 : 0;
}

int idle_mode(char** argv) {
    std::string url = argv[2];
    int streams = std::atoi(argv[3]), hold_ms = std::atoi(argv[4]);
    long pid = std::atol(argv[5]);
    long before_kb = 0, open_kb = 0, opened = 0, completed = 0, failures = 0;
    double open_secs = 0;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Warm up first so lazily built state is not counted against the streams.
        int pending = 20;
        for (int i = 0; i < 20; ++i) {
            auto one = [&, i]() -> boost::asio::awaitable<void> {
                auto res = co_await run_task(stream_request(url, "w" + std::to_string(i), "idle:0"), [] {});
                if (!res.final_ok) ++failures;
            };
            boost::asio::co_spawn(ex, one(), [&](std::exception_ptr e) {
                if (e) ++failures;
                --pending;
            });
        }
        std::function<bool()> warm = [&] { return pending == 0; };
        co_await wait_until(warm);
        {
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(300));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        before_kb = proc_kib(pid, "VmRSS");
        auto t0 = clock_type::now();
        std::string query = "idle:" + std::to_string(hold_ms);
        pending = streams;
        for (int i = 0; i < streams; ++i) {
            auto one = [&, i]() -> boost::asio::awaitable<void> {
                auto res = co_await run_task(stream_request(url, "i" + std::to_string(i), query), [&] { ++opened; });
                (res.first_ok && res.final_ok) ? ++completed : ++failures;
            };
            boost::asio::co_spawn(ex, one(), [&](std::exception_ptr e) {
                if (e) ++failures;
                --pending;
            });
        }
        std::function<bool()> all_open = [&] { return opened + failures >= streams; };
        co_await wait_until(all_open);
        open_secs = std::chrono::duration<double>(clock_type::now() - t0).count();
        {
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(200));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        open_kb = proc_kib(pid, "VmRSS");
        std::function<bool()> done = [&] { return pending == 0; };
        co_await wait_until(done);
    });
    double per_stream = streams > 0 ? (open_kb - before_kb) * 1024.0 / streams : 0.0;
    std::printf("{\"streams\": %d, \"opened\": %ld, \"completed\": %ld, \"failures\": %ld, \"open_s\": %.3f, "
                "\"rss_before_kib\": %ld, \"rss_open_kib\": %ld, \"bytes_per_stream\": %.0f}\n",
                streams, opened, completed, failures, open_secs, before_kb, open_kb, per_stream);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::string_view(argv[1]) == "idle") return idle_mode(argv);
    if (argc >= 7 && std::string_view(argv[1]) == "steady") return steady_mode(argc, argv);
    if (argc >= 7 && std::string_view(argv[1]) == "store") return store_mode(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: a2a_load_driver <url> <clients> <chunks> <rounds> [latency file]\n"
                     "       a2a_load_driver idle <url> <streams> <hold ms> <server pid>\n");
        return 2;
    }
    return load_mode(argc, argv);
}
