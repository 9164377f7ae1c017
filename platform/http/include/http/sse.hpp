#pragma once
/// @file
/// @brief Server-sent events over a response stream (the decoder is in sse_parser.hpp).

#include <http/client.hpp>
#include <http/sse_parser.hpp>

#include <velk/async_stream.hpp>

#include <cstddef>
#include <memory>

namespace velk::http {

/// The events of a response body, read as they arrive. The stream ends with the body;
/// read errors (time-outs included) reach the consumer at `next()`. Closing the
/// `AsyncStream` closes the connection.
velk::AsyncStream<SseEvent> sse_events(std::unique_ptr<ResponseStream> stream,
                                       std::size_t max_event_size = 16u * 1024u * 1024u);

}  // namespace velk::http
