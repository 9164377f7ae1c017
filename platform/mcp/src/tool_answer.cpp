/*
 * Decodes a tool reply made of text items straight from parser events, with no JSON tree in
 * between. decode_tool_answer feeds one whole frame to Boost's basic_parser, which reports keys,
 * values and brackets to the Handler; the Handler tracks its place with where_ and key_ and fills
 * its ToolAnswer as it goes. Values under ignored keys are passed over with a nesting counter.
 * Anything outside the accepted shape sets an error, and the function then returns nullopt and
 * drops the half-filled answer, so a caller must read nullopt as undecided, not as a bad frame.
 */
#include "mcp/tool_answer.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <string>

namespace velk::mcp {

namespace json = boost::json;

namespace {

// Events of the parser, in a fixed shape: {"jsonrpc":"2.0","id":N,"result":{"content":
// [{"type":"text","text":...},...],"isError":B}} with the keys in any order, unknown keys
// skipped where the ordinary conversion ignores them too. Anything else stops the parse,
// and the caller decodes the frame the ordinary way.
class Handler {
public:
    // basic_parser reads these four limits from its handler; the largest size_t means nothing is
    // refused for its length.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    ToolAnswer answer;

    // A wrong or missing version does not stop the parse, so it is caught here at the end. A
    // result without content still counts as complete and gives an empty content list.
    bool complete() const { return version_ok_ && have_id_ && have_result_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    // Each accepted brace moves where_ one level inward. {"id":7,"result":{"content":[{...}]}}
    // goes top, envelope, result, content, item, and the end events walk the same path back to
    // done.
    bool on_object_begin(json::error_code& ec) {
        if (open_skip()) return true;
        switch (where_) {
        case Where::top:
            if (depth_ != 0) return stop(ec);
            where_ = Where::envelope;
            break;
        case Where::envelope:
            // A second result is refused, since its fields would mix with those of the first.
            if (key_ != Key::result || have_result_) return stop(ec);
            where_ = Where::result;
            break;
        case Where::content:
            where_ = Where::item;
            // Without this reset an item lacking type or text would pass on the flags left by the
            // item before it.
            type_.clear();
            text_.clear();
            have_type_ = have_text_ = false;
            break;
        default: return stop(ec);
        }
        ++depth_;
        return true;
    }

    bool on_object_end(std::size_t, json::error_code& ec) {
        if (skip_) return end_skipped();
        --depth_;
        switch (where_) {
        case Where::envelope: where_ = Where::done; return true;
        case Where::result:
            have_result_ = true;
            where_ = Where::envelope;
            return true;
        case Where::item:
            // Checked at the closing brace because type may come after text. An image item can get
            // this far, its data key skipped, and stops the parse here.
            if (!have_type_ || type_ != "text" || !have_text_) return stop(ec);
            answer.result.content.emplace_back(TextContent{std::move(text_), std::nullopt});
            text_ = std::string();
            where_ = Where::content;
            return true;
        default: return stop(ec);
        }
    }

    bool on_array_begin(json::error_code& ec) {
        if (open_skip()) return true;
        // The one array accepted is the first content of result; a repeated content key stops the
        // parse.
        if (where_ != Where::result || key_ != Key::content || have_content_) return stop(ec);
        have_content_ = true;
        where_ = Where::content;
        ++depth_;
        return true;
    }

    bool on_array_end(std::size_t, json::error_code& ec) {
        if (skip_) return end_skipped();
        if (where_ != Where::content) return stop(ec);
        --depth_;
        where_ = Where::result;
        return true;
    }

    // Boost may hand over a key or string in pieces; part_ gathers the early ones and the closing
    // event adds the last.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (!skip_) part_.append(s.data(), s.size());
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (skip_) return true;
        std::string_view k(s.data(), s.size());
        // A key that arrives whole is compared in the parser's own bytes, without a copy.
        if (!part_.empty()) {
            part_.append(k);
            k = part_;
        }
        key_ = Key::other;
        bool known = true;
        switch (where_) {
        case Where::envelope:
            if (k == "jsonrpc") key_ = Key::jsonrpc;
            else if (k == "id") key_ = Key::id;
            else if (k == "result") key_ = Key::result;
            // Requests, notifications and errors take the ordinary way.
            else if (k == "method" || k == "error" || k == "params") known = false;
            break;
        case Where::result:
            // structuredContent here and annotations in an item are not decoded, so the key alone
            // stops the parse, even before a null.
            if (k == "content") key_ = Key::content;
            else if (k == "isError") key_ = Key::is_error;
            else if (k == "structuredContent") known = false;
            break;
        case Where::item:
            if (k == "type") key_ = Key::type;
            else if (k == "text") key_ = Key::text;
            else if (k == "annotations") known = false;
            break;
        default: known = false;
        }
        // Cleared after the comparisons, since k may point into part_.
        part_.clear();
        if (!known) return stop(ec);
        // The value of a key the conversion ignores is skipped whole.
        if (key_ == Key::other) skip_next_ = true;
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        // Pieces of an ignored string must stay out of part_, or they would run into the next key.
        if (!skip_ && !skip_next_) part_.append(s.data(), s.size());
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (scalar_skipped()) return true;
        std::string_view v(s.data(), s.size());
        std::string joined;
        if (!part_.empty()) {
            // Moving part_ out lets a text that came in pieces reach text_ without another copy.
            joined = std::move(part_);
            part_.clear();
            joined.append(v);
            v = joined;
        }
        if (where_ == Where::envelope && key_ == Key::jsonrpc) {
            version_ok_ = v == "2.0";
            return true;
        }
        if (where_ == Where::item && key_ == Key::type) {
            type_.assign(v);
            have_type_ = true;
            return true;
        }
        if (where_ == Where::item && key_ == Key::text) {
            // v may view joined, so it is not used after this move. An empty text takes the other
            // branch and still counts as present.
            if (!joined.empty()) text_ = std::move(joined);
            else text_.assign(v);
            have_text_ = true;
            return true;
        }
        // A string id ends up here and takes the fallback.
        return stop(ec);
    }

    // The number event that follows carries the finished value, so the digits are not kept.
    bool on_number_part(json::string_view, json::error_code&) { return true; }

    bool on_int64(std::int64_t n, json::string_view, json::error_code& ec) {
        if (scalar_skipped()) return true;
        if (where_ != Where::envelope || key_ != Key::id) return stop(ec);
        answer.id = n;
        have_id_ = true;
        return true;
    }

    bool on_uint64(std::uint64_t n, json::string_view, json::error_code& ec) {
        if (scalar_skipped()) return true;
        // The id is held as int64, so 9223372036854775808 stops the parse instead of wrapping to a
        // negative number.
        if (where_ != Where::envelope || key_ != Key::id ||
            n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return stop(ec);
        answer.id = static_cast<std::int64_t>(n);
        have_id_ = true;
        return true;
    }

    bool on_double(double, json::string_view, json::error_code& ec) {
        if (scalar_skipped()) return true;
        // An id written as 7.0 arrives as a double and stops here.
        return stop(ec);
    }

    bool on_bool(bool b, json::error_code& ec) {
        if (scalar_skipped()) return true;
        if (where_ != Where::result || key_ != Key::is_error) return stop(ec);
        answer.result.isError = b;
        return true;
    }

    bool on_null(json::error_code& ec) {
        if (scalar_skipped()) return true;
        // A null is an absent field to the conversion; only a null isError is that simple.
        if (where_ == Where::result && key_ == Key::is_error) {
            answer.result.isError = false;
            return true;
        }
        return stop(ec);
    }

    // The parser needs these two members to compile, though its default options reject comments.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Where { top, envelope, result, content, item, done };
    enum class Key { other, jsonrpc, id, result, content, is_error, type, text };

    bool stop(json::error_code& ec) {
        ec = json::error::extra_data;  // any error ends the parse; the caller falls back
        return false;
    }

    // The value after a skipped key: a scalar is skipped here, a container counts its
    // nesting in `skip_`.
    bool scalar_skipped() {
        if (skip_) return true;
        if (skip_next_) {
            skip_next_ = false;
            part_.clear();
            return true;
        }
        return false;
    }
    bool end_skipped() {
        --skip_;
        return true;
    }
    // A container inside a skipped value, or one that is the value of a skipped key.
    bool open_skip() {
        // For "_meta":{"a":[1]} the outer brace sets skip_ to 1 and the bracket raises it to 2;
        // the two end events bring it back to 0, and keys count again.
        if (skip_) {
            ++skip_;
            return true;
        }
        if (skip_next_) {
            skip_next_ = false;
            skip_ = 1;
            return true;
        }
        return false;
    }

    Where where_ = Where::top;
    // The latest key outside skipped values; it decides which field the next value belongs to.
    Key key_ = Key::other;
    int depth_ = 0;
    int skip_ = 0;
    bool skip_next_ = false;
    bool version_ok_ = false;
    bool have_id_ = false;
    bool have_result_ = false;
    bool have_content_ = false;
    bool have_type_ = false;
    bool have_text_ = false;
    std::string part_;
    std::string type_;
    std::string text_;
};

}  // namespace

std::optional<ToolAnswer> decode_tool_answer(std::string_view frame) {
    json::parse_options opts;
    json::basic_parser<Handler> p(opts);
    json::error_code ec;
    // The false says that no more input follows, so a frame cut short is an error instead of a
    // wait for more.
    std::size_t used = p.write_some(false, frame.data(), frame.size(), ec);
    // Comparing used with the frame size refuses a frame that has other bytes after its JSON
    // value.
    if (ec || used != frame.size() || !p.done() || !p.handler().complete()) return std::nullopt;
    // The handler lives inside p, so the answer is moved out before p is destroyed.
    return std::move(p.handler().answer);
}

}  // namespace velk::mcp
