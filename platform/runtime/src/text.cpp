/*
 * Writes JSON values as the text Python would give for them: repr and str, json.dumps, and the
 * wrapped layout of pprint. Each public function walks the value recursively and appends to one
 * string. float_repr and py_repr_str supply the number and string forms that the repr and pprint
 * walks share, while the json.dumps walk has its own string escapes and borrows float_repr for
 * finite numbers. The pprint walk measures a value's one-line repr first and splits it only when
 * it is too wide, counting code points and not bytes.
 */
#include "velk/text.hpp"

#include "velk/utf8.hpp"

#include <boost/json.hpp>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace velk {
namespace {

namespace json = boost::json;

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and pads with zeros: 0xe9 gives "e9" with two digits and "00e9"
// with four. Bits above the asked digits are dropped, so callers pick a count that holds the
// value.
void append_hex(std::string& out, std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xf];
}

std::string_view sv(json::string_view s) { return {s.data(), s.size()}; }

// str.isprintable: everything but the "Other" and "Separator" categories, with the
// ASCII space let through. ICU's u_isprint draws the line elsewhere (it keeps Zs).
bool py_isprintable(char32_t cp) {
    if (cp == U' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Characters Python's str.splitlines breaks after.
bool is_line_boundary(char32_t cp) {
    switch (cp) {
        case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x1c: case 0x1d: case 0x1e:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// Length in code points of a code point's escape inside a repr, leaving the two quote
// characters aside (their cost depends on the quote that the whole text picks).
std::size_t repr_cost(char32_t cp) {
    // The tests follow the branches of py_repr_str in the same order. A change to an escape there
    // needs the same change here, or pprint_str measures its chunks wrongly and breaks lines in
    // other places.
    if (cp == U'\\' || cp == U'\t' || cp == U'\n' || cp == U'\r') return 2;
    if (cp < 0x20 || cp == 0x7f) return 4;
    if (cp < 0x7f) return 1;
    if (py_isprintable(cp)) return 1;
    if (cp <= 0xff) return 4;
    if (cp <= 0xffff) return 6;
    return 10;
}

/// What len(repr(s)) needs to know of a text, so that it can be summed over pieces.
struct ReprLen {
    // The cost of the characters other than quotes. Quotes are counted apart because one more
    // piece of text can change which quote the repr picks, and with it the cost of quotes already
    // seen.
    std::size_t base = 0;
    std::size_t single_quotes = 0;
    std::size_t double_quotes = 0;

    void add(char32_t cp) {
        if (cp == U'\'') ++single_quotes;
        else if (cp == U'"') ++double_quotes;
        else base += repr_cost(cp);
    }
    ReprLen operator+(const ReprLen& o) const {
        return {base + o.base, single_quotes + o.single_quotes, double_quotes + o.double_quotes};
    }
    std::size_t length() const {
        // A text with single quotes only is put between double quotes and needs no escape: it's
        // has base 3 and one quote, so 2 + 3 + 1 = 6. Otherwise each single quote takes a
        // backslash: a'"b costs 2 + 2 + 2 + 1 = 7.
        if (single_quotes > 0 && double_quotes == 0) return 2 + base + single_quotes;
        return 2 + base + 2 * single_quotes + double_quotes;
    }
};

// The result points into `o`, which must outlive it and stay unchanged meanwhile. Without sorting,
// the pairs come in the object's own iteration order.
std::vector<const json::key_value_pair*> object_items(const json::object& o, bool sorted) {
    std::vector<const json::key_value_pair*> items;
    items.reserve(o.size());
    for (const auto& kv : o) items.push_back(&kv);
    if (sorted) {
        // Unsigned byte order of UTF-8 is code point order, which is how Python sorts str.
        std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) {
            return sv(a->key()) < sv(b->key());
        });
    }
    return items;
}

// Appends to a shared string, so nested containers need no temporary of their own. The quotes
// around strings and keys come from py_repr_str, and empty containers fall out of the loops as []
// and {}.
void append_repr(std::string& out, const json::value& v, bool sort_dicts) {
    switch (v.kind()) {
        case json::kind::null: out += "None"; break;
        case json::kind::bool_: out += v.get_bool() ? "True" : "False"; break;
        case json::kind::int64: out += std::to_string(v.get_int64()); break;
        case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case json::kind::double_: out += float_repr(v.get_double()); break;
        case json::kind::string: out += py_repr_str(sv(v.get_string())); break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ", ";
                first = false;
                append_repr(out, e, sort_dicts);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto* kv : object_items(v.get_object(), sort_dicts)) {
                if (!first) out += ", ";
                first = false;
                out += py_repr_str(sv(kv->key()));
                out += ": ";
                append_repr(out, kv->value(), sort_dicts);
            }
            out += '}';
            break;
        }
    }
}

std::string repr_of(const json::value& v, bool sort_dicts) {
    std::string out;
    append_repr(out, v, sort_dicts);
    return out;
}

// ---- json.dumps ------------------------------------------------------------------

void dump_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    // The loop has no step of its own: utf8_decode moves `i` past the character it reads. The
    // `continue` in each case of the switch goes on with this loop, past the numeric branches
    // below.
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = utf8_decode(s, i);
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else if (cp < 0x7f) {
            out += static_cast<char>(cp);
        } else if (!ensure_ascii) {
            utf8_append(out, cp);
        } else if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            out += "\\u";
            append_hex(out, 0xd800 | (v >> 10), 4);
            out += "\\u";
            append_hex(out, 0xdc00 | (v & 0x3ff), 4);
        } else {
            out += "\\u";
            append_hex(out, cp, 4);
        }
    }
    out += '"';
}

// State of one json_dumps call. `opt` is a reference, so the options must outlive the dumper.
// `indent_unit` is what one level adds to a line, and it is empty for an indent of zero or less.
struct Dumper {
    const JsonDumpsOptions& opt;
    std::string indent_unit;
    std::string out;

    void newline(int level) {
        out += '\n';
        for (int i = 0; i < level; ++i) out += indent_unit;
    }

    void dump(const json::value& v, int level) {
        switch (v.kind()) {
            case json::kind::null: out += "null"; return;
            case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
            case json::kind::int64: out += std::to_string(v.get_int64()); return;
            case json::kind::uint64: out += std::to_string(v.get_uint64()); return;
            case json::kind::double_: {
                double d = v.get_double();
                // Tested before float_repr, whose "nan" and "inf" are Python's repr spellings and
                // not those of json.dumps.
                if (std::isnan(d)) out += "NaN";
                else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
                else out += float_repr(d);
                return;
            }
            case json::kind::string: dump_string(out, sv(v.get_string()), opt.ensure_ascii); return;
            case json::kind::array: {
                const auto& a = v.get_array();
                // Leaves before any line break is written, so an empty array stays "[]" even with
                // an indent.
                if (a.empty()) { out += "[]"; return; }
                out += '[';
                // This asks whether an indent was given, not whether it is above zero: an indent
                // of 0 still puts each element on its own line, only without leading spaces.
                if (opt.indent) newline(level + 1);
                bool first = true;
                for (const auto& e : a) {
                    if (!first) {
                        // With an indent the comma stands bare, since a space after it would trail
                        // at the end of the line.
                        if (opt.indent) { out += ','; newline(level + 1); }
                        else out += ", ";
                    }
                    first = false;
                    dump(e, level + 1);
                }
                if (opt.indent) newline(level);
                out += ']';
                return;
            }
            case json::kind::object: {
                const auto& o = v.get_object();
                if (o.empty()) { out += "{}"; return; }
                out += '{';
                if (opt.indent) newline(level + 1);
                bool first = true;
                for (const auto* kv : object_items(o, opt.sort_keys)) {
                    if (!first) {
                        if (opt.indent) { out += ','; newline(level + 1); }
                        else out += ", ";
                    }
                    first = false;
                    dump_string(out, sv(kv->key()), opt.ensure_ascii);
                    out += ": ";
                    dump(kv->value(), level + 1);
                }
                if (opt.indent) newline(level);
                out += '}';
                return;
            }
        }
    }
};

// ---- pprint ------------------------------------------------------------------------

std::vector<std::string> split_lines_keepends(std::string_view s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = utf8_decode(s, i);
        if (!is_line_boundary(cp)) continue;
        // A carriage return and the line feed after it are one break: "a\r\nb" splits into "a\r\n"
        // and "b", not into three lines.
        if (cp == U'\r' && i < s.size() && s[i] == '\n') ++i;
        lines.emplace_back(s.substr(start, i - start));
        start = i;
    }
    // Only a rest without a break is left here, so a text that ends in a break gets no empty last
    // line.
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

struct Part {
    std::string text;
    ReprLen len;
};

// re.findall(r'\S*\s*', line) without the empty match at the end.
std::vector<Part> split_words(std::string_view s) {
    std::vector<Part> parts;
    std::size_t i = 0;
    while (i < s.size()) {
        Part p;
        std::size_t start = i;
        bool in_space = false;
        while (i < s.size()) {
            std::size_t at = i;
            char32_t cp = utf8_decode(s, i);
            bool space = py_isspace(cp);
            // A word takes its trailing white space along, and the first character after that is
            // handed back to start the next part: "a  b c" gives "a  ", "b " and "c". `in_space`
            // starts false, so each part holds at least one character and the outer loop moves on.
            if (in_space && !space) { i = at; break; }
            in_space = in_space || space;
            p.len.add(cp);
        }
        p.text.assign(s.substr(start, i - start));
        parts.push_back(std::move(p));
    }
    return parts;
}

// Holds the output of a single run. `indent` is the column where a value starts, `allowance` the
// columns to keep free after it for closing brackets or a comma, and `level` the nesting depth, by
// which pprint_str knows a string that is the whole value.
class PrettyPrinter {
public:
    PrettyPrinter(int width, bool sort_dicts) : width_(width), sort_(sort_dicts) {}

    std::string run(const json::value& v) {
        format(v, 0, 0, 0);
        return std::move(out_);
    }

private:
    // Signed, because the room left can fall below zero in deep nesting and an unsigned comparison
    // would then take it for a huge width.
    static long cols(std::string_view s) { return static_cast<long>(utf8_length(s)); }

    void spaces(long n) {
        if (n > 0) out_.append(static_cast<std::size_t>(n), ' ');
    }

    void format(const json::value& v, long indent, long allowance, int level) {
        std::string rep = repr_of(v, sort_);
        long max_width = width_ - indent - allowance;
        // At width 10 the list ['aaa', 'bbb'] needs 14 columns and is split into two lines, whose
        // elements then fit. Numbers, booleans and null cannot be split, so they are written whole
        // even when too wide.
        if (cols(rep) > max_width) {
            if (v.is_object()) return pprint_dict(v.get_object(), indent, allowance, level + 1);
            if (v.is_array()) return pprint_list(v.get_array(), indent, allowance, level + 1);
            if (v.is_string()) {
                return pprint_str(utf8_sanitize(sv(v.get_string())), indent, allowance, level + 1);
            }
        }
        out_ += rep;
    }

    void pprint_dict(const json::object& o, long indent, long allowance, int level) {
        out_ += '{';
        if (!o.empty()) {
            auto items = object_items(o, sort_);
            indent += 1;
            allowance += 1;
            for (std::size_t i = 0; i < items.size(); ++i) {
                bool last = i + 1 == items.size();
                std::string rep = py_repr_str(sv(items[i]->key()));
                out_ += rep;
                out_ += ": ";
                // The value starts after its key and ": ". A key 'ab' at column 1 takes four
                // columns, so its value starts at 1 + 4 + 2 = 7. The last value leaves room for
                // the brackets that close behind it, the others just for their comma.
                format(items[i]->value(), indent + cols(rep) + 2, last ? allowance : 1, level);
                if (!last) {
                    out_ += ",\n";
                    spaces(indent);
                }
            }
        }
        out_ += '}';
    }

    void pprint_list(const json::array& a, long indent, long allowance, int level) {
        out_ += '[';
        // Elements line up one column in, behind the opening bracket, and the last one must leave
        // one more column for the closing bracket.
        indent += 1;
        allowance += 1;
        for (std::size_t i = 0; i < a.size(); ++i) {
            bool last = i + 1 == a.size();
            if (i > 0) {
                out_ += ",\n";
                spaces(indent);
            }
            format(a[i], indent, last ? allowance : 1, level);
        }
        out_ += ']';
    }

    void pprint_str(const std::string& s, long indent, long allowance, int level) {
        if (s.empty()) {
            out_ += py_repr_str(s);
            return;
        }
        auto lines = split_lines_keepends(s);
        // A string that is the whole value is put in parentheses when it splits, which costs a
        // column on either side. Inside a container the brackets are there already, and the chunks
        // stand without parentheses.
        if (level == 1) {
            indent += 1;
            allowance += 1;
        }
        long max_width = width_ - indent;
        long max_width1 = max_width;
        std::vector<std::string> chunks;
        std::string rep;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            bool last_line = i + 1 == lines.size();
            rep = py_repr_str(lines[i]);
            // Only the last line has something closing behind it, so only there is the allowance
            // taken off.
            if (last_line) max_width1 -= allowance;
            if (cols(rep) <= max_width1) {
                chunks.push_back(rep);
                continue;
            }
            auto parts = split_words(lines[i]);
            long max_width2 = max_width;
            std::string current;
            ReprLen current_len;
            for (std::size_t j = 0; j < parts.size(); ++j) {
                if (j + 1 == parts.size() && last_line) max_width2 -= allowance;
                ReprLen candidate_len = current_len + parts[j].len;
                // The length is summed from counts, so the repr need not be built again for each
                // word. For "aaa bbb ccc" at width 10 there are 9 columns, 8 for the last word:
                // "aaa bbb " would take 10 and "bbb ccc" 9, so each word becomes a chunk of its
                // own. A word that is too wide by itself is still kept whole.
                if (static_cast<long>(candidate_len.length()) > max_width2) {
                    if (!current.empty()) chunks.push_back(py_repr_str(current));
                    current = parts[j].text;
                    current_len = parts[j].len;
                } else {
                    current += parts[j].text;
                    current_len = candidate_len;
                }
            }
            if (!current.empty()) chunks.push_back(py_repr_str(current));
        }
        // Each line yields at least one chunk, so a single chunk means a single line, and `rep`
        // still holds the repr of that line.
        if (chunks.size() == 1) {
            out_ += rep;
            return;
        }
        if (level == 1) out_ += '(';
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0) {
                out_ += '\n';
                spaces(indent);
            }
            out_ += chunks[i];
        }
        if (level == 1) out_ += ')';
    }

    long width_;
    bool sort_;
    std::string out_;
};

}  // namespace

std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Scientific shortest form gives the digits and the exponent: d[.ddd]e±XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!s.empty() && s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    std::size_t e = s.find('e');
    std::string digits(1, s[0]);
    // The digits are kept without their point: "1.5e-05" gives "15", while "1e+22" has its 'e' at
    // index 1 and no fraction to add.
    if (e > 2) digits.append(s.substr(2, e - 2));
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    // Python's 'r' format: positional while the point sits in (-4, 16] digits from the
    // first digit, exponent form otherwise.
    int decpt = exp + 1;
    auto ndigits = static_cast<int>(digits.size());
    // `decpt` counts the digits before the point. 0.0001 has -3 and gets three zeros after "0.";
    // 123.45 has 3 and is cut after "123"; 1e15 has 16 and is filled up with zeros; 1e16 has 17
    // and takes the exponent form.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= ndigits) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - ndigits), '0');
            // The ".0" keeps a whole number recognizable as a float; zero comes through here as
            // "0.0", or "-0.0" with its sign.
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out += '.';
            out.append(digits, static_cast<std::size_t>(decpt));
        }
    } else {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exp < 0 ? "e-" : "e+";
        int a = std::abs(exp);
        // The exponent has at least two digits, as in 1.5e-05, and a third where it needs one.
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
    return out;
}

std::string py_repr_str(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Single quotes unless the text holds one and no double quote. With both kinds present, single
    // quotes stay and the inner ones are escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out += quote;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = utf8_decode(s, i);
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7f) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x7f) {
            out += static_cast<char>(cp);
        } else if (py_isprintable(cp)) {
            utf8_append(out, cp);
        } else if (cp <= 0xff) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp <= 0xffff) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
    }
    out += quote;
    return out;
}

std::string py_repr(const boost::json::value& v) { return repr_of(v, false); }

std::string py_str(const boost::json::value& v) {
    // Only a string that is the whole value goes out bare; inside a container it keeps its quotes,
    // so ["a"] gives ['a'].
    if (v.is_string()) return std::string(sv(v.get_string()));
    return py_repr(v);
}

std::string_view py_type_name(const boost::json::value& v) noexcept {
    switch (v.kind()) {
        case json::kind::null: return "NoneType";
        case json::kind::bool_: return "bool";
        // Python has one integer type, so the signed and unsigned kinds share a name.
        case json::kind::int64:
        case json::kind::uint64: return "int";
        case json::kind::double_: return "float";
        case json::kind::string: return "str";
        case json::kind::array: return "list";
        case json::kind::object: return "dict";
    }
    return "object";
}

std::string json_dumps(const boost::json::value& v, const JsonDumpsOptions& options) {
    Dumper d{options, {}, {}};
    if (options.indent && *options.indent > 0) {
        d.indent_unit.assign(static_cast<std::size_t>(*options.indent), ' ');
    }
    d.dump(v, 0);
    // A member is not moved out by a plain return, so the move is spelled out to save a copy of
    // the text.
    return std::move(d.out);
}

std::string pformat(const boost::json::value& v, int width, bool sort_dicts) {
    // A new printer for each call, because run() moves its output away.
    return PrettyPrinter(width, sort_dicts).run(v);
}

}  // namespace velk
