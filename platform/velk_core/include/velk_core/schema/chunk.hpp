#pragma once
/// @file
/// @brief `Chunk`: one reference passage (text or bytes) with metadata describing its source.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_core::schema {

/// A byte string, kept apart from text: equal bytes and text never compare equal.
using Bytes = std::vector<std::uint8_t>;

/// @brief The content of a chunk: text, bytes, or any other value a caller put there (such a
/// chunk is unusable as a reference, but it can be built and inspected).
class ChunkContent {
public:
    enum class Kind { text, bytes, other };

    /// A null content (kind other).
    ChunkContent() noexcept = default;
    ChunkContent(std::nullptr_t) noexcept {}
    ChunkContent(const char* text) : kind_(Kind::text), data_(text) {}
    ChunkContent(std::string text) : kind_(Kind::text), data_(std::move(text)) {}
    ChunkContent(std::string_view text) : kind_(Kind::text), data_(text) {}
    ChunkContent(const Bytes& bytes) : kind_(Kind::bytes), data_(bytes.begin(), bytes.end()) {}
    /// A JSON string is text; any other JSON value is kind other.
    ChunkContent(boost::json::value value);

    Kind kind() const noexcept { return kind_; }
    bool is_text() const noexcept { return kind_ == Kind::text; }
    bool is_bytes() const noexcept { return kind_ == Kind::bytes; }

    /// The text, or the raw bytes of a byte content; empty for other kinds.
    const std::string& data() const noexcept { return data_; }
    Bytes bytes() const { return Bytes(data_.begin(), data_.end()); }
    /// The value of a content of kind other.
    const boost::json::value& other() const noexcept { return other_; }

    /// "str", "bytes", or the Python type name of the other value.
    std::string_view type_name() const noexcept;

    /// Text as a JSON string; bytes as UTF-8 text (invalid sequences become U+FFFD); other
    /// values as they are.
    boost::json::value to_json() const;

    friend bool operator==(const ChunkContent& a, const ChunkContent& b) noexcept {
        if (a.kind_ != b.kind_) return false;
        return a.kind_ == Kind::other ? a.other_ == b.other_ : a.data_ == b.data_;
    }

private:
    Kind kind_ = Kind::other;
    std::string data_;
    boost::json::value other_;
};

/// @brief A reference chunk: a passage an answer rests on.
///
/// `metadata` is normally a mapping; it is a JSON value so that a chunk whose metadata is
/// something else can be told apart (reference validation skips such chunks).
struct Chunk {
    /// A new random identifier unless given.
    std::string id = new_id();
    ChunkContent content;
    boost::json::value metadata = boost::json::object();
    /// Relevance score, when the source gives one.
    std::optional<double> score;

    /// The plain mapping of the fields: {"id", "content", "metadata", "score"}.
    boost::json::object model_dump() const;

    static std::string new_id();

    friend bool operator==(const Chunk&, const Chunk&) = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Chunk& chunk);

/// Reads {"content", "metadata", "id", "score"}; a missing id gets a new one, a missing
/// metadata is an empty mapping, a missing content is null.
/// @throws velk::ValidationError when the value is not a mapping, or "id" is not text, or
///         "score" is neither a number nor null.
Chunk tag_invoke(boost::json::value_to_tag<Chunk>, const boost::json::value& jv);

}  // namespace velk_core::schema
