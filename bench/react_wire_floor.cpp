// The floor of the end-to-end agent benchmark: a bare Boost.Beast program that makes the
// same wire exchanges as the ReAct weather server of the examples for one message/stream
// task, with no agent work. For every POST it writes the stream's header with the
// "submitted" and "working" events, calls the model server with the agent's first request
// (the tool call), writes the tool-call and tool-result events, calls the model server with
// the agent's second request (the answer), and writes the artifact and the final event.
// Each client connection keeps one keep-alive connection to the model server, as the
// agent's invoker does. No JSON-RPC dispatch, no task store, no graph, no tool.
//
//   react_wire_floor <model base url, e.g. http://127.0.0.1:PORT/v1>
//     prints its port, serves until SIGINT/SIGTERM

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// With this token an await gives back a tuple whose first element is the error code, where plain
// use_awaitable would throw. That is why the network calls below unpack into two names and test
// the first.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The agent's two model requests, as the weather server sends them for a "chunks:1" query.
constexpr std::string_view SYSTEM_AND_USER =
    R"({"role":"system","content":"You are a weather agent that provides weather information for cities. Always use the weather_tool for looking up weather data. Format your responses clearly and professionally."},{"role":"user","content":"chunks:1"})";
// Ends with the brace that closes the whole request object, so it has to come last, after the
// messages array is closed.
constexpr std::string_view TOOLS =
    R"("tools":[{"type":"function","function":{"name":"weather_tool","description":"Gets the weather for a specified city.\n\n    Args:\n        city: The name of the city to get weather for.\n\n    Returns:\n        A string describing the weather conditions.\n    ","parameters":{"required":["city"],"properties":{"city":{"type":"string"}},"type":"object"}}}],"temperature":0.0})";
// Two array elements joined by a comma, without brackets. The arguments value is itself JSON
// inside a string, hence the escaped quotes in it.
constexpr std::string_view TOOL_TURN =
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_weather","type":"function","function":{"name":"weather_tool","arguments":"{\"city\":\"tokyo\"}"}}]},{"role":"tool","content":"25°C, Clear skies","tool_call_id":"call_weather"})";

// The six events of one task, with the ids and texts of a typical task.
constexpr std::string_view TASK = R"("taskId":"14f4992c-37dd-441f-8f9b-8c9eaf0f7d09","contextId":"d804d786-ea95-4807-a9bd-52e65dfff40b")";

// Wraps a result in a JSON-RPC reply and frames it as one server-sent event. The blank line ends
// the event, so a raw line break inside the result would split it.
std::string event(std::string_view result) {
    std::string out = "data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":";
    out += result;
    out += "}\n\n";
    return out;
}

// Frames one HTTP chunk: the length in hex, counted in bytes, then the data. A 26-byte payload
// gets the prefix "1a". The payload must not be empty, because a zero length marks the end of the
// body. Sixteen hex digits, the line end and the terminating null fit in the 24 bytes.
std::string chunked(const std::string& payload) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    return std::string(size, static_cast<std::size_t>(n)) + payload + "\r\n";
}

struct Wire {
    std::string first_request, second_request;  // bodies to the model server
    std::string head_and_start, tool_events, end_events;
};

// Does all formatting once at startup, so that serving a task only writes ready strings. The raw
// literals are cut around the task ids: the piece before them ends with a comma and the piece
// after them starts with one or closes the object.
Wire make_wire() {
    Wire w;
    std::string base = R"({"model":"gpt-4.1","messages":[)";
    w.first_request = base + std::string(SYSTEM_AND_USER) + "]," + std::string(TOOLS);
    // Repeats the system and user messages before the tool turn, since a chat completions request
    // carries the whole conversation.
    w.second_request = base + std::string(SYSTEM_AND_USER) + "," + std::string(TOOL_TURN) + "]," + std::string(TOOLS);
    const std::string t(TASK);
    std::string start =
        event(R"({"kind":"status-update",)" + t +
              R"(,"status":{"state":"submitted","timestamp":"2026-12-17T16:13:12.296311+00:00"},"final":false})") +
        event(R"({"kind":"status-update",)" + t +
              R"(,"status":{"state":"working","timestamp":"2026-12-17T16:13:12.296377+00:00"},"final":false})");
    std::string tools =
        event(R"({"kind":"status-update",)" + t +
              R"(,"status":{"state":"working","message":{"kind":"message","messageId":"188a81b8-957d-4911-bdbf-10fe44c3ad4c","role":"agent","parts":[{"kind":"text","text":"Processing with tools: weather_tool"}],)" +
              t +
              R"(,"metadata":{"status":"running","tool_info":{"tool_calls":[{"name":"weather_tool","args":{"city":"tokyo"}}],"status":"running"},"step_usage":{"input_tokens":30,"output_tokens":8,"total_tokens":38}}},"timestamp":"2026-12-17T16:13:12.304575+00:00"},"final":false})") +
        event(R"({"kind":"status-update",)" + t +
              R"(,"status":{"state":"working","message":{"kind":"message","messageId":"caf8c8a6-3282-46d7-9313-e5b9152ced19","role":"agent","parts":[{"kind":"text","text":"Completed weather_tool"}],)" +
              t +
              R"(,"metadata":{"status":"finished","time":1.0008811950683594E-3,"tool_info":{"name":"weather_tool","args":{"city":"tokyo"},"output":"25°C, Clear skies","execution_time":1.0008811950683594E-3}}},"timestamp":"2026-12-17T16:13:12.305275+00:00"},"final":false})");
    std::string end =
        event(R"({"kind":"artifact-update",)" + t +
              R"(,"artifact":{"artifactId":"00582c0a-7f7e-426b-9ef5-608db39cdec0","name":"final_response","description":"Streaming response from the agent.","parts":[{"kind":"text","text":"The weather in Tokyo is 25°C, Clear skies."}]},"append":false,"lastChunk":true,"metadata":{"status":"finished","time":1.0008811950683594E-3,"step_usage":{"input_tokens":40,"output_tokens":12,"total_tokens":52},"total_usage":{"input_tokens":70,"output_tokens":20,"total_tokens":90}}})") +
        event(R"({"kind":"status-update",)" + t +
              R"(,"status":{"state":"completed","message":{"kind":"message","messageId":"5424b1e2-7d18-4408-9e57-3f2a0083d235","role":"agent","parts":[{"kind":"text","text":"Task completed successfully."}],)" +
              t + R"(},"timestamp":"2026-12-17T16:13:12.305773+00:00"},"final":true})");
    // The header announces no length, so chunk framing alone tells the client where the body ends.
    // The first chunk travels in the same write as the header.
    w.head_and_start =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nServer: velk\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        chunked(start);
    w.tool_events = chunked(tools);
    // The zero-length chunk ends the response; without it the client would keep waiting and could
    // not reuse the connection.
    w.end_events = chunked(end) + "0\r\n\r\n";
    return w;
}

struct Model {
    std::string host, port, target;
};

Model parse_model(std::string url) {
    Model m;
    auto rest = url.substr(url.find("://") + 3);
    auto slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the authority.
    auto authority = rest.substr(0, slash);
    m.target = (slash == std::string::npos ? std::string() : rest.substr(slash)) + "/chat/completions";
    auto colon = authority.find(':');
    m.host = authority.substr(0, colon);
    m.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    return m;
}

// One model call on the session's keep-alive connection; opens it when closed.
asio::awaitable<bool> call_model(beast::tcp_stream& model_conn, beast::flat_buffer& buffer, const Model& m,
                                 const std::string& body) {
    // True on a session's first call and again after the close at the end of this function.
    if (!model_conn.socket().is_open()) {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [re, endpoints] = co_await resolver.async_resolve(m.host, m.port, tuple);
        if (re) co_return false;
        auto [ce, ep] = co_await model_conn.async_connect(endpoints, tuple);
        if (ce) co_return false;
        model_conn.socket().set_option(tcp::no_delay(true));
    }
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, m.target, 11};
    req.set(bhttp::field::host, m.host + ":" + m.port);
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::authorization, "Bearer floor");
    req.keep_alive(true);
    req.body() = body;
    // Derives Content-Length from the body, so it must follow the body assignment.
    req.prepare_payload();
    auto [we, wn] = co_await bhttp::async_write(model_conn, req, tuple);
    if (we) co_return false;
    bhttp::response<bhttp::string_body> res;
    // The buffer belongs to the session because a read may take in bytes beyond the current
    // message, which the next read needs.
    auto [rd, rn] = co_await bhttp::async_read(model_conn, buffer, res, tuple);
    if (rd || res.result() != bhttp::status::ok) co_return false;
    // The server will drop this connection, so close our end too; otherwise the next call would
    // see an open socket and write to a dead peer.
    if (!res.keep_alive()) model_conn.close();
    co_return true;
}

// Owns the client socket, but only refers to the wire texts and the model address, which must
// outlive it. The request's method, path and body are not looked at: whatever arrives gets the
// same exchange.
asio::awaitable<void> session(tcp::socket socket, const Wire& wire, const Model& model) {
    beast::flat_buffer buffer, model_buffer;
    beast::tcp_stream model_conn(socket.get_executor());
    socket.set_option(tcp::no_delay(true));
    while (true) {
        bhttp::request<bhttp::string_body> req;
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, tuple);
        // A client that closes between requests also ends up here, as an end-of-stream error.
        if (ec) co_return;
        auto [e1, n1] = co_await asio::async_write(socket, asio::buffer(wire.head_and_start), tuple);
        if (e1) co_return;
        // The 200 header is already out, so a failed model call cannot become an error status; the
        // session ends and the client sees the stream break off before its last chunk.
        if (!co_await call_model(model_conn, model_buffer, model, wire.first_request)) co_return;
        auto [e2, n2] = co_await asio::async_write(socket, asio::buffer(wire.tool_events), tuple);
        if (e2) co_return;
        if (!co_await call_model(model_conn, model_buffer, model, wire.second_request)) co_return;
        auto [e3, n3] = co_await asio::async_write(socket, asio::buffer(wire.end_events), tuple);
        if (e3 || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Wire& wire, const Model& model) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        if (ec) co_return;
        // Spawned rather than awaited, so the loop can accept the next client while this session
        // runs.
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), wire, model), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: react_wire_floor <model base url>\n");
        return 2;
    }
    // Declared before the context, and so destroyed after it, because sessions still suspended at
    // shutdown hold references to both values.
    const Wire wire = make_wire();
    const Model model = parse_model(argv[1]);
    asio::io_context ctx(1);
    // The constructor binds and listens, so the system has picked the port before it is printed,
    // and a client may connect as soon as it reads it.
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%d\n", acceptor.local_endpoint().port());
    // Stdout is usually block-buffered when piped, and a reader would otherwise not see the port
    // while run() blocks.
    std::fflush(stdout);
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    // Stopping makes run() return without waiting for open sessions to finish.
    signals.async_wait([&](boost::system::error_code, int) { ctx.stop(); });
    asio::co_spawn(ctx, accept_loop(acceptor, wire, model), asio::detached);
    ctx.run();
    return 0;
}
