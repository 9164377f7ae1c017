// The physical limit of the A2A server benchmark: a bare Boost.Beast server that answers
// every POST with the bytes our server sends for a "chunks:<N>" stream (a task, a
// working status, N artifact pieces, the completed status, each a JSON-RPC result in an
// SSE frame), in the same two writes: the header with the first events, then the rest
// with the end of the chunked body. No JSON-RPC, no task store, no agent.
//
//   a2a_bare_writer <chunks>     prints the port, serves until SIGINT/SIGTERM

#include <a2a/server/application.hpp>
#include <a2a/server/utils.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace srv = velk::a2a::server;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string chunked(const std::string& payload) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    return std::string(size, static_cast<std::size_t>(n)) + payload + "\r\n";
}

// The two writes of one answer, with the ids and texts of a typical task.
struct Answer {
    std::string first, rest;
};

Answer make_answer(int chunks) {
    const std::string task_id = "0f8d6b52-3c1e-4a57-9d7e-5b2a1c4e8f90", context_id = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    auto prefix = srv::sse_result_prefix(boost::json::value("1-0"));
    velk::a2a::Task task;
    task.id = task_id;
    task.context_id = context_id;
    task.status.state = velk::a2a::TaskState::submitted;
    velk::a2a::Message user;
    user.message_id = "m-1-0";
    user.role = velk::a2a::Role::user;
    user.parts.emplace_back(velk::a2a::TextPart{"chunks:" + std::to_string(chunks), std::nullopt});
    user.task_id = task_id;
    user.context_id = context_id;
    task.history = std::vector<velk::a2a::Message>{user};
    std::string events;
    srv::append_sse_result(events, prefix, srv::Event(task));
    velk::a2a::TaskStatusUpdateEvent working;
    working.task_id = task_id;
    working.context_id = context_id;
    working.status.state = velk::a2a::TaskState::working;
    working.status.timestamp = srv::utc_timestamp();
    srv::append_sse_result(events, prefix, srv::Event(working));

    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nServer: velk\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    Answer a;
    a.first = head + chunked(events);
    std::string body;
    const std::string artifact_id = "3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7";
    for (int i = 0; i <= chunks; ++i) {
        velk::a2a::TaskArtifactUpdateEvent e;
        e.task_id = task_id;
        e.context_id = context_id;
        e.artifact.artifact_id = artifact_id;
        e.artifact.name = "streaming_response";
        e.artifact.description = "Streaming response from the agent.";
        e.artifact.parts.emplace_back(velk::a2a::TextPart{i < chunks ? "c" + std::to_string(i) + " " : "done", std::nullopt});
        e.append = i > 0;
        e.last_chunk = i == chunks;
        srv::append_sse_result(body, prefix, srv::Event(e));
    }
    velk::a2a::TaskStatusUpdateEvent done;
    done.task_id = task_id;
    done.context_id = context_id;
    done.status.state = velk::a2a::TaskState::completed;
    done.status.message = srv::new_agent_text_message("Task completed successfully.", context_id, task_id);
    done.status.timestamp = srv::utc_timestamp();
    done.final = true;
    srv::append_sse_result(body, prefix, srv::Event(done));
    a.rest = chunked(body) + "0\r\n\r\n";
    return a;
}

asio::awaitable<void> session(tcp::socket socket, const Answer& answer) {
    beast::flat_buffer buffer;
    socket.set_option(tcp::no_delay(true));
    while (true) {
        bhttp::request<bhttp::string_body> req;
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, tuple);
        if (ec) co_return;
        auto [e1, n1] = co_await asio::async_write(socket, asio::buffer(answer.first), tuple);
        if (e1) co_return;
        auto [e2, n2] = co_await asio::async_write(socket, asio::buffer(answer.rest), tuple);
        if (e2 || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Answer& answer) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), answer), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int chunks = argc > 1 ? std::atoi(argv[1]) : 100;
    Answer answer = make_answer(chunks);
    asio::io_context ctx(1);
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%d\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) { ctx.stop(); });
    asio::co_spawn(ctx, accept_loop(acceptor, answer), asio::detached);
    ctx.run();
    return 0;
}
