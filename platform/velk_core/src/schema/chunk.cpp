/*
 * Converts reference chunks to and from JSON, and sorts content into text, bytes or another JSON
 * value. Writing and reading use the same four keys, but the trip is not exact for bytes: they are
 * written as a JSON string and so come back as text. Input of the wrong shape ends in a
 * ValidationError.
 */
#include "velk_core/schema/chunk.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk/utf8.hpp"

#include <boost/json/value_from.hpp>

namespace velk_core::schema {


ChunkContent::ChunkContent(boost::json::value value) {
    if (value.is_string()) {
        kind_ = Kind::text;
        data_ = std::string(value.get_string());
    } else {
        // kind_ keeps its initial value, other, so null, numbers, arrays and objects all land
        // here.
        other_ = std::move(value);
    }
}

std::string_view ChunkContent::type_name() const noexcept {
    switch (kind_) {
        case Kind::text: return "str";
        case Kind::bytes: return "bytes";
        case Kind::other: break;
    }
    return velk::py_type_name(other_);
}

boost::json::value ChunkContent::to_json() const {
    switch (kind_) {
        case Kind::text: return boost::json::string(data_);
        // Bytes need not be valid UTF-8: 41 ff becomes "A" followed by U+FFFD.
        case Kind::bytes: return boost::json::string(velk::utf8_sanitize(data_));
        case Kind::other: break;
    }
    return other_;
}

std::string Chunk::new_id() { return velk::uuid4(); }

boost::json::object Chunk::model_dump() const {
    boost::json::object o;
    o["id"] = id;
    o["content"] = content.to_json();
    o["metadata"] = metadata;
    // The key is written even without a score; the reader takes null as no score.
    if (score) o["score"] = *score;
    else o["score"] = nullptr;
    return o;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Chunk& chunk) {
    jv = chunk.model_dump();
}

Chunk tag_invoke(boost::json::value_to_tag<Chunk>, const boost::json::value& jv) {
    const auto* o = jv.if_object();
    if (!o) throw velk::ValidationError("Chunk: input should be a mapping");
    // Already holds a fresh id and an empty mapping, which stay when those keys are missing.
    Chunk c;
    if (auto* id = o->if_contains("id")) {
        if (!id->is_string()) throw velk::ValidationError("Chunk.id: input should be a valid string");
        c.id = std::string(id->get_string());
    }
    if (auto* content = o->if_contains("content")) c.content = ChunkContent(*content);
    if (auto* metadata = o->if_contains("metadata")) c.metadata = *metadata;
    if (auto* score = o->if_contains("score")) {
        // Integers count as numbers too, so 7 is stored as 7.0.
        if (score->is_number()) c.score = score->to_number<double>();
        else if (!score->is_null())
            throw velk::ValidationError("Chunk.score: input should be a valid number");
    }
    return c;
}

}  // namespace velk_core::schema
