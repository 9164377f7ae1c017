#pragma once
/// @file
/// @brief `StreamDecoder`: the bytes of a `message/stream` answer to typed responses,
/// without I/O.

#include <a2a/types.hpp>

#include <http/sse_parser.hpp>

#include <cstddef>
#include <vector>

namespace velk::a2a {

/// @brief Feeds the raw body of an event stream through the SSE decoder and decodes each
/// event's data as one JSON-RPC response.
///
/// @par Errors
/// `feed` raises `InvalidData` for an event whose data is not a JSON-RPC response (not
/// JSON, no result or error, a malformed result), and `HttpError` (`body_too_large`) for
/// an event over the size cap. Events without data (keep-alive comments) give nothing.
/// `finish` drops an event that the body ended inside (no blank line closed it), as the
/// event-stream rules say; it never raises.
class StreamDecoder {
public:
    explicit StreamDecoder(std::size_t max_event_size = 16u * 1024u * 1024u)
        : max_event_size_(max_event_size), parser_(max_event_size) {}

    /// Feeds bytes; appends every response they complete to `out`.
    void feed(std::string_view bytes, std::vector<SendStreamingMessageResponse>& out);
    /// Ends the body: unfinished event data left over is dropped.
    void finish();

private:
    std::size_t max_event_size_;
    http::SseParser parser_;
    std::vector<http::SseEvent> events_;
};

}  // namespace velk::a2a
