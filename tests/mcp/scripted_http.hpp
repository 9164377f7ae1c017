/*
 * Plays the server side of an HTTP conversation under a test's control. The acceptor thread starts
 * a worker for each connection; the worker reads a request, records it, wakes waiting threads and
 * then runs the script, which writes its answer through ScriptedConn. Nothing is added to what the
 * script writes, so it must send a complete response, for which the free functions build heads,
 * chunks, events and JSON-RPC bodies. The recorded requests and open sockets are shared between
 * threads under one mutex, and the stop flag is atomic.
 */
#pragma once
// An HTTP/1.1 server on loopback that sends exactly the bytes a test script writes:
// status lines, headers, SSE frames in chunks, early closes. One thread per connection,
// keep-alive honoured, every request recorded so that a script can wait for the client.

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mcp_test {

struct ScriptedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    boost::json::value json;  // the body parsed, null when it is not JSON
    int connection = 0;       // which accepted connection carried it (1, 2, ...)
    std::chrono::steady_clock::time_point at;

    // Pass the name in lower case, as the map's keys are. A missing header and an empty one both
    // give an empty string.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    // Empty for a body that is not an object or has no string method, which is how answered()
    // tells a response from a request.
    std::string rpc_method() const {
        if (!json.is_object()) return "";
        const auto* m = json.as_object().if_contains("method");
        return m && m->is_string() ? std::string(m->get_string()) : std::string();
    }
    // A missing id and an explicit null both come back as null.
    boost::json::value rpc_id() const {
        if (!json.is_object()) return nullptr;
        const auto* id = json.as_object().if_contains("id");
        return id ? *id : boost::json::value(nullptr);
    }
};

/// What a script writes on one connection.
class ScriptedConn {
public:
    // Borrows the descriptor: serve() opened this wrapper around it and closes it at the end.
    explicit ScriptedConn(int fd) : fd_(fd) {}
    void write(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // send may accept only part of the bytes, so the loop goes on from the offset.
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process. After an error the remaining bytes are dropped silently.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    /// Ends the connection after this answer.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

private:
    int fd_;
    // Only a mark. The script can still write after close(); serve() looks at the mark once the
    // script has returned.
    bool closed_ = false;
};

// Each extra header must bring its own "\r\n", since the blank line that ends the head follows
// directly.
inline std::string http_json(const std::string& body, const std::string& extra_headers = "", int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}
// The zero length tells the client that no body follows, so the connection can carry the next
// request.
inline std::string http_empty(int status, const std::string& reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\n\r\n";
}
// Only the head. The body follows as chunk() pieces, and the client sees the stream as unfinished
// until last_chunk() or the end of the connection.
inline std::string sse_head(const std::string& extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n" +
           extra_headers + "\r\n";
}
/// One chunk of a chunked body.
inline std::string chunk(const std::string& data) {
    // The size line is hexadecimal: 26 bytes of data give "1a". Empty data would give a size of 0,
    // the same bytes as last_chunk(), and so end the body.
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", data.size());
    return len + data + "\r\n";
}
inline std::string last_chunk() { return "0\r\n\r\n"; }
/// An SSE "message" event carrying `json`, in one chunk.
inline std::string sse_message(const std::string& json, const std::string& fields = "") {
    // `fields` goes in front of the event line and needs its own line ends, such as "id: 5\n". The
    // JSON must stay on one line, because only its first line gets the data prefix.
    return chunk(fields + "event: message\ndata: " + json + "\n\n");
}
// The id is a JSON value, so a string or number goes back with the type it came with.
inline std::string rpc_result(const boost::json::value& id, const boost::json::value& result) {
    return boost::json::serialize(boost::json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}
inline boost::json::object text_content(const std::string& text) {
    return boost::json::object{
        {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", text}}}}};
}

class ScriptedHttpServer {
public:
    using Script = std::function<void(const ScriptedRequest&, ScriptedConn&, ScriptedHttpServer&)>;

    explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, so servers in parallel tests do not collide.
        // getsockname then reads back the chosen one for url().
        addr.sin_port = 0;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket is listening and the port is known.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters. The flag is set first so that woken threads see it; the shutdowns then
    // release threads blocked in accept and recv, and the notification releases wait_for. The
    // acceptor is joined before the workers because it is the one adding to their list. A
    // connection accepted too late for the shutdown loop finds the flag set before its first read.
    ~ScriptedHttpServer() {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            // Shuts down without closing, since each worker closes its own descriptor.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listen_);
    }

    std::string url(const std::string& path = "/mcp") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return accepted_; }
    bool stopping() const { return stopping_; }

    std::vector<ScriptedRequest> requests() const {
        // Returns a copy taken under the lock, so the caller can read it while workers go on
        // recording.
        std::lock_guard lock(mutex_);
        return seen_;
    }

    /// Waits until `done` holds for the requests seen so far; false on time-out.
    bool wait_for(const std::function<bool(const std::vector<ScriptedRequest>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        // `done` runs with the mutex held, so it must use the vector it is given and not call
        // requests(), which would lock the same mutex again. A stopping server gives false even
        // when the condition holds.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return stopping_ || done(seen_); }) && !stopping_;
    }

    /// True once a POST carried the answer to the server request `id` (result or error).
    static bool answered(const std::vector<ScriptedRequest>& seen, const boost::json::value& id, bool error) {
        for (const auto& r : seen) {
            // Client and server number their requests independently, so the client's own request
            // may carry the same id. Entries with a method are therefore skipped.
            if (!r.json.is_object() || r.rpc_id() != id || !r.rpc_method().empty()) continue;
            if (r.json.as_object().contains(error ? "error" : "result")) return true;
        }
        return false;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) {
                if (stopping_) break;
                continue;
            }
            // Small writes go out at once instead of being gathered, so chunks a script sends
            // separately are not held back.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int number = ++accepted_;
            // The descriptor is listed before its worker starts, so the destructor can find and
            // wake that worker.
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    void serve(int fd, int number) {
        // Outlives a single request: bytes received beyond the current one stay here and begin the
        // next.
        std::string buf;
        char tmp[65536];
        ScriptedConn conn(fd);
        while (!stopping_ && !conn.closed()) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                // Zero means the peer closed, negative an error. The jump leaves both loops and
                // still reaches the cleanup.
                if (n <= 0) goto done;
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            ScriptedRequest req;
            req.connection = number;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            auto line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            // For "POST /mcp HTTP/1.1" the spaces are at 4 and 9, so the target is the 4
            // characters from position 5.
            auto sp1 = first.find(' '), sp2 = first.rfind(' ');
            req.method = first.substr(0, sp1);
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            // The head was cut before its final blank line, so a request without header fields has
            // no line end here and the field loop is skipped.
            std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                auto next = head.find("\r\n", pos);
                if (next == std::string::npos) next = head.size();
                std::string field = head.substr(pos, next - pos);
                auto colon = field.find(':');
                if (colon != std::string::npos) {
                    std::string name = field.substr(0, colon);
                    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::string value = field.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    // A repeated name keeps its last value.
                    req.headers[name] = value;
                }
                pos = next + 2;
            }
            std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
            while (buf.size() < length) {
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) goto done;
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            req.body = buf.substr(0, length);
            buf.erase(0, length);
            boost::system::error_code ec;
            // The error_code overload does not throw; an empty body, as a GET has, also counts as
            // an error and gives null.
            req.json = boost::json::parse(req.body, ec);
            if (ec) req.json = nullptr;
            req.at = std::chrono::steady_clock::now();
            {
                // Recorded before the script runs, so the script finds its own request in the
                // list. The lock ends with this block because the script may call requests() or
                // wait_for().
                std::lock_guard lock(mutex_);
                seen_.push_back(req);
            }
            changed_.notify_all();
            // Marked before the script runs: this request is still answered, then the loop ends.
            if (req.header("connection") == "close") conn.close();
            script_(req, conn, *this);
        }
    done:
        // Closing and unlisting happen under one lock. Otherwise the destructor could shut down a
        // descriptor number that had already been closed and given to something else.
        std::lock_guard lock(mutex_);
        ::close(fd);
        std::erase(open_, fd);
    }

    Script script_;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    // Guards seen_, open_ and additions to workers_; mutable so that the const requests() can lock
    // it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ScriptedRequest> seen_;
    std::vector<int> open_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace mcp_test
