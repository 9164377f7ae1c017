#pragma once
/// @file
/// @brief Server-sent events without I/O: the event record, the decoder and the encoder.

#include <http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::http {

/// @brief One dispatched event.
struct SseEvent {
    /// The event type; "message" when the event had no `event` field.
    std::string event = "message";
    /// The data lines joined with "\n" (no trailing line break).
    std::string data;
    /// The last event id seen on the stream so far (ids persist across events, as in
    /// browsers); none until an `id` field arrives.
    std::optional<std::string> id;
    /// The reconnection time in milliseconds when this event carried a valid `retry`.
    std::optional<std::uint64_t> retry;
};

/// @brief Decodes a server-sent event stream from bytes.
///
/// Lines end with CRLF, LF or CR (a CRLF split between two feeds counts once). A line
/// starting with ":" is a comment. "field: value" and "field:value" (one leading space
/// removed) and a bare "field" (empty value) are the field forms; unknown fields are
/// ignored. A blank line dispatches the event when its data is not empty. A UTF-8 byte
/// order mark at the very start is skipped. At end of stream an unfinished event is
/// dropped. An `id` value containing NUL is ignored; `retry` counts only when it is all
/// ASCII digits.
class SseParser {
public:
    /// `max_event_size`: cap in bytes on one event's buffered line and data; more fails
    /// with `HttpError` (`body_too_large`).
    explicit SseParser(std::size_t max_event_size = 16u * 1024u * 1024u)
        : max_event_size_(max_event_size) {}

    /// Feeds bytes; appends every event they complete to `out`.
    void feed(std::string_view bytes, std::vector<SseEvent>& out);
    /// Feeds bytes; answers the events they complete.
    std::vector<SseEvent> feed(std::string_view bytes) {
        std::vector<SseEvent> out;
        feed(bytes, out);
        return out;
    }

    /// The last event id seen, if any (what a reconnecting client sends as Last-Event-ID).
    const std::optional<std::string>& last_event_id() const noexcept { return last_id_; }
    /// The last valid `retry` value seen, if any.
    std::optional<std::uint64_t> retry() const noexcept { return retry_; }

private:
    void line(std::string_view line, std::vector<SseEvent>& out);
    void check_size() const;

    std::size_t max_event_size_;
    std::string line_;
    std::string data_;
    std::string event_;
    bool has_data_ = false;
    std::optional<std::uint64_t> event_retry_;
    std::optional<std::string> last_id_;
    std::optional<std::uint64_t> retry_;
    bool after_cr_ = false;
    bool bom_checked_ = false;
    std::string bom_;
};

/// Encodes one event: an "event:" line when `event` is neither empty nor "message", an "id:" line when
/// `id` is set, a "retry:" line when `retry` is set, one "data:" line per line of `data`
/// (split at CRLF, LF or CR), then a blank line. Line breaks inside `event` or `id` are
/// replaced by spaces so they cannot inject fields.
std::string format_sse(const SseEvent& event);

/// A comment line (": text\n\n"), the usual keep-alive of long streams.
std::string format_sse_comment(std::string_view text);

}  // namespace velk::http
