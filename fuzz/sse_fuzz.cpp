// Fuzzes the server-sent event decoder. Checks, for any input:
//  - feeding it whole and feeding it in pieces (split points taken from the input)
//    gives the same events and the same last id;
//  - re-encoding the events and decoding that gives the same events back.
#include <http/sse_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using velk::http::SseEvent;
using velk::http::SseParser;

namespace {

bool same(const std::vector<SseEvent>& a, const std::vector<SseEvent>& b, bool compare_retry) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id) return false;
        if (compare_retry && a[i].retry != b[i].retry) return false;
    }
    return true;
}

struct Outcome {
    std::vector<SseEvent> events;
    bool failed = false;
};

Outcome run(std::string_view input, std::string_view splits, std::size_t cap) {
    Outcome o;
    SseParser p(cap);
    try {
        std::size_t pos = 0, k = 0;
        while (pos < input.size()) {
            std::size_t n = input.size() - pos;
            if (k < splits.size()) n = std::min<std::size_t>(n, static_cast<unsigned char>(splits[k++]) % 7 + 1);
            p.feed(input.substr(pos, n), o.events);
            pos += n;
        }
    } catch (const velk::http::HttpError&) {
        o.failed = true;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t nsplit = data[0] % 32;
    if (nsplit + 1 > size) return 0;
    std::string_view splits(reinterpret_cast<const char*>(data + 1), nsplit);
    std::string_view input(reinterpret_cast<const char*>(data + 1 + nsplit), size - 1 - nsplit);

    const std::size_t cap = 1 << 20;
    Outcome whole = run(input, {}, cap);
    Outcome pieces = run(input, splits, cap);
    if (whole.failed != pieces.failed) std::abort();
    if (!whole.failed && !same(whole.events, pieces.events, true)) std::abort();
    if (whole.failed) return 0;

    // Round trip: the encoder's output decodes to the same events. Line breaks inside
    // event names and ids are replaced by the encoder, and a NUL-free id is required for
    // the decoder to keep it, so only compare events that survive unchanged.
    std::string encoded;
    std::vector<SseEvent> expected;
    std::optional<std::string> last_id;
    for (const auto& ev : whole.events) {
        if (ev.event.find_first_of("\r\n") != std::string::npos) return 0;
        if (ev.id && ev.id->find_first_of("\r\n") != std::string::npos) return 0;
        SseEvent copy = ev;
        // Ids persist; encode an id only when it changed, as a server would.
        if (copy.id == last_id) copy.id.reset();
        else last_id = copy.id;
        encoded += velk::http::format_sse(copy);
        expected.push_back(ev);
    }
    Outcome again = run(encoded, splits, cap * 4);
    if (again.failed) std::abort();
    // The decoder normalises line breaks in data to "\n".
    for (auto& ev : expected) {
        std::string norm;
        for (std::size_t i = 0; i < ev.data.size(); ++i) {
            if (ev.data[i] == '\r') {
                norm.push_back('\n');
                if (i + 1 < ev.data.size() && ev.data[i + 1] == '\n') ++i;
            } else {
                norm.push_back(ev.data[i]);
            }
        }
        ev.data = norm;
    }
    if (!same(expected, again.events, true)) std::abort();
    return 0;
}
