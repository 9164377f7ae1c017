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
//     caller reads the server's CPU time over the same window). With RATE=<tasks/s> in
//     the environment, tasks start at that rate at most (open loop, given enough
//     clients): two servers compared at one rate do the same work a second, whatever
//     each costs a task.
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
// To keep the driver cheap (one driver core must outrun one server core), each client
// keeps one keep-alive connection and speaks HTTP/1.1 on it directly: the request is built
// once, the chunked body is taken apart in place, events are counted by scanning for
// "data:" frames, and only the first and the last event of each task are parsed as JSON
// (the first must be a result, the last must be the final event, else the task counts as
// failed). A connection the server closes is opened again for the next task.

#include <velk/run_sync.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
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

/// Where the clients connect: "http://127.0.0.1:<port>" taken apart once.
struct Target {
    boost::asio::ip::tcp::endpoint endpoint;
    std::string host;  // host:port, for the Host header
};

Target parse_target(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
    auto colon = rest.rfind(':');
    Target t;
    t.host = rest;
    t.endpoint = {boost::asio::ip::make_address(rest.substr(0, colon)),
                  static_cast<unsigned short>(std::atoi(rest.c_str() + colon + 1))};
    return t;
}

/// The whole HTTP request of one message/stream call.
std::string stream_request(const Target& target, const std::string& id, const std::string& text) {
    json::object req{{"jsonrpc", "2.0"}, {"id", id}, {"method", "message/stream"}};
    json::object msg{{"kind", "message"}, {"messageId", "m-" + id}, {"role", "user"},
                     {"parts", json::array{json::object{{"kind", "text"}, {"text", text}}}}};
    req["params"] = json::object{{"message", msg}};
    std::string body = json::serialize(req);
    std::string out = "POST / HTTP/1.1\r\nHost: " + target.host +
                      "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    return out + body;
}

/// One client's keep-alive connection, with buffers that keep their room between tasks.
struct Connection {
    explicit Connection(boost::asio::any_io_executor ex) : socket(ex) {}
    boost::asio::ip::tcp::socket socket;
    std::string in;    // bytes read and not yet taken apart
    std::string body;  // the dechunked body of the current answer
};

constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

/// Streams one task on `conn`; `on_first` runs when the first complete frame arrives.
/// Throws when the connection fails (the task counts as failed).
template <class OnFirst>
boost::asio::awaitable<TaskResult> run_task(Connection& conn, const Target& target, const std::string& request,
                                            OnFirst on_first) {
    TaskResult out;
    if (!conn.socket.is_open()) {
        auto [ec] = co_await conn.socket.async_connect(target.endpoint, tuple_awaitable);
        if (ec) throw boost::system::system_error(ec);
        conn.socket.set_option(boost::asio::ip::tcp::no_delay(true));
        conn.in.clear();
    }
    {
        auto [ec, n] = co_await boost::asio::async_write(conn.socket, boost::asio::buffer(request), tuple_awaitable);
        if (ec) {
            conn.socket.close();
            throw boost::system::system_error(ec);
        }
    }
    auto read_more = [&conn]() -> boost::asio::awaitable<bool> {
        std::size_t old = conn.in.size();
        conn.in.resize(old + 65536);
        auto [ec, n] = co_await conn.socket.async_read_some(boost::asio::buffer(conn.in.data() + old, 65536),
                                                            tuple_awaitable);
        conn.in.resize(old + n);
        co_return !ec && n > 0;
    };
    // The header block.
    std::size_t header_end;
    while ((header_end = conn.in.find("\r\n\r\n")) == std::string::npos)
        if (!co_await read_more()) {
            conn.socket.close();
            throw std::runtime_error("connection closed before the header");
        }
    std::string_view head(conn.in.data(), header_end);
    bool chunked = false, close_after = false;
    long length = -1;
    for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
        if (iequals_prefix(line, "transfer-encoding:") && line.find("chunked") != std::string_view::npos) chunked = true;
        if (iequals_prefix(line, "content-length:")) length = std::atol(std::string(line.substr(15)).c_str());
        if (iequals_prefix(line, "connection:") && line.find("close") != std::string_view::npos) close_after = true;
        pos = next;
    }
    std::size_t at = header_end + 4;
    conn.body.clear();
    bool first = true;
    auto check_first = [&] {
        if (!first) return;
        auto end = conn.body.find("\n\n");
        if (end == std::string::npos) return;
        first = false;
        on_first();
        for_each_data(std::string_view(conn.body).substr(0, end + 1), [&](std::string_view d) {
            if (!out.first_ok) out.first_ok = is_result(d);
        });
    };
    bool complete = false;
    if (chunked) {
        while (!complete) {
            // A chunk: "<hex size>\r\n<data>\r\n"; size 0 ends the body ("0\r\n\r\n").
            std::size_t line_end;
            while ((line_end = conn.in.find("\r\n", at)) == std::string::npos)
                if (!co_await read_more()) break;
            if (line_end == std::string::npos) break;
            std::size_t size = std::strtoul(conn.in.c_str() + at, nullptr, 16);
            if (size == 0) {
                while (conn.in.size() < line_end + 4)
                    if (!co_await read_more()) break;
                at = line_end + 4;
                complete = conn.in.size() >= at;
                break;
            }
            std::size_t data = line_end + 2;
            while (conn.in.size() < data + size + 2)
                if (!co_await read_more()) break;
            if (conn.in.size() < data + size + 2) break;
            conn.body.append(conn.in, data, size);
            at = data + size + 2;
            check_first();
            if (at > 65536) {  // drop what is taken apart, keep the room
                conn.in.erase(0, at);
                at = 0;
            }
        }
    } else if (length >= 0) {
        while (conn.in.size() < at + static_cast<std::size_t>(length))
            if (!co_await read_more()) break;
        complete = conn.in.size() >= at + static_cast<std::size_t>(length);
        if (complete) {
            conn.body.assign(conn.in, at, static_cast<std::size_t>(length));
            at += static_cast<std::size_t>(length);
            check_first();
        }
    }
    if (!complete || close_after) conn.socket.close();
    conn.in.erase(0, std::min(at, conn.in.size()));
    std::string_view last;
    for_each_data(conn.body, [&](std::string_view d) {
        ++out.frames;
        if (d.find("\"artifact-update\"") != std::string_view::npos) ++out.artifact_frames;
        last = d;
    });
    out.final_ok = complete && !last.empty() && is_final(last);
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
    Target target = parse_target(url);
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
        // Outside the loops: its coroutines read its captures until they end.
        auto one = [&](int i, int round) -> boost::asio::awaitable<void> {
            auto t0 = clock_type::now();
            auto req = stream_request(target, std::to_string(round) + "-" + std::to_string(i), query);
            Connection conn(co_await boost::asio::this_coro::executor);
            auto res = co_await run_task(conn, target, req, [&ttfe, t0] {
                ttfe.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            });
            events += res.artifact_frames;
            (res.first_ok && res.final_ok) ? ++tasks : ++failures;
        };
        for (int round = 0; round < rounds; ++round) {
            int pending = clients;
            for (int i = 0; i < clients; ++i) {
                boost::asio::co_spawn(ex, one(i, round), [&](std::exception_ptr e) {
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
    Target where;
    double from = 0, to = 0;
    std::vector<double> ttfe;
    long events = 0, tasks = 0, failures = 0, all_tasks = 0, started = 0, target = 0;
    double interval = 0;    // between task starts, seconds; 0: back to back
    double next_start = 0;  // epoch seconds of the next start slot
};

// A plain coroutine with its state passed in: a lambda's captures would die with the
// lambda, before the coroutine that reads them.
boost::asio::awaitable<void> steady_client(Shared& s, int i) {
    Connection conn(co_await boost::asio::this_coro::executor);
    for (int round = 0; epoch_now() < s.to; ++round) {
        if (s.interval > 0) {  // the next free slot of the rate
            const double slot = std::max(epoch_now(), s.next_start);
            s.next_start = slot + s.interval;
            if (const double wait = slot - epoch_now(); wait > 0) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                            std::chrono::duration_cast<clock_type::duration>(
                                                std::chrono::duration<double>(wait)));
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            if (epoch_now() >= s.to) break;
        }
        double started = epoch_now();
        auto t0 = clock_type::now();
        bool counted = started >= s.from && started < s.to;
        auto req = stream_request(s.where, std::to_string(round) + "-" + std::to_string(i), s.query);
        auto* ttfe = &s.ttfe;
        auto res = co_await run_task(conn, s.where, req, [ttfe, t0, counted] {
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
    Connection conn(co_await boost::asio::this_coro::executor);
    while (s.started < s.target) {
        long n = s.started++;
        auto req = stream_request(s.where, "s" + std::to_string(n), s.query);
        auto res = co_await run_task(conn, s.where, req, [] {});
        (res.first_ok && res.final_ok) ? ++s.tasks : ++s.failures;
    }
}

int steady_mode(int argc, char** argv) {
    Shared s;
    s.url = argv[2];
    s.where = parse_target(s.url);
    int clients = std::atoi(argv[3]), chunks = std::atoi(argv[4]);
    s.from = std::atof(argv[5]);
    s.to = std::atof(argv[6]);
    std::string lat_file = argc > 7 ? argv[7] : "";
    s.query = "chunks:" + std::to_string(chunks);
    if (const char* rate = std::getenv("RATE"); rate && std::atof(rate) > 0) s.interval = 1.0 / std::atof(rate);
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
    s.where = parse_target(url);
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
    Target target = parse_target(url);
    int streams = std::atoi(argv[3]), hold_ms = std::atoi(argv[4]);
    long pid = std::atol(argv[5]);
    long before_kb = 0, open_kb = 0, opened = 0, completed = 0, failures = 0;
    double open_secs = 0;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Warm up first so lazily built state is not counted against the streams.
        int pending = 20;
        // Declared once, outside the loops: the coroutines read its captures, so it must
        // live until they have all ended (the waits below).
        auto warm_one = [&](int i) -> boost::asio::awaitable<void> {
            Connection conn(co_await boost::asio::this_coro::executor);
            auto req = stream_request(target, "w" + std::to_string(i), "idle:0");
            auto res = co_await run_task(conn, target, req, [] {});
            if (!res.final_ok) ++failures;
        };
        for (int i = 0; i < 20; ++i) {
            boost::asio::co_spawn(ex, warm_one(i), [&](std::exception_ptr e) {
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
        auto one = [&](int i) -> boost::asio::awaitable<void> {
            Connection conn(co_await boost::asio::this_coro::executor);
            auto req = stream_request(target, "i" + std::to_string(i), query);
            auto res = co_await run_task(conn, target, req, [&] { ++opened; });
            (res.first_ok && res.final_ok) ? ++completed : ++failures;
        };
        for (int i = 0; i < streams; ++i) {
            boost::asio::co_spawn(ex, one(i), [&](std::exception_ptr e) {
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
