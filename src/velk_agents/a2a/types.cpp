/*
 * Converts artifacts to and from JSON and looks up MIME types, their names and their file
 * extensions. JSON input arrives through the value_to overload, which checks the fields in turn
 * and runs the payload through the base64 check before it hands the Artifact back; output goes
 * through model_dump. Bad input surfaces as velk::ValidationError. The member lists of the
 * enum-like classes come from constant tables here, so adding a member to one of them means
 * changing its table too.
 */
#include "velk_agents/a2a/types.hpp"

#include "velk_core/schema/chunk.hpp"

#include "velk/errors.hpp"

#include <boost/json/value_from.hpp>

#include <exception>

namespace velk_agents::a2a {

namespace {

// Paired by index with kMimeNames: name() finds a position here and reads the text there.
// APPLICATION_JSON, for example, is index 7 in both. Insert or remove at the same position in both
// tables, or the later names shift onto the wrong types.
constexpr std::array<MimeType, 43> kMimeTypes{
    MimeType::TEXT_PLAIN, MimeType::TEXT_HTML, MimeType::TEXT_CSS, MimeType::TEXT_JAVASCRIPT,
    MimeType::TEXT_CSV, MimeType::TEXT_XML, MimeType::TEXT_MARKDOWN, MimeType::APPLICATION_JSON,
    MimeType::APPLICATION_XML, MimeType::APPLICATION_PDF, MimeType::APPLICATION_ZIP,
    MimeType::APPLICATION_GZIP, MimeType::APPLICATION_TAR, MimeType::APPLICATION_OCTET_STREAM,
    MimeType::APPLICATION_MSWORD, MimeType::APPLICATION_EXCEL, MimeType::APPLICATION_POWERPOINT,
    MimeType::APPLICATION_DOCX, MimeType::APPLICATION_XLSX, MimeType::APPLICATION_PPTX,
    MimeType::IMAGE_JPEG, MimeType::IMAGE_PNG, MimeType::IMAGE_GIF, MimeType::IMAGE_WEBP,
    MimeType::IMAGE_SVG, MimeType::IMAGE_BMP, MimeType::IMAGE_TIFF, MimeType::IMAGE_ICO,
    MimeType::AUDIO_MP3, MimeType::AUDIO_WAV, MimeType::AUDIO_OGG, MimeType::AUDIO_AAC,
    MimeType::AUDIO_FLAC, MimeType::VIDEO_MP4, MimeType::VIDEO_AVI, MimeType::VIDEO_MOV,
    MimeType::VIDEO_WMV, MimeType::VIDEO_WEBM, MimeType::VIDEO_MKV, MimeType::FONT_TTF,
    MimeType::FONT_OTF, MimeType::FONT_WOFF, MimeType::FONT_WOFF2,
};

constexpr std::string_view kMimeNames[43] = {
    "TEXT_PLAIN", "TEXT_HTML", "TEXT_CSS", "TEXT_JAVASCRIPT", "TEXT_CSV", "TEXT_XML",
    "TEXT_MARKDOWN", "APPLICATION_JSON", "APPLICATION_XML", "APPLICATION_PDF",
    "APPLICATION_ZIP", "APPLICATION_GZIP", "APPLICATION_TAR", "APPLICATION_OCTET_STREAM",
    "APPLICATION_MSWORD", "APPLICATION_EXCEL", "APPLICATION_POWERPOINT", "APPLICATION_DOCX",
    "APPLICATION_XLSX", "APPLICATION_PPTX", "IMAGE_JPEG", "IMAGE_PNG", "IMAGE_GIF",
    "IMAGE_WEBP", "IMAGE_SVG", "IMAGE_BMP", "IMAGE_TIFF", "IMAGE_ICO", "AUDIO_MP3",
    "AUDIO_WAV", "AUDIO_OGG", "AUDIO_AAC", "AUDIO_FLAC", "VIDEO_MP4", "VIDEO_AVI",
    "VIDEO_MOV", "VIDEO_WMV", "VIDEO_WEBM", "VIDEO_MKV", "FONT_TTF", "FONT_OTF", "FONT_WOFF",
    "FONT_WOFF2",
};

constexpr std::array<ArtifactType, 3> kArtifactTypes{ArtifactType::FILE, ArtifactType::DATA,
                                                     ArtifactType::TEXT};

constexpr std::string_view kBase64Message = "Artifact.data must be a valid base64-encoded string";

// Gives the six-bit value of a character, 0 to 63, or -1 outside the standard alphabet. '=' also
// gives -1, so base64_error has to deal with padding before it calls this. The URL variants '-'
// and '_' are refused.
int b64_digit(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict base64 check, reporting what a strict decoder reports; none when the text decodes.
std::optional<std::string> base64_error(std::string_view s) {
    int quad = 0;  // position inside the current group of four
    int pads = 0;
    bool padding = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '=') {
            padding = true;
            // Padding cannot open a group. At index 0 the text starts with '='; at a later index a
            // complete group came just before, as in "QUJD=".
            if (quad == 0) return i == 0 ? "Leading padding not allowed" : "Excess padding not allowed";
            // Data and padding together must fill the group of four. "QQ==" has quad 2, so the
            // first '=' makes 3 and the second makes 4 and ends the text. "QUI==" reaches 4 at its
            // first '=' and has one character left over. In "Q=" the quad test fails, pads stays
            // 0, and the check after the loop reports the length.
            if (quad >= 2 && quad + ++pads >= 4) {
                if (i + 1 < s.size()) return "Excess data after padding";
                return std::nullopt;
            }
            continue;
        }
        if (b64_digit(c) < 0) return "Only base64 data is allowed";
        if (padding) return "Discontinuous padding not allowed";
        quad = (quad + 1) % 4;
    }
    // Reached when no padding completed a group. "QUJDR" leaves quad at 1, and one character holds
    // six bits, too few for a byte. "QQ" and "QQ=" both leave 2 and lack padding. Empty text
    // leaves 0 and passes.
    if (quad == 1)
        return "Invalid base64-encoded string: number of data characters cannot be 1 more than "
               "a multiple of 4";
    if (quad != 0) return "Incorrect padding";
    return std::nullopt;
}

[[noreturn]] void field_error(std::string_view field, std::string_view rule) {
    throw velk::ValidationError("Artifact." + std::string(field) + ": " + std::string(rule));
}

}  // namespace

std::span<const MimeType> MimeType::members() noexcept { return kMimeTypes; }

std::string_view MimeType::name() const noexcept {
    // A value that matches no table entry yields an empty view, not an error.
    for (std::size_t i = 0; i < kMimeTypes.size(); ++i)
        if (kMimeTypes[i] == *this) return kMimeNames[i];
    return {};
}

std::span<const ArtifactType> ArtifactType::members() noexcept { return kArtifactTypes; }

MimeType get_mime_type_from_filename(std::string_view filename) noexcept {
    // The last dot decides, so "archive.tar.gz" is looked up as ".gz". The table key includes the
    // dot and letters are lowered first, so "Report.PDF" becomes ".pdf".
    auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) return MimeType::APPLICATION_OCTET_STREAM;
    std::string ext = ".";
    for (char c : filename.substr(dot + 1))
        ext += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (const auto* m = EXTENSION_TO_MIME_TYPE.find(ext)) return *m;
    return MimeType::APPLICATION_OCTET_STREAM;
}

std::optional<std::string> get_extension_from_mime_type(std::string_view mime_type) {
    if (const auto* ext = MIME_TYPE_TO_EXTENSION.find(mime_type)) return std::string(*ext);
    return std::nullopt;
}

std::string Artifact::validate_base64(std::string v) {
    // Returns the text unchanged, still encoded. On failure the message is the same fixed one each
    // time, and the specific reason travels as the nested ValueError.
    if (auto err = base64_error(v)) {
        auto cause = std::make_exception_ptr(velk::ValueError(*err));
        throw velk::ValidationError(std::string(kBase64Message), cause);
    }
    return v;
}

void Artifact::validate() const { validate_base64(data); }

boost::json::object Artifact::model_dump() const {
    boost::json::object o;
    o["artifact_type"] = artifact_type.value();
    o["data"] = data;
    o["name"] = name;
    o["description"] = description;
    o["mime_type"] = mime_type;
    // The key is written even without metadata, as null, and the reader below accepts that null as
    // absent.
    if (metadata) o["metadata"] = *metadata;
    else o["metadata"] = nullptr;
    return o;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Artifact& a) {
    jv = a.model_dump();
}

Artifact tag_invoke(boost::json::value_to_tag<Artifact>, const boost::json::value& jv) {
    const auto* o = jv.if_object();
    if (!o) throw velk::ValidationError("Artifact: input should be a valid dictionary");
    // Reads one string field. An absent optional field gives nullopt, but a key that is present
    // with a null value is not a string and is refused.
    auto text = [&](std::string_view key, bool required) -> std::optional<std::string> {
        const auto* v = o->if_contains(key);
        if (!v) {
            if (required) field_error(key, "field required");
            return std::nullopt;
        }
        if (!v->is_string()) field_error(key, "input should be a valid string");
        return std::string(v->get_string());
    };
    Artifact a;
    if (const auto* t = o->if_contains("artifact_type")) {
        std::optional<ArtifactType> member;
        if (t->is_string()) member = ArtifactType::find(t->get_string());
        // field_error does not return, so member holds a value when it is dereferenced below. An
        // absent artifact_type keeps the default of Artifact.
        if (!member) field_error("artifact_type", "input should be 'file', 'data' or 'text'");
        a.artifact_type = *member;
    }
    // A required lookup either throws or returns a string, which is why the result is dereferenced
    // unchecked.
    a.data = *text("data", true);
    a.name = *text("name", true);
    if (auto d = text("description", false)) a.description = *d;
    a.mime_type = *text("mime_type", true);
    if (const auto* m = o->if_contains("metadata"); m && !m->is_null()) {
        if (!m->is_object()) field_error("metadata", "input should be a valid dictionary");
        a.metadata = m->get_object();
    }
    // Runs last, so a missing or mistyped field is reported before bad base64.
    a.data = Artifact::validate_base64(std::move(a.data));
    return a;
}

}  // namespace velk_agents::a2a
