/*
 * Writes readable reports of artifacts held as JSON objects, in a short form for single entries
 * and an indented, numbered form for a whole result. Both forms read the MIME type first and let
 * it choose what happens to the base64 file data: CSV is decoded to bytes and then checked as
 * UTF-8, images are decoded only for their size, and other data is not decoded. Decoding problems
 * travel as DecodeError and are caught inside the entry's report, so one bad file costs one line
 * and the next entry is still reported. A value of the wrong JSON shape raises an error that
 * leaves to the caller instead.
 */
#include "clients/artifact_report.hpp"

#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/text.hpp>
#include <velk/truthy.hpp>
#include <velk/utf8.hpp>

#include <cstdio>
#include <vector>

namespace velk_agents::examples::clients {

namespace {

// Python's class name of a JSON value, as a string the error texts are built from.
std::string type_name(const boost::json::value& v) { return std::string(velk::py_type_name(v)); }

// Accepts '=' at any position, leaving padding to the decoder. Whitespace and the URL-safe '-' and
// '_' are refused.
bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The returned reference points into the argument, which must outlive it. A JSON array, for
// example, is refused with Python's message for calling get on a list.
const boost::json::object& as_mapping(const boost::json::value& v) {
    if (!v.is_object())
        throw velk::AttributeError("'" + type_name(v) + "' object has no attribute 'get'");
    return v.get_object();
}

// The value under `key`, or none when the key is missing (a null value is kept).
const boost::json::value* lookup(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

}  // namespace

// The characters are checked before decoding so that the two failures get different texts: "QUJ*"
// reports a non-base64 digit, while anything the strict decoder then refuses is reported as
// incorrect padding. "QUJD" gives "ABC".
std::string decode_file_data(const boost::json::value& file_data) {
    if (!file_data.is_string())
        throw DecodeError{"argument should be a bytes-like object or ASCII string, not '" + type_name(file_data) + "'"};
    const auto& text = file_data.get_string();
    for (char c : text)
        if (!base64_char(c)) throw DecodeError{"Non-base64 digit found"};
    auto bytes = velk::base64_decode(std::string_view(text.data(), text.size()), /*strict=*/true);
    if (!bytes) throw DecodeError{"Incorrect padding"};
    return std::move(*bytes);
}

// Validates rather than converts: valid input comes back unchanged, and the first bad sequence
// throws with the position of its lead byte, even when a later byte is at fault. The bytes 41 C3
// 28 fail as byte 0xc3 in position 1, invalid continuation byte.
std::string decode_utf8(std::string bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto fail = [&](std::size_t at, const char* reason) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", p[at]);
        throw DecodeError{"'utf-8' codec can't decode byte " + std::string(hex) + " in position " +
                          std::to_string(at) + ": " + reason};
    };
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        // These bounds apply to the second byte only. The narrowed cases below shut out overlong
        // forms (after E0 and F0), surrogates (after ED) and code points above U+10FFFF (after
        // F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 upwards land here. The throw also keeps a
            // len of 0 from reaching the step at the end of the loop, which would then never
            // advance.
            fail(i, "invalid start byte");
        }
        for (std::size_t k = 1; k < len; ++k) {
            // Must come before the read of p[i + k], since a sequence may be cut off by the end of
            // the input.
            if (i + k >= n) fail(i, "unexpected end of data");
            const unsigned char b = p[i + k];
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) fail(i, "invalid continuation byte");
        }
        i += len;
    }
    return bytes;
}

// A MIME type that is not a string throws DecodeError, so callers make this call inside their try
// block and print the problem as a decoding failure. The prefix match is case-sensitive.
bool is_image_type(const boost::json::value& mime_type) {
    if (!mime_type.is_string())
        throw DecodeError{"'" + type_name(mime_type) + "' object has no attribute 'startswith'"};
    return mime_type.get_string().starts_with("image/");
}

// The fallback stands in only for a missing key; a null value is printed in its own Python form.
std::string text_or(const boost::json::object& o, std::string_view key, std::string_view fallback) {
    const auto* v = lookup(o, key);
    return v ? velk::py_str(*v) : std::string(fallback);
}

void report_artifact_entry(std::ostream& out, const boost::json::value& entry) {
    const auto& o = as_mapping(entry);
    const boost::json::value missing = "unknown";
    const auto* mime = lookup(o, "mime_type");
    // Binds to the entry's own value or to the local default without copying, so missing has to
    // stay alive as long as mime_type is used.
    const boost::json::value& mime_type = mime ? *mime : missing;
    out << "Name: " << text_or(o, "name", "unknown") << "\n";
    out << "Type: " << velk::py_str(mime_type) << "\n";
    const auto* data = lookup(o, "file_data");
    // Absent, null and empty data all end the report after the name and type.
    if (!data || !velk::is_truthy(*data)) return;
    try {
        // get_string needs a value known to be a string, hence the check first. Other kinds fall
        // through to is_image_type, which throws.
        if (mime_type.is_string() && mime_type.get_string() == "text/csv") {
            const std::string text = decode_utf8(decode_file_data(*data));
            out << "CSV Preview (first 200 chars): " << velk::utf8_cut(text, 200) << "...\n";
        } else if (is_image_type(mime_type)) {
            // Decoded before anything is written, so a failure leaves only the error line and no
            // half-finished size line.
            const std::string bytes = decode_file_data(*data);
            out << "Image size: " << bytes.size() << " bytes\n";
        } else {
            out << "File data available (base64 encoded)\n";
        }
    } catch (const DecodeError& e) {
        out << "Could not decode file data: " << e.text << "\n";
    }
}

void handle_artifacts(std::ostream& out, const boost::json::value& result, std::string_view test_name,
                      const ArtifactReportTexts& texts) {
    const auto& o = as_mapping(result);
    const auto* artifacts = lookup(o, "artifacts");
    // Tested before the list check, so a null or otherwise falsy value counts as no artifacts,
    // while a truthy value that is not a list throws.
    if (!artifacts || !velk::is_truthy(*artifacts)) {
        out << texts.no_artifacts << test_name << "\n";
        return;
    }
    if (!artifacts->is_array())
        throw velk::TypeError("'" + type_name(*artifacts) + "' object is not a list of artifacts");
    const auto& list = artifacts->get_array();
    out << "\n--- " << list.size() << " Artifacts " << texts.heading_verb << " " << test_name << " ---\n";
    std::size_t number = 0;
    for (const auto& entry : list) {
        out << "Artifact " << ++number << ":\n";
        print_artifact_info(out, entry, texts);
    }
    out << "--- End Artifacts ---\n";
}

void print_artifact_info(std::ostream& out, const boost::json::value& artifact, const ArtifactReportTexts& texts) {
    const auto& o = as_mapping(artifact);
    const boost::json::value missing = "unknown";
    const auto* mime = lookup(o, "mime_type");
    const boost::json::value& mime_type = mime ? *mime : missing;
    out << "  Name: " << text_or(o, "name", "unknown") << "\n";
    out << "  Type: " << velk::py_str(mime_type) << "\n";
    out << "  Description: " << text_or(o, "description", "No description") << "\n";
    const auto* data = lookup(o, "file_data");
    if (!data || !velk::is_truthy(*data)) {
        out << "  No file data available\n";
    } else {
        try {
            if (mime_type.is_string() && mime_type.get_string() == "text/csv") {
                const std::string text = decode_utf8(decode_file_data(*data));
                std::vector<std::string> pieces;
                std::size_t start = 0;
                // Splits at each line feed and keeps the piece after the last one, so "a\nb\n"
                // gives three pieces, the last of them empty.
                while (true) {
                    const auto nl = text.find('\n', start);
                    if (nl == std::string::npos) {
                        pieces.push_back(text.substr(start));
                        break;
                    }
                    pieces.push_back(text.substr(start, nl - start));
                    start = nl + 1;
                }
                out << "  CSV Content (" << pieces.size() << " lines):\n";
                // Blank pieces among the first three are skipped but still counted. With seven
                // pieces, at most three are shown and the closing line says 4 more.
                for (std::size_t k = 0; k < pieces.size() && k < 3; ++k)
                    if (!velk::py_strip(pieces[k]).empty()) out << "    " << pieces[k] << "\n";
                if (pieces.size() > 3) out << "    ... and " << pieces.size() - 3 << " more lines\n";
            } else if (is_image_type(mime_type)) {
                const std::string bytes = decode_file_data(*data);
                out << "  Image size: " << bytes.size() << " bytes\n";
                out << "  Image format: " << velk::py_str(mime_type) << "\n";
            } else if (texts.other_data_with_size) {
                if (!data->is_string()) throw DecodeError{"object of type '" + type_name(*data) + "' has no len()"};
                // Counts the characters of the base64 text itself, not the decoded bytes.
                const std::size_t characters = velk::utf8_length(std::string_view(data->get_string()));
                out << "  File data size: " << characters << " characters (base64 encoded)\n";
            } else {
                out << "  File data available (base64 encoded)\n";
            }
        } catch (const DecodeError& e) {
            out << "  Could not decode file data: " << e.text << "\n";
        }
    }
    out << "\n";
}

}  // namespace velk_agents::examples::clients
