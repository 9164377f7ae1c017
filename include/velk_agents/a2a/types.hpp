#pragma once
/// @file
/// @brief MIME types, artifact kinds, the extension tables and the validated `Artifact`
/// record whose mapping form is the artifact payload.

#include "velk_agents/detail/str_enum.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velk_agents::a2a {

/// @brief A common MIME type. A member is its MIME text: it equals it, hashes like it and
/// converts to it.
class MimeType : public ::velk_agents::detail::StrEnum<MimeType> {
public:
    static constexpr std::string_view class_name = "MimeType";
    static const MimeType TEXT_PLAIN, TEXT_HTML, TEXT_CSS, TEXT_JAVASCRIPT, TEXT_CSV, TEXT_XML,
        TEXT_MARKDOWN;
    static const MimeType APPLICATION_JSON, APPLICATION_XML, APPLICATION_PDF, APPLICATION_ZIP,
        APPLICATION_GZIP, APPLICATION_TAR, APPLICATION_OCTET_STREAM, APPLICATION_MSWORD,
        APPLICATION_EXCEL, APPLICATION_POWERPOINT, APPLICATION_DOCX, APPLICATION_XLSX,
        APPLICATION_PPTX;
    static const MimeType IMAGE_JPEG, IMAGE_PNG, IMAGE_GIF, IMAGE_WEBP, IMAGE_SVG, IMAGE_BMP,
        IMAGE_TIFF, IMAGE_ICO;
    static const MimeType AUDIO_MP3, AUDIO_WAV, AUDIO_OGG, AUDIO_AAC, AUDIO_FLAC;
    static const MimeType VIDEO_MP4, VIDEO_AVI, VIDEO_MOV, VIDEO_WMV, VIDEO_WEBM, VIDEO_MKV;
    static const MimeType FONT_TTF, FONT_OTF, FONT_WOFF, FONT_WOFF2;

    /// The 43 members in declaration order.
    static std::span<const MimeType> members() noexcept;
    /// The member's name ("TEXT_PLAIN").
    std::string_view name() const noexcept;

private:
    friend class ::velk_agents::detail::StrEnum<MimeType>;
    constexpr explicit MimeType(std::string_view v) noexcept : StrEnum(v) {}
};

inline constexpr MimeType MimeType::TEXT_PLAIN{"text/plain"};
inline constexpr MimeType MimeType::TEXT_HTML{"text/html"};
inline constexpr MimeType MimeType::TEXT_CSS{"text/css"};
inline constexpr MimeType MimeType::TEXT_JAVASCRIPT{"text/javascript"};
inline constexpr MimeType MimeType::TEXT_CSV{"text/csv"};
inline constexpr MimeType MimeType::TEXT_XML{"text/xml"};
inline constexpr MimeType MimeType::TEXT_MARKDOWN{"text/markdown"};
inline constexpr MimeType MimeType::APPLICATION_JSON{"application/json"};
inline constexpr MimeType MimeType::APPLICATION_XML{"application/xml"};
inline constexpr MimeType MimeType::APPLICATION_PDF{"application/pdf"};
inline constexpr MimeType MimeType::APPLICATION_ZIP{"application/zip"};
inline constexpr MimeType MimeType::APPLICATION_GZIP{"application/gzip"};
inline constexpr MimeType MimeType::APPLICATION_TAR{"application/x-tar"};
inline constexpr MimeType MimeType::APPLICATION_OCTET_STREAM{"application/octet-stream"};
inline constexpr MimeType MimeType::APPLICATION_MSWORD{"application/msword"};
inline constexpr MimeType MimeType::APPLICATION_EXCEL{"application/vnd.ms-excel"};
inline constexpr MimeType MimeType::APPLICATION_POWERPOINT{"application/vnd.ms-powerpoint"};
inline constexpr MimeType MimeType::APPLICATION_DOCX{
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
inline constexpr MimeType MimeType::APPLICATION_XLSX{
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
inline constexpr MimeType MimeType::APPLICATION_PPTX{
    "application/vnd.openxmlformats-officedocument.presentationml.presentation"};
inline constexpr MimeType MimeType::IMAGE_JPEG{"image/jpeg"};
inline constexpr MimeType MimeType::IMAGE_PNG{"image/png"};
inline constexpr MimeType MimeType::IMAGE_GIF{"image/gif"};
inline constexpr MimeType MimeType::IMAGE_WEBP{"image/webp"};
inline constexpr MimeType MimeType::IMAGE_SVG{"image/svg+xml"};
inline constexpr MimeType MimeType::IMAGE_BMP{"image/bmp"};
inline constexpr MimeType MimeType::IMAGE_TIFF{"image/tiff"};
inline constexpr MimeType MimeType::IMAGE_ICO{"image/x-icon"};
inline constexpr MimeType MimeType::AUDIO_MP3{"audio/mpeg"};
inline constexpr MimeType MimeType::AUDIO_WAV{"audio/wav"};
inline constexpr MimeType MimeType::AUDIO_OGG{"audio/ogg"};
inline constexpr MimeType MimeType::AUDIO_AAC{"audio/aac"};
inline constexpr MimeType MimeType::AUDIO_FLAC{"audio/flac"};
inline constexpr MimeType MimeType::VIDEO_MP4{"video/mp4"};
inline constexpr MimeType MimeType::VIDEO_AVI{"video/x-msvideo"};
inline constexpr MimeType MimeType::VIDEO_MOV{"video/quicktime"};
inline constexpr MimeType MimeType::VIDEO_WMV{"video/x-ms-wmv"};
inline constexpr MimeType MimeType::VIDEO_WEBM{"video/webm"};
inline constexpr MimeType MimeType::VIDEO_MKV{"video/x-matroska"};
inline constexpr MimeType MimeType::FONT_TTF{"font/ttf"};
inline constexpr MimeType MimeType::FONT_OTF{"font/otf"};
inline constexpr MimeType MimeType::FONT_WOFF{"font/woff"};
inline constexpr MimeType MimeType::FONT_WOFF2{"font/woff2"};

/// @brief The kind of an artifact. A member is its text ("file", "data", "text").
class ArtifactType : public ::velk_agents::detail::StrEnum<ArtifactType> {
public:
    static constexpr std::string_view class_name = "ArtifactType";
    static const ArtifactType FILE, DATA, TEXT;
    static std::span<const ArtifactType> members() noexcept;

private:
    friend class ::velk_agents::detail::StrEnum<ArtifactType>;
    constexpr explicit ArtifactType(std::string_view v) noexcept : StrEnum(v) {}
};
inline constexpr ArtifactType ArtifactType::FILE{"file"};
inline constexpr ArtifactType ArtifactType::DATA{"data"};
inline constexpr ArtifactType ArtifactType::TEXT{"text"};

/// @brief A constant table kept in its declaration order, looked up by key.
template <class K, class V, std::size_t N>
struct FrozenTable {
    std::array<std::pair<K, V>, N> entries;

    static constexpr std::size_t size() noexcept { return N; }
    constexpr auto begin() const noexcept { return entries.begin(); }
    constexpr auto end() const noexcept { return entries.end(); }

    /// The value under `key`, or null.
    constexpr const V* find(std::string_view key) const noexcept {
        for (const auto& e : entries)
            if (std::string_view(e.first) == key) return &e.second;
        return nullptr;
    }
    constexpr bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
};

/// File extension (lower case, with its dot) to MIME type, 45 entries from ".txt" to ".woff2".
inline constexpr FrozenTable<std::string_view, MimeType, 45> EXTENSION_TO_MIME_TYPE{{{
    {".txt", MimeType::TEXT_PLAIN},
    {".html", MimeType::TEXT_HTML},
    {".htm", MimeType::TEXT_HTML},
    {".css", MimeType::TEXT_CSS},
    {".js", MimeType::TEXT_JAVASCRIPT},
    {".csv", MimeType::TEXT_CSV},
    {".xml", MimeType::TEXT_XML},
    {".md", MimeType::TEXT_MARKDOWN},
    {".markdown", MimeType::TEXT_MARKDOWN},
    {".json", MimeType::APPLICATION_JSON},
    {".pdf", MimeType::APPLICATION_PDF},
    {".zip", MimeType::APPLICATION_ZIP},
    {".gz", MimeType::APPLICATION_GZIP},
    {".tar", MimeType::APPLICATION_TAR},
    {".doc", MimeType::APPLICATION_MSWORD},
    {".xls", MimeType::APPLICATION_EXCEL},
    {".ppt", MimeType::APPLICATION_POWERPOINT},
    {".docx", MimeType::APPLICATION_DOCX},
    {".xlsx", MimeType::APPLICATION_XLSX},
    {".pptx", MimeType::APPLICATION_PPTX},
    {".jpg", MimeType::IMAGE_JPEG},
    {".jpeg", MimeType::IMAGE_JPEG},
    {".png", MimeType::IMAGE_PNG},
    {".gif", MimeType::IMAGE_GIF},
    {".webp", MimeType::IMAGE_WEBP},
    {".svg", MimeType::IMAGE_SVG},
    {".bmp", MimeType::IMAGE_BMP},
    {".tiff", MimeType::IMAGE_TIFF},
    {".tif", MimeType::IMAGE_TIFF},
    {".ico", MimeType::IMAGE_ICO},
    {".mp3", MimeType::AUDIO_MP3},
    {".wav", MimeType::AUDIO_WAV},
    {".ogg", MimeType::AUDIO_OGG},
    {".aac", MimeType::AUDIO_AAC},
    {".flac", MimeType::AUDIO_FLAC},
    {".mp4", MimeType::VIDEO_MP4},
    {".avi", MimeType::VIDEO_AVI},
    {".mov", MimeType::VIDEO_MOV},
    {".wmv", MimeType::VIDEO_WMV},
    {".webm", MimeType::VIDEO_WEBM},
    {".mkv", MimeType::VIDEO_MKV},
    {".ttf", MimeType::FONT_TTF},
    {".otf", MimeType::FONT_OTF},
    {".woff", MimeType::FONT_WOFF},
    {".woff2", MimeType::FONT_WOFF2},
}}};

namespace table_detail {
inline constexpr std::size_t distinct_mime_types() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < EXTENSION_TO_MIME_TYPE.size(); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j)
            if (EXTENSION_TO_MIME_TYPE.entries[j].second == EXTENSION_TO_MIME_TYPE.entries[i].second)
                seen = true;
        if (!seen) ++n;
    }
    return n;
}

// Each MIME type in order of first appearance, with its last extension: the entry index of
// the type's first appearance and that extension.
struct InverseEntry {
    std::size_t first = 0;
    std::string_view ext;
};

template <std::size_t N>
constexpr std::array<InverseEntry, N> inverse_entries() {
    std::array<InverseEntry, N> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < EXTENSION_TO_MIME_TYPE.size(); ++i) {
        const auto& [ext, mime] = EXTENSION_TO_MIME_TYPE.entries[i];
        std::size_t k = 0;
        while (k < n && !(EXTENSION_TO_MIME_TYPE.entries[out[k].first].second == mime)) ++k;
        if (k == n) out[n++] = {i, ext};
        else out[k].ext = ext;
    }
    return out;
}

template <std::size_t... I>
constexpr auto invert_extensions(std::index_sequence<I...>) {
    constexpr auto inv = inverse_entries<sizeof...(I)>();
    return FrozenTable<MimeType, std::string_view, sizeof...(I)>{{{std::pair<MimeType, std::string_view>{
        EXTENSION_TO_MIME_TYPE.entries[inv[I].first].second, inv[I].ext}...}}};
}
}  // namespace table_detail

/// MIME type to extension: each type by first appearance, the later extension winning
/// (".htm", ".markdown", ".jpeg", ".tif"). 41 entries.
inline constexpr auto MIME_TYPE_TO_EXTENSION =
    table_detail::invert_extensions(std::make_index_sequence<table_detail::distinct_mime_types()>{});
static_assert(MIME_TYPE_TO_EXTENSION.size() == 41);

/// The MIME type of a file name by the text after its last dot (lower-cased);
/// `APPLICATION_OCTET_STREAM` without a dot or for an unknown extension.
MimeType get_mime_type_from_filename(std::string_view filename) noexcept;

/// The extension of a MIME type, looked up exactly as given; none when it has none.
std::optional<std::string> get_extension_from_mime_type(std::string_view mime_type);

/// @brief One artifact payload: base64 data, a name, a description, a MIME type (any MIME
/// text) and optional metadata.
struct Artifact {
    ArtifactType artifact_type = ArtifactType::FILE;
    /// Base64 text (standard alphabet, padded); checked by `validate_base64`.
    std::string data;
    std::string name;
    std::string description;
    std::string mime_type;
    std::optional<boost::json::object> metadata;

    /// Runs the field checks.
    /// @throws velk::ValidationError "Artifact.data must be a valid base64-encoded string"
    void validate() const;

    /// The check of `data`: strict base64 (no white space, complete padded groups, "=" only
    /// at the end); the empty text is valid. Returns the text unchanged.
    /// @throws velk::ValidationError "Artifact.data must be a valid base64-encoded string",
    ///         with the decoding error as its cause.
    static std::string validate_base64(std::string v);

    /// The payload: {"artifact_type", "data", "name", "description", "mime_type", "metadata"}
    /// in this order, "metadata" null when not set.
    boost::json::object model_dump() const;

    bool operator==(const Artifact&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Artifact& a);

/// Validates a payload mapping: "data", "name" and "mime_type" are required text,
/// "artifact_type" is a member's value (default "file"), "description" text (default ""),
/// "metadata" a mapping or null; other keys are ignored.
/// @throws velk::ValidationError naming the field and the rule (never the value).
Artifact tag_invoke(boost::json::value_to_tag<Artifact>, const boost::json::value& jv);

}  // namespace velk_agents::a2a
