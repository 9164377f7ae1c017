// The server-sent event decoder and encoder. No I/O here: the fuzz target builds this
// file alone.
#include <http/sse_parser.hpp>

#include <limits>

namespace velk::http {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

// Counts the unfinished line, the collected data and the event name together, so the limit covers
// one event in progress rather than the whole stream. A total equal to the limit still passes.
void SseParser::check_size() const {
    if (line_.size() + data_.size() + event_.size() > max_event_size_)
        throw HttpError(HttpErrorCode::body_too_large,
                        "server-sent event larger than " + std::to_string(max_event_size_) + " bytes");
}

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
    // A byte order mark is skipped only at the very start of the stream, and may arrive
    // split over several feeds.
    if (!bom_checked_) {
        // Matches against the next expected mark byte, so a mark split as one byte and then two is
        // recognised across two feeds.
        while (!bytes.empty() && bom_.size() < kBom.size() && bytes.front() == kBom[bom_.size()]) {
            bom_.push_back(bytes.front());
            bytes.remove_prefix(1);
        }
        if (bom_.size() == kBom.size()) {
            bom_checked_ = true;
            bom_.clear();
        } else if (!bytes.empty()) {
            // Not a BOM after all: the bytes taken so far are ordinary stream bytes.
            bom_checked_ = true;
            std::string held = std::move(bom_);
            bom_.clear();
            // The flag is set before this call, so the nested feed goes straight to line splitting
            // and recursion stops at one level. The held bytes must go in before the rest of the
            // current input to keep stream order.
            if (!held.empty()) feed(held, out);
        } else {
            // Input ran out while a mark is still possible; the matched bytes wait in bom_ for the
            // next feed.
            return;
        }
    }

    std::size_t i = 0;
    while (i < bytes.size()) {
        // Treats CR LF as one line end even when the two bytes come in different feeds. Without
        // this the LF would read as a blank line and dispatch the event too early.
        if (after_cr_) {
            after_cr_ = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        std::size_t end = bytes.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            line_.append(bytes.substr(i));
            check_size();
            return;
        }
        std::string_view piece = bytes.substr(i, end - i);
        if (bytes[end] == '\r') after_cr_ = true;
        i = end + 1;
        // A line that lies wholly within this feed is passed on as a view, without a copy;
        // otherwise its end is joined to the part kept earlier.
        if (line_.empty()) {
            line(piece, out);
        } else {
            line_.append(piece);
            check_size();
            // line_ is emptied before the call because line() checks the size again after copying
            // the value, and the same text would otherwise count twice.
            std::string whole = std::move(line_);
            line_.clear();
            line(whole, out);
        }
    }
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
    if (text.empty()) {
        // A blank line dispatches only if a data line was seen. An empty data line counts, which
        // is why a flag is used and not the length of data_.
        if (has_data_) {
            SseEvent ev;
            ev.event = event_.empty() ? std::string("message") : std::move(event_);
            // Each data line appended "\n"; the last one is removed on dispatch.
            if (!data_.empty() && data_.back() == '\n') data_.pop_back();
            ev.data = std::move(data_);
            // The id is not reset after dispatch, so later events carry it until another id line
            // replaces it.
            ev.id = last_id_;
            ev.retry = event_retry_;
            out.push_back(std::move(ev));
        }
        data_.clear();
        event_.clear();
        has_data_ = false;
        event_retry_.reset();
        return;
    }
    if (text.front() == ':') return;

    std::string_view field = text, value;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    } else {
        // A line without a colon is a field name with an empty value: "data" alone adds an empty
        // line.
        value = {};
    }

    if (field == "data") {
        data_.append(value);
        data_.push_back('\n');
        has_data_ = true;
        check_size();
    } else if (field == "event") {
        event_.assign(value);
        check_size();
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
    } else if (field == "retry") {
        if (value.empty()) return;
        std::uint64_t n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return;
            auto d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161, a
            // final digit 5 gives exactly the 64-bit maximum and passes, while 6 is refused and
            // the line is ignored.
            if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return;
            n = n * 10 + d;
        }
        retry_ = n;
        event_retry_ = n;
    }
}

namespace {
// A line break inside a name or id would end the field and let the remainder be read as another
// field, so each CR or LF becomes a space.
void append_single_line(std::string& out, std::string_view value) {
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}
}  // namespace

std::string format_sse(const SseEvent& event) {
    std::string out;
    out.reserve(event.data.size() + 32);
    if (!event.event.empty() && event.event != "message") {
        out += "event: ";
        append_single_line(out, event.event);
        out += '\n';
    }
    if (event.id) {
        out += "id: ";
        append_single_line(out, *event.id);
        out += '\n';
    }
    if (event.retry) {
        out += "retry: " + std::to_string(*event.retry) + "\n";
    }
    std::string_view data = event.data;
    // Runs at least once, so empty data still writes a data line and the decoder dispatches the
    // event. "a\r\nb" becomes two data lines, and the decoder joins them as "a\nb".
    while (true) {
        std::size_t end = data.find_first_of("\r\n");
        out += "data: ";
        out.append(data.substr(0, end));
        out += '\n';
        if (end == std::string_view::npos) break;
        if (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ++end;
        data.remove_prefix(end + 1);
    }
    out += '\n';
    return out;
}

std::string format_sse_comment(std::string_view text) {
    std::string out = ": ";
    append_single_line(out, text);
    out += "\n\n";
    return out;
}

}  // namespace velk::http
