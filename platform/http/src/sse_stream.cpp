/*
 * Turns the byte chunks of a response into a stream of decoded events, keeping one parser for the
 * whole response so that events may span chunks.
 */
#include <http/sse.hpp>

#include <deque>

namespace velk::http {

velk::AsyncStream<SseEvent> sse_events(std::unique_ptr<ResponseStream> stream, std::size_t max_event_size) {
    // Shared ownership keeps the lambda copyable, which a captured unique_ptr would not.
    std::shared_ptr<ResponseStream> owned(std::move(stream));
    return velk::AsyncStream<SseEvent>(
        [owned, max_event_size](velk::AsyncStream<SseEvent>::Writer out) -> boost::asio::awaitable<void> {
            SseParser parser(max_event_size);
            std::vector<SseEvent> ready;
            while (true) {
                auto bytes = co_await owned->read_some();
                if (!bytes) break;
                // feed() appends, so events already yielded must be removed first.
                ready.clear();
                parser.feed(*bytes, ready);
                for (auto& ev : ready) {
                    SseEvent item = std::move(ev);
                    co_await out.yield(std::move(item));
                }
            }
            owned->close();
        });
}

}  // namespace velk::http
