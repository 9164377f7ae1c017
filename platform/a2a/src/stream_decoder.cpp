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
    // A blank line dispatches whatever event is still open; if one comes out, the body
    // was cut inside it.
    events_.clear();
    parser_.feed("\n\n", events_);
    if (!events_.empty()) throw InvalidData("event stream ended in the middle of an event");
}

}  // namespace velk::a2a
