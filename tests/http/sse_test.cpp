/*
 * Checks the parser of server-sent events and the functions that write such events as text. One
 * table of inputs and expected events is run through the parser whole, cut in two at each
 * position, and byte by byte, so that parsing cannot depend on how the network splits the stream.
 * Further tests look at state that outlives an event, at the size cap, and at formatted text,
 * which is parsed again to show that it carries the same data. A parser keeps state between feeds,
 * so each independent input gets a new one.
 */
#include <http/sse_parser.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::http {
namespace {

// What a test compares of one event. For `id` and `retry`, an empty optional means that no value
// applies, which differs from an empty string: a bare "id" line sets the id to "".
struct Expected {
    std::string event;
    std::string data;
    std::optional<std::string> id;
    std::optional<std::uint64_t> retry;
};

struct Case {
    const char* name;
    std::string input;
    std::vector<Expected> events;
};

void expect_events(const std::vector<SseEvent>& got, const std::vector<Expected>& want) {
    // Stops this helper when the counts differ, so the loop below cannot index past the end of
    // `got`. It does not stop the calling test.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(got[i].event, want[i].event);
        EXPECT_EQ(got[i].data, want[i].data);
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].retry, want[i].retry);
    }
}

const std::vector<Case>& cases() {
    // Two rows depend on how literals work. The one with a NUL passes its length, as the string
    // would otherwise end at that byte. The BOM rows split the literal after \xBF, because the
    // "da" of "data" would be read as more hexadecimal digits. A BOM later in the stream becomes
    // part of the field name, so that line is an unknown field and its block yields no event.
    static const std::vector<Case> table = {
        {"plain data", "data: hello\n\n", {{"message", "hello", {}, {}}}},
        {"no space after colon", "data:hello\n\n", {{"message", "hello", {}, {}}}},
        {"only one space removed", "data:  two\n\n", {{"message", " two", {}, {}}}},
        {"bare field name is empty value", "data\n\n", {{"message", "", {}, {}}}},
        {"empty data line dispatches empty data", "data:\n\n", {{"message", "", {}, {}}}},
        {"multi-line data joined with LF", "data: a\ndata: b\ndata:\ndata: c\n\n",
         {{"message", "a\nb\n\nc", {}, {}}}},
        {"event type", "event: update\ndata: x\n\n", {{"update", "x", {}, {}}}},
        {"empty event type means message", "event:\ndata: x\n\n", {{"message", "x", {}, {}}}},
        {"event type does not carry over", "event: a\ndata: 1\n\ndata: 2\n\n",
         {{"a", "1", {}, {}}, {"message", "2", {}, {}}}},
        {"id persists across events", "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
         {{"message", "a", "1", {}}, {"message", "b", "1", {}}, {"message", "c", "", {}}}},
        {"id with NUL is ignored", std::string("id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n", 33),
         {{"message", "a", "5", {}}, {"message", "b", "5", {}}}},
        {"retry digits", "retry: 2500\ndata: a\n\n", {{"message", "a", {}, 2500}}},
        {"retry with non-digits ignored", "retry: 25x\ndata: a\n\nretry: \ndata: b\n\n",
         {{"message", "a", {}, {}}, {"message", "b", {}, {}}}},
        {"retry applies to its own event only", "retry: 7\ndata: a\n\ndata: b\n\n",
         {{"message", "a", {}, 7}, {"message", "b", {}, {}}}},
        {"comments ignored", ": keep-alive\n:\ndata: x\n: inside\n\n", {{"message", "x", {}, {}}}},
        {"unknown fields ignored", "foo: bar\nDATA: no\ndata: yes\n\n", {{"message", "yes", {}, {}}}},
        {"block without data is not dispatched", "event: ping\n\nid: 3\n\ndata: z\n\n",
         {{"message", "z", "3", {}}}},
        {"CRLF line ends", "event: e\r\ndata: a\r\ndata: b\r\n\r\n", {{"e", "a\nb", {}, {}}}},
        {"CR line ends", "data: a\rdata: b\r\rdata: c\r\r", {{"message", "a\nb", {}, {}}, {"message", "c", {}, {}}}},
        {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"message", "a\nb\nc", {}, {}}}},
        {"colon in value kept", "data: a: b:c\n\n", {{"message", "a: b:c", {}, {}}}},
        {"BOM at start skipped", "\xEF\xBB\xBF" "data: x\n\n", {{"message", "x", {}, {}}}},
        {"BOM later is data", "data: x\n\n\xEF\xBB\xBF" "data: y\n\n", {{"message", "x", {}, {}}}},
        {"trailing event without blank line dropped", "data: a\n\ndata: b\n", {{"message", "a", {}, {}}}},
        {"trailing line without line end dropped", "data: a\n\ndata: b", {{"message", "a", {}, {}}}},
        {"leading blank lines", "\n\n\r\ndata: a\n\n", {{"message", "a", {}, {}}}},
        {"space before colon is part of the name", "data : x\ndata: y\n\n", {{"message", "y", {}, {}}}},
    };
    return table;
}

TEST(SseParser, TableWholeInput) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        SseParser p;
        expect_events(p.feed(c.input), c.events);
    }
}

// Every split into two feeds, and one byte at a time, gives the same events: catches
// state lost between feeds (a CRLF or a BOM split in half, a partial line).
TEST(SseParser, TableEverySplit) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Runs up to and including the full size, so an empty first feed and an empty second feed
        // are tried as well.
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            SseParser p;
            std::vector<SseEvent> got;
            p.feed(std::string_view(c.input).substr(0, cut), got);
            p.feed(std::string_view(c.input).substr(cut), got);
            expect_events(got, c.events);
        }
        SseParser bytewise;
        std::vector<SseEvent> got;
        // Here `feed` appends to `got`, which gathers the events of all the calls; the form used
        // in the whole-input test returns them instead.
        for (char ch : c.input) bytewise.feed(std::string_view(&ch, 1), got);
        expect_events(got, c.events);
    }
}

// An LF that opens a feed belongs to the CR that closed the one before. The third feed completes
// the line end of "b" and then gives the blank line that dispatches; the last LF adds nothing.
// Were the first LF taken as a blank line, "a" would come out as an event of its own.
TEST(SseParser, CrThenLfInNextFeedIsOneLineEnd) {
    SseParser p;
    std::vector<SseEvent> got;
    p.feed("data: a\r", got);
    p.feed("\ndata: b\r", got);
    p.feed("\n\r", got);
    p.feed("\n", got);
    expect_events(got, {{"message", "a\nb", {}, {}}});
}

// The block has no data and so yields no event, but the parser still keeps its id and retry value,
// which a client needs to reconnect.
TEST(SseParser, LastEventIdAndRetryState) {
    SseParser p;
    p.feed("id: abc\nretry: 300\n\n");
    EXPECT_EQ(p.last_event_id(), std::optional<std::string>("abc"));
    EXPECT_EQ(p.retry(), std::optional<std::uint64_t>(300));
}

// The cap covers what is held for an unfinished event, wherever it gathers: a line that never
// ends, many short data lines (40 of 10 characters against a cap of 128), or an event name.
TEST(SseParser, OversizedEventFails) {
    struct Over {
        const char* name;
        std::string input;
    };
    const std::vector<Over> inputs = {
        {"long line without end", "data: " + std::string(200, 'x')},
        {"many data lines", [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "data: 0123456789\n";
             return s;
         }()},
        {"long event name", "event: " + std::string(200, 'e') + "\n"},
    };
    for (const auto& o : inputs) {
        SCOPED_TRACE(o.name);
        SseParser p(128);
        try {
            // Fed byte by byte, so the error has to come from what has piled up and not from the
            // size of a single feed.
            for (char ch : o.input) p.feed(std::string_view(&ch, 1));
            FAIL() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.code(), HttpErrorCode::body_too_large);
            // The message must name the cap that was exceeded.
            EXPECT_NE(std::string(e.what()).find("128"), std::string::npos);
        }
    }
    // Under the cap, and events that are dispatched free their space.
    SseParser ok(128);
    std::vector<SseEvent> got;
    // Each event takes 108 bytes of input, just under the cap, and the hundred together 10800.
    // This passes only if the space is freed at each dispatch.
    for (int i = 0; i < 100; ++i) ok.feed("data: " + std::string(100, 'y') + "\n\n", got);
    EXPECT_EQ(got.size(), 100u);
}

TEST(SseFormat, EncodesFieldsAndRoundTrips) {
    SseEvent ev;
    ev.event = "update";
    ev.id = "42";
    ev.retry = 1000;
    // Holds all three kinds of line end. Each starts a new data line, and the parser joins those
    // with LF, so the data comes back with LF throughout and not byte for byte.
    ev.data = "one\ntwo\r\nthree\rfour";
    std::string text = format_sse(ev);
    EXPECT_EQ(text, "event: update\nid: 42\nretry: 1000\ndata: one\ndata: two\ndata: three\ndata: four\n\n");
    SseParser p;
    auto back = p.feed(text);
    expect_events(back, {{"update", "one\ntwo\nthree\nfour", "42", 1000}});
}

TEST(SseFormat, DefaultTypeAndInjection) {
    struct F {
        const char* name;
        SseEvent ev;
        std::string text;
    };
    SseEvent plain;
    plain.data = "x";
    SseEvent empty_data;
    // Left without data on purpose: the formatter must still write a data line, since a block
    // without one is not dispatched and the event would be lost.
    SseEvent injected;
    // A line break copied into the event or id line would let the rest of the value pass as a
    // field of its own. Each CR or LF becomes one space, so the CRLF in the id leaves two.
    injected.event = "a\ndata: evil";
    injected.id = "1\r\nevent: x";
    injected.data = "ok";
    SseEvent leading_space;
    // The parser removes one space after the colon. The formatter writes one of its own, so the
    // space that belongs to the data survives.
    leading_space.data = " padded";
    const std::vector<F> table = {
        {"message type has no event line", plain, "data: x\n\n"},
        {"empty data still one data line", empty_data, "data: \n\n"},
        {"line breaks in event and id become spaces", injected, "event: a data: evil\nid: 1  event: x\ndata: ok\n\n"},
        {"leading space of data survives", leading_space, "data:  padded\n\n"},
    };
    for (const auto& f : table) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(format_sse(f.ev), f.text);
        SseParser p;
        auto back = p.feed(format_sse(f.ev));
        // Exactly one event must come back, with its data unchanged, so the text placed in the
        // event and id of the injected case adds neither an event nor a data line.
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].data, f.ev.data);
    }
    EXPECT_EQ(format_sse_comment("ping"), ": ping\n\n");
    SseParser p;
    // A comment block ends with a blank line too, but must not give the receiver an event.
    EXPECT_TRUE(p.feed(format_sse_comment("ping")).empty());
}

}  // namespace
}  // namespace velk::http
