/*
 * Parses JSON text into a Boost.JSON value, stricter on numbers and more lenient on strings than
 * the library's own parser. read_json runs parse_once, where basic_parser drives Handler, and
 * Handler piles finished parts on a value_stack until one value is left. If that fails for a
 * reason that a lone surrogate could explain, replace_lone_surrogates repairs the text and it is
 * parsed once more. Errors travel as error codes; the overload without one throws ValueError.
 */
#include "velk/json_read.hpp"

#include "velk/errors.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace velk {

namespace {

namespace json = boost::json;

class JsonReadCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "velk.json"; }
    std::string message(int ev) const override {
        switch (static_cast<JsonReadError>(ev)) {
            case JsonReadError::non_finite_number: return "a number is out of range";
        }
        return "invalid JSON";
    }
};

// Builds the value as Boost.JSON's own parser does, and refuses a number that overflowed.
struct Handler {
    // basic_parser requires these limits and stops with an error when one is passed.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack st;
    // Set when the parser hands over part of a number and cleared when that number ends, so that
    // it does not carry over to the next.
    bool split_number = false;

    // The stack works in buffer first, so buffer must outlive st.
    Handler(json::storage_ptr sp, unsigned char* buffer, std::size_t size) : st(std::move(sp), buffer, size) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        // The n members lie on the stack as keys and values; one object takes their place.
        st.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        // Held on the stack until on_key pushes the last piece, which completes the key.
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) {
        split_number = true;
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        split_number = false;
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        split_number = false;
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view text, json::error_code& ec) {
        // Boost 1.81 reads some decimals one unit in the last place off (4.5e46 as
        // 4.4999999999999996e46), so that what a peer sent is not what we write back:
        // the number's text is read again, correctly rounded. The text is whole unless
        // the parser handed it over in parts, which it does only across buffers.
        if (!split_number) {
            double exact = 0;
            auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
            // A text that from_chars finds out of range, such as 1e400, leaves d as Boost read it;
            // the finite check below then decides.
            if (err == std::errc() && end == text.data() + text.size()) d = exact;
        }
        split_number = false;
        if (!std::isfinite(d)) {
            // Returning false stops the parser, which needs ec set to report why.
            ec = make_error_code(JsonReadError::non_finite_number);
            return false;
        }
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::value parse_once(std::string_view text, json::error_code& ec, json::storage_ptr sp,
                       const json::parse_options& options) {
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
    json::basic_parser<Handler> p(options, json::storage_ptr(), temp, sizeof temp);
    // The value's own memory comes from sp, which must be in place before the first event.
    p.handler().st.reset(std::move(sp));
    // The false says that no more text follows, so a cut-off document is an error and not a pause.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return nullptr;
    if (n < text.size()) {
        ec = json::error::extra_data;
        return nullptr;
    }
    return p.handler().st.release();
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" escape at `at`, or -1.
int escape_at(std::string_view s, std::size_t at) noexcept {
    // The length test lets a caller pass a position past the end, as replace_lone_surrogates does
    // for a high surrogate at the end of the text.
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int u = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        int d = hex_value(s[k]);
        if (d < 0) return -1;
        u = u * 16 + d;
    }
    return u;
}

}  // namespace

const boost::system::error_category& json_read_category() noexcept {
    // Error codes hold a pointer to their category and compare by it, so one instance serves every
    // code.
    static const JsonReadCategory category;
    return category;
}

boost::system::error_code make_error_code(JsonReadError e) noexcept {
    return {static_cast<int>(e), json_read_category()};
}

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    std::optional<std::string> out;
    std::size_t copied = 0, i = 0;
    while (true) {
        const void* hit = i < text.size() ? std::memchr(text.data() + i, '\\', text.size() - i) : nullptr;
        if (!hit) break;
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        int u = escape_at(text, i);
        if (u < 0xd800 || u > 0xdfff) {
            i += 2;  // any other escape, "\\" included, is two characters the parser reads itself
            continue;
        }
        if (u <= 0xdbff) {
            int low = escape_at(text, i + 6);
            if (low >= 0xdc00 && low <= 0xdfff) {
                i += 12;  // a proper pair
                continue;
            }
        }
        if (!out) out.emplace().reserve(text.size());
        out->append(text.data() + copied, i - copied);
        out->append("\\ufffd");
        i += 6;
        copied = i;
    }
    if (out) out->append(text.data() + copied, text.size() - copied);
    return out;
}

json::value read_json(std::string_view text, boost::system::error_code& ec, json::storage_ptr sp,
                      const json::parse_options& options) {
    ec = {};
    // sp is copied here because the second attempt needs it too.
    json::value v = parse_once(text, ec, sp, options);
    if (!ec) return v;
    // Boost.JSON refuses an unpaired surrogate escape; the rare text that has one is read
    // again with U+FFFD in its place.
    if (ec == json::error::extra_data || ec == JsonReadError::non_finite_number) return v;
    auto fixed = replace_lone_surrogates(text);
    if (!fixed) return v;
    boost::system::error_code again;
    v = parse_once(*fixed, again, std::move(sp), options);
    // The second outcome replaces the first error, whether it is a success or another failure.
    if (!again) ec = {};
    else ec = again;
    return v;
}

json::value read_json(std::string_view text, json::storage_ptr sp, const json::parse_options& options) {
    boost::system::error_code ec;
    json::value v = read_json(text, ec, std::move(sp), options);
    if (ec) throw ValueError("Invalid JSON: " + ec.message());
    return v;
}

// Kinds that are not numbers, bool and string included, give the fallback, as do integers above
// INT64_MAX.
std::int64_t json_int_or(const json::value& v, std::int64_t fallback) noexcept {
    switch (v.kind()) {
        case json::kind::int64: return v.get_int64();
        case json::kind::uint64:
            return v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX) ? fallback
                                                                           : static_cast<std::int64_t>(v.get_uint64());
        case json::kind::double_: {
            double d = v.get_double();
            // 9.2e18 is the largest double below 2^63.
            if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return fallback;
            // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. The bounds above keep the cast
            // defined, which it is not for a value outside the int64 range.
            return static_cast<std::int64_t>(d);
        }
        default: return fallback;
    }
}

}  // namespace velk
