// libFuzzer target for the A2A JSON decoders: any input either decodes or raises
// InvalidData (never a crash, a hang or another exception), and what decodes writes back
// to JSON that decodes to the same record.
#include <a2a/stream_decoder.hpp>
#include <a2a/types.hpp>

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace json = boost::json;
namespace a2a = velk::a2a;

namespace {

template <class T>
void check_round_trip(const json::value& v) {
    T first;
    try {
        first = json::value_to<T>(v);
    } catch (const a2a::InvalidData&) {
        return;
    }
    json::value written = json::value_from(first);
    json::value again = json::value_from(json::value_to<T>(written));
    if (written != again) std::abort();
}

void check_stream_response(std::string_view data) {
    try {
        auto r = a2a::decode_streaming_response(data);
        if (auto* s = std::get_if<a2a::SendStreamingMessageSuccessResponse>(&r)) {
            json::value written = json::value_from(s->result);
            json::value again = json::value_from(a2a::decode_stream_result(written));
            if (written != again) std::abort();
        }
    } catch (const a2a::InvalidData&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_stream_response(text);

    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (!ec) {
        check_round_trip<a2a::AgentCard>(v);
        check_round_trip<a2a::Message>(v);
        check_round_trip<a2a::Task>(v);
        check_round_trip<a2a::MessageSendParams>(v);
        check_round_trip<a2a::JsonRpcRequest>(v);
        check_round_trip<a2a::JsonRpcErrorResponse>(v);
        check_round_trip<a2a::SendStreamingMessageRequest>(v);
        try {
            (void)a2a::decode_send_response(v);
        } catch (const a2a::InvalidData&) {
        }
    }

    // The same bytes as an event stream body, fed in two pieces.
    try {
        a2a::StreamDecoder decoder(1 << 16);
        std::vector<a2a::SendStreamingMessageResponse> out;
        decoder.feed(text.substr(0, size / 2), out);
        decoder.feed(text.substr(size / 2), out);
        decoder.finish();
    } catch (const velk::Error&) {
        // InvalidData or the SSE decoder's size cap
    }
    return 0;
}
