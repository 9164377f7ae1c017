#pragma once
// Test doubles of the connector tests: a loopback HTTP peer that answers each connection
// with scripted raw bytes (so it can also send what no well-behaved server would), a
// capture of the connector's log lines, and builders of stream events.

#include "velk_agents/utils/a2a_connector.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include <a2a/types.hpp>
#include <logging/logging.hpp>
#include <velk/async_stream.hpp>
#include <velk/run_sync.hpp>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk_test {

namespace asio = boost::asio;
namespace json = boost::json;

/// One scripted answer: pieces written in order, each after its delay; then the
/// connection is closed, or held open until the server stops.
struct Reply {
    std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
    bool hold_open = false;

    static Reply raw(std::string bytes) { return Reply{{{std::chrono::milliseconds(0), std::move(bytes)}}, false}; }
};

inline std::string http_head(int status, std::string_view reason, std::string_view content_type,
                             std::string_view extra = {}) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (!content_type.empty()) h += "Content-Type: " + std::string(content_type) + "\r\n";
    h += extra;
    h += "Connection: close\r\n\r\n";
    return h;
}

/// A close-delimited event-stream answer.
inline std::string sse_reply(const std::vector<std::string>& data_items) {
    std::string out = http_head(200, "OK", "text/event-stream");
    for (auto& d : data_items) out += "data: " + d + "\n\n";
    return out;
}

/// Accepts connections on 127.0.0.1 (port 0) on its own thread; connection n gets reply
/// n (the last one repeats). Records each request (head and body).
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Reply> replies)
        : replies_(std::move(replies)), acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ctx_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    /// Replies made from the port the server listens on (a card that names its own address).
    struct FromPort {
        explicit FromPort(std::function<std::vector<Reply>(int port)> m) : make(std::move(m)) {}
        std::function<std::vector<Reply>(int port)> make;
    };
    /// On the given port (0: a free one).
    explicit ScriptedServer(const FromPort& from_port, unsigned short port = 0)
        : acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        port_ = acceptor_.local_endpoint().port();
        replies_ = from_port.make(port_);
        asio::co_spawn(ctx_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~ScriptedServer() {
        asio::post(ctx_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            for (auto& s : open_) s->close(ec);
            ctx_.stop();
        });
        thread_.join();
    }

    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    velk::a2a::AgentCard card() const {
        velk::a2a::AgentCard c;
        c.name = "scripted";
        c.description = "scripted peer";
        c.url = url();
        c.version = "1.0.0";
        return c;
    }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

private:
    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            int n = connections_++;
            auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
            open_.push_back(s);
            const Reply& r = replies_.empty() ? empty_ : replies_[std::min<std::size_t>(n, replies_.size() - 1)];
            asio::co_spawn(ctx_, serve(s, r), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> s, const Reply& reply) {
        std::string buf;
        auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::size_t length = 0;
        {
            std::string head = buf.substr(0, n);
            std::string lower = head;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto pos = lower.find("content-length:");
            if (pos != std::string::npos) length = std::stoul(head.substr(pos + 15));
        }
        while (buf.size() < n + length) {
            auto [ec2, m] = co_await asio::async_read(*s, asio::dynamic_buffer(buf), asio::transfer_at_least(1),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec2) break;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(buf);
        }
        asio::steady_timer timer(ctx_);
        for (auto& [delay, bytes] : reply.pieces) {
            if (delay.count() > 0) {
                timer.expires_after(delay);
                auto [te] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                if (te) co_return;
            }
            auto [we, w] = co_await asio::async_write(*s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
            if (we) co_return;
        }
        if (reply.hold_open) co_return;  // closed when the server stops
        boost::system::error_code ignored;
        s->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        s->close(ignored);
    }

    std::vector<Reply> replies_;
    Reply empty_;
    asio::io_context ctx_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> open_;
    std::atomic<int> connections_{0};
};

/// Records the connector's log lines (level, text, whether an exception is attached).
class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
        bool has_exception;
    };

    explicit LogCapture(std::string_view logger_name = "velk_agents.utils.a2a_connector")
        : logger_(velk_agents::utils::LoggerManager().get_logger(logger_name)),
          handler_(std::make_shared<Sink>()) {
        previous_level_ = logger_.level();
        logger_.set_level(velk::logging::DEBUG);
        logger_.add_handler(handler_);
    }
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(previous_level_);
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(handler_->mutex);
        return handler_->lines;
    }
    std::vector<std::string> texts(int level) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.level == level) out.push_back(l.text);
        return out;
    }

private:
    struct Sink : velk::logging::Handler {
        void emit(velk::logging::LogRecord& r) override {
            std::lock_guard lock(mutex);
            lines.push_back({r.levelno, r.msg, static_cast<bool>(r.exc_info)});
        }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };
    velk::logging::Logger& logger_;
    std::shared_ptr<Sink> handler_;
    int previous_level_ = 0;
};

// ---- builders of protocol JSON

inline json::value rpc_result(const json::value& result) {
    return json::object{{"jsonrpc", "2.0"}, {"id", "req"}, {"result", result}};
}
inline json::value rpc_error(int code, std::string_view message) {
    return json::object{{"jsonrpc", "2.0"}, {"id", "req"}, {"error", json::object{{"code", code}, {"message", message}}}};
}

inline json::array text_parts(const std::vector<std::string>& texts) {
    json::array parts;
    for (auto& t : texts) parts.push_back(json::object{{"kind", "text"}, {"text", t}});
    return parts;
}

inline json::value status_update(std::string_view state, bool final, const json::array& parts,
                                 std::optional<json::object> message_metadata = std::nullopt, bool with_message = true) {
    json::object status{{"state", state}};
    if (with_message) {
        json::object msg{{"kind", "message"}, {"messageId", "m"}, {"role", "agent"}, {"parts", parts}};
        if (message_metadata) msg["metadata"] = *message_metadata;
        status["message"] = std::move(msg);
    }
    return json::object{{"kind", "status-update"}, {"taskId", "t1"}, {"contextId", "c1"},
                        {"status", std::move(status)}, {"final", final}};
}

inline json::value artifact_update(std::string_view id, std::optional<std::string> name, const json::array& parts,
                                   json::value last_chunk = nullptr, std::optional<json::object> metadata = std::nullopt) {
    json::object artifact{{"artifactId", id}, {"parts", parts}};
    if (name) artifact["name"] = *name;
    json::object e{{"kind", "artifact-update"}, {"taskId", "t1"}, {"contextId", "c1"}, {"artifact", std::move(artifact)}};
    if (!last_chunk.is_null()) e["lastChunk"] = last_chunk;
    if (metadata) e["metadata"] = *metadata;
    return e;
}

inline json::value task(std::string_view state, const json::array& artifacts, const json::array& status_parts = {}) {
    json::object status{{"state", state}};
    if (!status_parts.empty())
        status["message"] = json::object{{"kind", "message"}, {"messageId", "m"}, {"role", "agent"}, {"parts", status_parts}};
    json::object t{{"kind", "task"}, {"id", "t1"}, {"contextId", "c1"}, {"status", std::move(status)}};
    if (!artifacts.empty()) t["artifacts"] = artifacts;
    return t;
}

inline json::value artifact(std::string_view id, std::optional<std::string> name, const json::array& parts) {
    json::object a{{"artifactId", id}, {"parts", parts}};
    if (name) a["name"] = *name;
    return a;
}

/// Runs an awaitable made by `make` on a fresh loop and returns its value.
template <class F>
auto run(F&& make) {
    return velk::run_sync(std::forward<F>(make));
}

/// Every chunk of one `astream_to_agent` call.
inline std::vector<velk_agents::utils::A2AClientChunk> stream_all(const velk::a2a::AgentCard& card,
                                                                  json::value message, json::object kwargs = {}) {
    return run([&]() -> asio::awaitable<std::vector<velk_agents::utils::A2AClientChunk>> {
        auto s = velk_agents::utils::A2AConnector::astream_to_agent(card, message, kwargs);
        co_return co_await s.collect();
    });
}

}  // namespace velk_test
