#include "a2a/stream_decoder.hpp"

namespace velk::a2a {

void StreamDecoder::feed(std::string_view bytes, std::vector<SendStreamingMessageResponse>& out) {
    events_.clear();
    parser_.feed(bytes, events_);
    for (auto& e : events_) {
        if (e.data.empty()) continue;
        out.push_back(decode_streaming_response(std::string_view(e.data)));
    }
}

void StreamDecoder::finish() {
    // An event that no blank line closed is incomplete: the event-stream rules drop it at end
    // of stream, and the stream ends normally. A cut inside the HTTP framing itself (a short
    // chunked body) already failed in the transport.
    parser_ = http::SseParser(max_event_size_);
    events_.clear();
}

}  // namespace velk::a2a
