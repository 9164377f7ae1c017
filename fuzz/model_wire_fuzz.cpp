// libFuzzer target for the road from a model's answer to the A2A events that carry it: the
// OpenAI, Anthropic and Gemini decoders (a whole answer, or the same bytes as a stream of
// events) either decode or raise InvokerError; what decodes goes into a status update (tool
// calls and usage in its metadata, as the agents report them) and an artifact update (the
// text), and what is written must be JSON that reads back, with no non-finite number in it.
#include <a2a/types.hpp>
#include <http/sse_parser.hpp>
#include <velk_inference/lm_invoker/errors.hpp>
#include <velk_inference/lm_invoker/wire.hpp>

#include <velk/json_read.hpp>

#include <boost/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace json = boost::json;
namespace a2a = velk::a2a;
namespace li = velk_inference::lm_invoker;

namespace {

bool all_finite(const json::value& v) {
    switch (v.kind()) {
        case json::kind::double_: return std::isfinite(v.get_double());
        case json::kind::array:
            for (const auto& e : v.get_array())
                if (!all_finite(e)) return false;
            return true;
        case json::kind::object:
            for (const auto& [k, e] : v.get_object())
                if (!all_finite(e)) return false;
            return true;
        default: return true;
    }
}

// The text must be JSON by the strictest reading (Boost's own parser, which takes no lone
// surrogate and no infinity), and read back to the same event.
template <class Event>
void check_written(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) std::abort();
    if (!all_finite(v)) std::abort();
    // Read back as the system reads it (decimals correctly rounded), it writes the same.
    json::value ours = velk::read_json(text, ec);
    if (ec) std::abort();
    std::string again;
    a2a::write_json(again, json::value_to<Event>(ours));
    if (again != text) {
        fprintf(stderr, "WROTE %s\nAGAIN %s\n", text.c_str(), again.c_str());
        std::abort();
    }
}

void report(const velk_inference::LMOutput& out) {
    json::array calls;
    for (const auto& c : out.tool_calls) calls.push_back(json::object{{"id", c.id}, {"name", c.name}, {"args", c.args}});
    json::object metadata{{"tool_info", json::object{{"tool_calls", std::move(calls)}, {"status", "running"}}},
                          {"finish_reason", out.finish_reason}};
    if (out.token_usage)
        metadata["token_usage"] = json::object{{"input_tokens", out.token_usage->input_tokens},
                                               {"output_tokens", out.token_usage->output_tokens}};

    a2a::TaskStatusUpdateEvent status;
    status.task_id = "t";
    status.context_id = "c";
    status.status.state = a2a::TaskState::working;
    a2a::Message message;
    message.message_id = "m";
    message.role = a2a::Role::agent;
    message.parts.push_back(a2a::TextPart{out.response, std::nullopt});
    status.status.message = std::move(message);
    status.metadata = std::move(metadata);
    std::string written;
    a2a::write_json(written, status);
    check_written<a2a::TaskStatusUpdateEvent>(written);

    a2a::TaskArtifactUpdateEvent artifact;
    artifact.task_id = "t";
    artifact.context_id = "c";
    artifact.artifact.artifact_id = "a";
    artifact.artifact.name = "streaming_response";
    artifact.artifact.parts.push_back(a2a::TextPart{out.response, std::nullopt});
    artifact.append = true;
    std::string plain, fast;
    a2a::write_json(plain, artifact);
    check_written<a2a::TaskArtifactUpdateEvent>(plain);
    a2a::ArtifactUpdateWriter writer;
    writer.write(fast, artifact);
    if (fast != plain) std::abort();
}

const li::ProviderWire& wire_of(std::uint8_t selector) {
    switch (selector % 3) {
        case 0: return li::openai_wire();
        case 1: return li::anthropic_wire();
        default: return li::google_wire();
    }
}

void whole(const li::ProviderWire& wire, std::string_view text) {
    boost::system::error_code ec;
    json::value body = velk::read_json(text, ec);
    if (ec) return;
    try {
        report(wire.parse_response(body));
    } catch (const li::InvokerError&) {
    }
}

// Each line is one event's data; the accumulator sees them in order, as the invoker feeds it.
void streamed(const li::ProviderWire& wire, std::string_view text) {
    auto acc = wire.make_accumulator();
    try {
        std::size_t at = 0;
        while (at <= text.size() && !acc->done()) {
            std::size_t nl = text.find('\n', at);
            if (nl == std::string_view::npos) nl = text.size();
            velk::http::SseEvent ev;
            ev.data = std::string(text.substr(at, nl - at));
            for (auto& piece : acc->feed(ev)) {
                velk_inference::LMOutput partial;
                partial.response = std::move(piece);
                report(partial);
            }
            at = nl + 1;
        }
        report(acc->finish());
    } catch (const li::InvokerError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto& wire = wire_of(data[0]);
    if (data[0] & 0x80) streamed(wire, text);
    else whole(wire, text);
    return 0;
}
