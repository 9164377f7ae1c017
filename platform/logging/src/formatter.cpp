/*
 * Turns a log record into text using a Python-style '%' format. The constructor checks the format
 * and parses it once into a read-only list of segments; format_message walks that list for each
 * record, looks up each field and appends it converted. format drives the whole job: it stores
 * "message" and, when used, "asctime" as record attributes first, because the lookup finds them
 * there, and then adds exception and stack text. A syntax error that the first check lets through
 * is kept as a special segment and thrown when a record is formatted.
 */
#include "logging/formatter.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk/utf8.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <variant>

namespace velk::logging {

// One segment of a '%' format: literal text, or a field with its conversion.
struct Formatter::Segment {
    bool literal = true;
    std::string text;   // literal text or field name
    std::string flags;  // of "#0- +"
    // -1 in width or precision means absent. Zero is a real precision: "%.0s" cuts the text to
    // nothing, "%s" leaves it whole.
    int width = -1;
    int precision = -1;
    // Can also hold '\x01' or '\x02', marks for a format that failed to parse; format_message then
    // throws text as a ValueError or a TypeError.
    char conversion = 's';
};

namespace {

using Segments = std::vector<Formatter::Segment>;

bool is_word_byte(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c >= 0x80;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// True when the text holds at least one field "%(word)[flags][width][.precision]<conv>",
// the check the '%' style makes on a new format.
bool has_field(std::string_view f) noexcept {
    // Wider than the set parse_format takes: "%(name)D" passes here, then fails as an unsupported
    // character when a record is formatted.
    static constexpr std::string_view convs = "diouxefgcrsa%DIOUXEFGCRSA";
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] != '%' || f[i + 1] != '(') continue;
        std::size_t j = i + 2, start = j;
        while (j < f.size() && is_word_byte(static_cast<unsigned char>(f[j]))) ++j;
        if (j == start || j >= f.size() || f[j] != ')') continue;
        ++j;
        while (j < f.size() && std::string_view("#0+ -").find(f[j]) != std::string_view::npos) ++j;
        if (j < f.size() && f[j] == '*') ++j;
        else while (j < f.size() && is_digit(f[j])) ++j;
        // A '.' counts only with a digit or '*' after it. In "%(name).s" j stays on the '.', which
        // is no conversion, so this is no field here, although parse_format reads a bare '.' as
        // precision 0.
        if (j + 1 < f.size() && f[j] == '.' && (f[j + 1] == '*' || is_digit(f[j + 1]))) {
            ++j;
            if (f[j] == '*') ++j;
            else while (j < f.size() && is_digit(f[j])) ++j;
        }
        if (j < f.size() && convs.find(f[j]) != std::string_view::npos) return true;
    }
    return false;
}

struct ParseResult {
    Segments segments;
    std::string error;  // text of the ValueError/TypeError formatting would raise
    bool type_error = false;
};

// Walks the format once, collecting literal text in lit and pushing it out before each field and
// at the end. It stops at the first error and returns it instead of throwing, so the caller picks
// when to raise it.
ParseResult parse_format(std::string_view f) {
    ParseResult r;
    std::string lit;
    auto flush = [&] {
        if (!lit.empty()) {
            Formatter::Segment s;
            s.text = std::move(lit);
            r.segments.push_back(std::move(s));
            lit.clear();
        }
    };
    for (std::size_t i = 0; i < f.size();) {
        if (f[i] != '%') {
            lit += f[i++];
            continue;
        }
        ++i;
        if (i >= f.size()) {
            r.error = "incomplete format";
            return r;
        }
        Formatter::Segment s;
        s.literal = false;
        bool keyed = false;
        if (f[i] == '(') {
            // Parentheses nest inside a key: for "%(a(b))s" depth goes 1, 2, 1, 0 and the key is
            // "a(b)".
            int depth = 1;
            std::size_t start = ++i;
            while (i < f.size() && depth > 0) {
                if (f[i] == '(') ++depth;
                else if (f[i] == ')') --depth;
                ++i;
            }
            if (depth > 0) {
                r.error = "incomplete format key";
                return r;
            }
            s.text = std::string(f.substr(start, i - 1 - start));
            keyed = true;
        }
        while (i < f.size() && std::string_view("#0- +").find(f[i]) != std::string_view::npos) s.flags += f[i++];
        if (i < f.size() && f[i] == '*') {
            r.error = "* wants int";
            r.type_error = true;
            return r;
        }
        if (i < f.size() && is_digit(f[i])) {
            s.width = 0;
            while (i < f.size() && is_digit(f[i])) s.width = s.width * 10 + (f[i++] - '0');
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            s.precision = 0;
            if (i < f.size() && f[i] == '*') {
                r.error = "* wants int";
                r.type_error = true;
                return r;
            }
            while (i < f.size() && is_digit(f[i])) s.precision = s.precision * 10 + (f[i++] - '0');
        }
        while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;
        if (i >= f.size()) {
            r.error = "incomplete format";
            return r;
        }
        const char c = f[i++];
        // "%%" needs no key, and its '%' joins the literal being collected, so "5%% done" stays
        // one segment, "5% done".
        if (c == '%') {
            lit += '%';
            continue;
        }
        if (std::string_view("diouxXeEfFgGcrsa").find(c) == std::string_view::npos) {
            char buf[96];
            // i is already past the character, so i - 1 is its index: "%(name)z" reports 'z'
            // (0x7a) at index 7.
            std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", c,
                          static_cast<unsigned>(static_cast<unsigned char>(c)), i - 1);
            r.error = buf;
            return r;
        }
        if (!keyed) {
            r.error = "format requires a mapping";
            r.type_error = true;
            return r;
        }
        s.conversion = c;
        // The pending literal has to go in first, or the text before the field would come out
        // after it.
        flush();
        r.segments.push_back(std::move(s));
    }
    flush();
    return r;
}

// A record field as the formatting sees it.
struct None {};
using FieldValue = std::variant<None, std::string_view, long long, double, bool,
                                const boost::json::value*, std::exception_ptr>;

// The result views the string inside the record, so use it only while the record lives and that
// text is unchanged. An unset value prints as "None" instead of counting as a missing field.
FieldValue text_or_none(const std::optional<std::string>& s) {
    if (s) return std::string_view(*s);
    return None{};
}

// The first letter picks the few built-in names to compare, and a name that matches none of them
// is looked up among the attributes. So built-in fields win over attributes of the same name, and
// "message" and "asctime", which format stores as attributes, are found at the end. nullopt means
// there is no such field; None means a field without a value.
std::optional<FieldValue> lookup(const LogRecord& r, std::string_view k) {
    switch (k.empty() ? '\0' : k[0]) {
        case 'a':
            if (k == "args") return FieldValue(std::string_view("()"));
            break;
        case 'c':
            if (k == "created") return FieldValue(r.created);
            break;
        case 'e':
            if (k == "exc_info") return r.exc_info ? FieldValue(r.exc_info) : FieldValue(None{});
            if (k == "exc_text") return text_or_none(r.exc_text);
            break;
        case 'f':
            if (k == "filename") return FieldValue(r.filename);
            if (k == "funcName") return FieldValue(r.funcName);
            break;
        case 'l':
            if (k == "levelname") return FieldValue(std::string_view(r.levelname));
            if (k == "levelno") return FieldValue(static_cast<long long>(r.levelno));
            if (k == "lineno") return FieldValue(static_cast<long long>(r.lineno));
            break;
        case 'm':
            if (k == "msg") return FieldValue(std::string_view(r.msg));
            if (k == "msecs") return FieldValue(r.msecs);
            if (k == "module") return FieldValue(r.module);
            break;
        case 'n':
            if (k == "name") return FieldValue(std::string_view(r.name));
            break;
        case 'p':
            if (k == "pathname") return FieldValue(r.pathname);
            if (k == "process") return FieldValue(static_cast<long long>(r.process));
            if (k == "processName") return FieldValue(std::string_view(r.processName));
            break;
        case 'r':
            if (k == "relativeCreated") return FieldValue(r.relativeCreated);
            break;
        case 's':
            if (k == "stack_info") return text_or_none(r.stack_info);
            break;
        case 't':
            if (k == "thread") return FieldValue(static_cast<long long>(r.thread));
            if (k == "threadName") return FieldValue(std::string_view(r.threadName));
            break;
        default:
            break;
    }
    if (const auto* v = r.find_attribute(k)) {
        if (v->is_string()) return FieldValue(std::string_view(v->get_string()));
        if (v->is_int64()) return FieldValue(static_cast<long long>(v->get_int64()));
        // Stays a pointer into the record, as arrays and objects do below, since long long cannot
        // hold every unsigned value.
        if (v->is_uint64()) return FieldValue(v);
        if (v->is_double()) return FieldValue(v->get_double());
        if (v->is_bool()) return FieldValue(v->get_bool());
        if (v->is_null()) return FieldValue(None{});
        return FieldValue(v);
    }
    return std::nullopt;
}

const char* type_name(const FieldValue& v) {
    struct V {
        const char* operator()(None) const { return "NoneType"; }
        const char* operator()(std::string_view) const { return "str"; }
        const char* operator()(long long) const { return "int"; }
        const char* operator()(double) const { return "float"; }
        const char* operator()(bool) const { return "bool"; }
        const char* operator()(const boost::json::value* j) const { return velk::py_type_name(*j).data(); }
        const char* operator()(const std::exception_ptr&) const { return "tuple"; }
    };
    return std::visit(V{}, v);
}

// Renders a value for %s, or for %r and %a when repr is set. The flag matters for text and JSON
// values; the other types come out the same either way.
std::string to_text(const FieldValue& v, bool repr) {
    struct V {
        bool repr;
        std::string operator()(None) const { return "None"; }
        std::string operator()(std::string_view s) const { return repr ? velk::py_repr_str(s) : std::string(s); }
        std::string operator()(long long i) const { return std::to_string(i); }
        std::string operator()(double d) const { return velk::float_repr(d); }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(const boost::json::value* j) const { return repr ? velk::py_repr(*j) : velk::py_str(*j); }
        std::string operator()(const std::exception_ptr& e) const {
            return velk::error_kind(e) + "(" + velk::py_repr_str(velk::error_text(e)) + ")";
        }
    };
    return std::visit(V{repr}, v);
}

// Applies precision first, then width. With width 8 and precision 3, "WARNING" is cut to "WAR" and
// gets five spaces before it, or after it with the '-' flag. Text longer than the width is kept
// whole.
void pad(std::string& out, std::string_view s, const Formatter::Segment& seg) {
    std::string cut;
    if (seg.precision >= 0 && velk::utf8_length(s) > static_cast<std::size_t>(seg.precision)) {
        cut = velk::utf8_cut(s, static_cast<std::size_t>(seg.precision));
        s = cut;
    }
    std::size_t len = seg.width > 0 ? velk::utf8_length(s) : 0;
    const bool left = seg.flags.find('-') != std::string::npos;
    if (seg.width > 0 && len < static_cast<std::size_t>(seg.width) && !left)
        out.append(static_cast<std::size_t>(seg.width) - len, ' ');
    out.append(s);
    if (seg.width > 0 && len < static_cast<std::size_t>(seg.width) && left)
        out.append(static_cast<std::size_t>(seg.width) - len, ' ');
}

// Rebuilds a printf format with the C length modifier before the conversion: flags "0", width 5,
// "ll" and 'd' give "%05lld". The modifier has to match the type handed to append_printf, or the
// call is undefined.
std::string printf_format(const Formatter::Segment& seg, const char* length, char conv) {
    std::string f = "%" + seg.flags;
    if (seg.width >= 0) f += std::to_string(seg.width);
    if (seg.precision >= 0) f += "." + std::to_string(seg.precision);
    f += length;
    f += conv;
    return f;
}

template <class T>
void append_printf(std::string& out, const std::string& format, T value) {
    // snprintf returns the length the full text needs, even when it had to cut it. Up to 127
    // characters fit here beside the terminator; a longer result is formatted again into a string
    // of the right size.
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, format.c_str(), value);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    out += big;
}

// The value as an integer for %d and friends; throws as the '%' operator does.
long long to_integer(const FieldValue& v, const Formatter::Segment& seg) {
    // %d, %i and %u take a float and cut it toward zero, so 3.9 gives 3 and -3.9 gives -3. %o, %x
    // and %X refuse a float with a TypeError.
    const bool real_ok = seg.conversion == 'd' || seg.conversion == 'i' || seg.conversion == 'u';
    if (auto* i = std::get_if<long long>(&v)) return *i;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(&v); d && real_ok) {
        // NaN, infinity and values out of range have to be caught before the cast, which is
        // undefined for them in C++. The limit 9.2e18 lies just inside the long long range, which
        // ends near 9.22e18.
        if (std::isnan(*d)) throw velk::ValueError("cannot convert float NaN to integer");
        if (std::isinf(*d)) throw velk::ValueError("cannot convert float infinity to integer");
        if (*d >= 9.2e18 || *d <= -9.2e18) throw velk::ValueError("Python int too large to convert");
        return static_cast<long long>(*d);
    }
    if (auto* j = std::get_if<const boost::json::value*>(&v); j && (*j)->is_uint64())
        return static_cast<long long>((*j)->get_uint64());
    if (real_ok)
        throw velk::TypeError(std::string("%") + seg.conversion + " format: a real number is required, not " +
                              type_name(v));
    throw velk::TypeError(std::string("%") + seg.conversion + " format: an integer is required, not " +
                          type_name(v));
}

double to_real(const FieldValue& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (auto* j = std::get_if<const boost::json::value*>(&v); j && (*j)->is_uint64())
        return static_cast<double>((*j)->get_uint64());
    throw velk::TypeError(std::string("must be real number, not ") + type_name(v));
}

void append_field(std::string& out, const FieldValue& v, const Formatter::Segment& seg) {
    switch (seg.conversion) {
        case 's':
            if (auto* s = std::get_if<std::string_view>(&v)) {
                if (seg.width < 0 && seg.precision < 0) out.append(*s);
                else pad(out, *s, seg);
                return;
            }
            pad(out, to_text(v, false), seg);
            return;
        case 'r':
        case 'a':
            pad(out, to_text(v, true), seg);
            return;
        case 'c': {
            std::string ch;
            // %c takes a string of exactly one character, or a code point: 65 gives "A". Floats,
            // None and longer strings end in the TypeError.
            if (auto* s = std::get_if<std::string_view>(&v); s && velk::utf8_length(*s) == 1) ch = std::string(*s);
            else if (std::holds_alternative<long long>(v) || std::holds_alternative<bool>(v)) {
                long long cp = to_integer(v, seg);
                if (cp < 0 || cp > 0x10FFFF) throw velk::ValueError("%c arg not in range(0x110000)");
                velk::utf8_append(ch, static_cast<char32_t>(cp));
            } else
                throw velk::TypeError("%c requires int or char");
            pad(out, ch, seg);
            return;
        }
        case 'd':
        case 'i':
        case 'u':
            append_printf(out, printf_format(seg, "ll", 'd'), to_integer(v, seg));
            return;
        case 'o':
        case 'x':
        case 'X': {
            long long n = to_integer(v, seg);
            Formatter::Segment s = seg;
            bool neg = n < 0;
            std::string body;
            append_printf(body, printf_format(s, "ll", seg.conversion),
                          static_cast<unsigned long long>(neg ? -n : n));
            if (neg) {
                // printf has no signed hex; put the sign before the digits.
                std::size_t p = body.find_first_not_of(' ');
                body.insert(p == std::string::npos ? 0 : p, "-");
            }
            out += body;
            return;
        }
        default:
            // Of the letters the parser lets through, only e, f and g, in either case, get here,
            // and printf needs a double for them.
            append_printf(out, printf_format(seg, "", seg.conversion), to_real(v));
            return;
    }
}

}  // namespace

// Follows causes and nested exceptions inward from e and writes "kind: text" for each, or the kind
// alone when there is no text. For an error A caused by B the result is B, the sentence about the
// direct cause, then A. A null pointer gives an empty string.
std::string format_exception_text(const std::exception_ptr& e) {
    if (!e) return {};
    // Collect the chain outermost first, then write it innermost first as Python does.
    struct Link {
        std::exception_ptr e;
        bool nested;  // reached through std::nested_exception rather than a cause
    };
    std::vector<Link> chain{{e, false}};
    // Bounds the walk, so that a chain which loops back on itself still ends: at most 64 links
    // follow the first.
    for (int depth = 0; depth < 64; ++depth) {
        std::exception_ptr next;
        bool nested = false;
        try {
            // Rethrowing gives access to the exception behind the pointer. An explicit cause wins,
            // and a nested exception is looked at only without one; other exception types end the
            // chain.
            std::rethrow_exception(chain.back().e);
        } catch (const velk::Error& err) {
            next = err.cause();
            if (!next) {
                if (auto* n = dynamic_cast<const std::nested_exception*>(&err)) next = n->nested_ptr(), nested = true;
            }
        } catch (const std::nested_exception& n) {
            next = n.nested_ptr();
            nested = true;
        } catch (...) {
        }
        if (!next) break;
        chain.push_back({next, nested});
    }
    std::string out;
    for (std::size_t i = chain.size(); i-- > 0;) {
        const std::string what = velk::error_text(chain[i].e);
        out += velk::error_kind(chain[i].e);
        if (!what.empty()) out += ": " + what;
        out += '\n';
        // The sentence joins chain[i] to chain[i - 1], which is written next; how they are linked
        // is noted on the inner one. Nothing follows the outermost error, at index 0.
        if (i > 0) {
            out += chain[i].nested
                       ? "\nDuring handling of the above exception, another exception occurred:\n\n"
                       : "\nThe above exception was the direct cause of the following exception:\n\n";
        }
    }
    return out;
}

// Without fmt the format is "%(message)s". A format with no field at all is refused here with a
// ValueError; one with a field that is broken elsewhere, such as "%(name)s %(", is accepted and
// fails on each record.
Formatter::Formatter(std::optional<std::string> fmt, std::optional<std::string> datefmt)
    : fmt_(fmt ? std::move(*fmt) : std::string("%(message)s")), datefmt_(std::move(datefmt)) {
    if (!has_field(fmt_)) throw velk::ValueError("Invalid format '" + fmt_ + "' for '%' style");
    auto parsed = parse_format(fmt_);
    if (!parsed.error.empty()) {
        // Formatting this text fails the way the '%' operator does; keep that for format time.
        Segment bad;
        bad.literal = false;
        bad.conversion = parsed.type_error ? '\x02' : '\x01';
        bad.text = std::move(parsed.error);
        parsed.segments = {std::move(bad)};
    }
    segments_ = std::make_shared<const Segments>(std::move(parsed.segments));
    uses_time_ = fmt_.find("%(asctime)") != std::string::npos;
}

Formatter::~Formatter() = default;

// Leaves the record unchanged. "message" and "asctime" exist only once they are set as attributes,
// so format does that before calling this. An unknown field name throws a ValueError.
std::string Formatter::format_message(const LogRecord& record) const {
    std::string out;
    out.reserve(fmt_.size() + record.msg.size() + 32);
    for (const auto& seg : *segments_) {
        if (seg.literal) {
            out += seg.text;
            continue;
        }
        if (seg.conversion == '\x01') throw velk::ValueError(seg.text);
        if (seg.conversion == '\x02') throw velk::TypeError(seg.text);
        auto v = lookup(record, seg.text);
        if (!v) throw velk::ValueError("Formatting field not found in record: " + velk::py_repr_str(seg.text));
        append_field(out, *v, seg);
    }
    return out;
}

std::string Formatter::format_time(const LogRecord& record, const std::optional<std::string>& datefmt) const {
    // floor rounds down before the epoch too: -0.5 becomes -1, where a plain cast would give 0.
    const std::time_t t = static_cast<std::time_t>(std::floor(record.created));
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string fmt = (datefmt && !datefmt->empty()) ? *datefmt : std::string("%Y-%m-%d %H:%M:%S");
    // A sentinel tells an empty result apart from a buffer that is too small.
    fmt += '\x01';
    std::string buf(64, '\0');
    for (;;) {
        std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
        if (n > 0) {
            // n counts the sentinel, so n - 1 drops it.
            buf.resize(n - 1);
            break;
        }
        // The buffer doubles from 64 up to 131072 bytes; if even that is too small, the time is
        // left empty.
        if (buf.size() > 65536) {
            buf.clear();
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // Milliseconds follow only the default pattern: 7.9 gives ",007". A custom pattern is used as
    // given.
    if (!(datefmt && !datefmt->empty())) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(record.msecs));
        buf += ms;
    }
    return buf;
}

std::string Formatter::format_exception(const std::exception_ptr& e) const {
    std::string s = format_exception_text(e);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::string Formatter::format(LogRecord& record) const {
    record.set_attribute("message", boost::json::string(record.get_message()));
    if (uses_time_) record.set_attribute("asctime", boost::json::string(format_time(record, datefmt_)));
    std::string s = format_message(record);
    // The text is kept in the record, so a second handler reuses it instead of walking the chain
    // again, even with a different formatter.
    if (record.exc_info && (!record.exc_text || record.exc_text->empty()))
        record.exc_text = format_exception(record.exc_info);
    if (record.exc_text && !record.exc_text->empty()) {
        // The exception starts on a fresh line. A break is added unless s already ends with one,
        // and also when s is empty, which leaves a blank first line.
        if (s.empty() || s.back() != '\n') s += '\n';
        s += *record.exc_text;
    }
    if (record.stack_info && !record.stack_info->empty()) {
        if (s.empty() || s.back() != '\n') s += '\n';
        s += *record.stack_info;
    }
    return s;
}

}  // namespace velk::logging
