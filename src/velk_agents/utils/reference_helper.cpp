/*
 * Converts references between JSON and chunks, merges lists of them and filters out unusable or
 * repeated ones. A References list may mix chunks with plain JSON values, and both
 * validate_references overloads feed one template that handles mixed and pure chunk lists.
 * extract_references_from_agent_response runs the whole path: it finds the list in the final
 * state, converts each item, validates the result and turns failures into an empty optional.
 */
#include "velk_agents/utils/reference_helper.hpp"

#include "logging/logging.hpp"

#include "velk/text.hpp"

#include <boost/json/value_to.hpp>

#include <exception>
#include <string>
#include <unordered_set>

namespace velk_agents::utils {

namespace {

// This module logs through the facility's own logger of its name; its records reach the
// root logger that the logger manager configures.
velk::logging::Logger& logger() {
    static auto& l = velk::logging::get_logger("velk_agents.utils.reference_helper");
    return l;
}

// The identity of a chunk's content: its kind and its data, so text never equals bytes.
std::string content_key(const velk_core::schema::ChunkContent& c) {
    std::string key(1, c.is_text() ? 't' : 'b');
    key += c.data();
    return key;
}

// A null result marks an item that holds plain JSON; the overload for Chunk cannot return null.
const Chunk* item_chunk(const ReferenceItem& item) { return std::get_if<Chunk>(&item); }
const Chunk* item_chunk(const Chunk& item) { return &item; }

const boost::json::value& non_chunk(const ReferenceItem& item) {
    return std::get<boost::json::value>(item);
}
// Needed for the template to compile with a list of chunks; it is not reached there, since
// item_chunk gives a non-null pointer.
const boost::json::value& non_chunk(const Chunk&) {
    static const boost::json::value none;
    return none;
}

template <class Items>
std::vector<Chunk> validate_items(const Items& items) {
    std::vector<Chunk> out;
    if (items.empty()) {
        logger().debug("No references to deduplicate");
        return out;
    }
    std::unordered_set<std::string> seen;
    for (const auto& item : items) {
        const Chunk* chunk = item_chunk(item);
        if (!chunk) {
            const auto& other = non_chunk(item);
            logger().debug("Skipping non-Chunk reference: " +
                           std::string(velk::py_type_name(other)));
            continue;
        }
        const auto& content = chunk->content;
        // This check comes before content_key, which reads the content as either text or bytes.
        if ((!content.is_text() && !content.is_bytes()) || !chunk->metadata.is_object()) {
            logger().debug("Skipping reference with invalid content/metadata: " +
                           std::string(content.type_name()) + ", " +
                           std::string(velk::py_type_name(chunk->metadata)));
            continue;
        }
        // The first occurrence wins. Metadata is not part of the key, so a later chunk with equal
        // content but different metadata is dropped.
        if (!seen.insert(content_key(content)).second) continue;
        out.push_back(*chunk);
    }
    return out;
}


}  // namespace

boost::json::value reference_item_to_json(const ReferenceItem& item) {
    if (const auto* c = std::get_if<Chunk>(&item)) return c->model_dump();
    return std::get<boost::json::value>(item);
}

ReferenceItem reference_item_from_json(const boost::json::value& v) {
    // Having both keys is what marks an object as a chunk, and its conversion may throw if the
    // fields do not fit. Everything else is kept as plain JSON.
    if (const auto* o = v.if_object(); o && o->contains("content") && o->contains("metadata"))
        return boost::json::value_to<Chunk>(v);
    return v;
}

std::vector<Chunk> validate_references(const std::optional<References>& references) {
    // An absent list is treated as an empty one; the static object lets the reference bind without
    // copying.
    static const References empty;
    return validate_items(references ? *references : empty);
}

std::vector<Chunk> validate_references(const std::vector<Chunk>& references) {
    return validate_items(references);
}

boost::json::array serialize_references_for_metadata(const References& references) {
    boost::json::array out;
    out.reserve(references.size());
    for (const auto& item : references) {
        // Chunks become objects, while other values become their Python text, so a JSON number is
        // stored as a string.
        if (const auto* c = std::get_if<Chunk>(&item)) out.emplace_back(c->model_dump());
        else out.emplace_back(velk::py_str(std::get<boost::json::value>(item)));
    }
    return out;
}

boost::json::array serialize_references_for_metadata(const std::vector<Chunk>& references) {
    boost::json::array out;
    out.reserve(references.size());
    for (const auto& c : references) out.emplace_back(c.model_dump());
    return out;
}

// Keeps the chunks of both sides, left before right, and drops plain JSON values. Duplicates stay;
// removing them is left to validate_references.
References add_references_chunks(const std::optional<References>& left,
                                 const std::optional<References>& right) {
    auto keep = [](const std::optional<References>& side) {
        References kept;
        if (side)
            for (const auto& item : *side)
                if (std::holds_alternative<Chunk>(item)) kept.push_back(item);
        return kept;
    };
    References l = keep(left);
    References r = keep(right);
    if (l.empty()) return r;
    if (r.empty()) return l;
    // Moving is fine because r is a local copy, so the caller's lists are untouched.
    l.insert(l.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
    return l;
}

std::optional<std::vector<Chunk>> extract_references_from_agent_response(
    const boost::json::value& result) {
    const auto* o = result.if_object();
    if (!o) return std::nullopt;
    const auto* state_entry = o->if_contains("full_final_state");
    if (!state_entry) return std::nullopt;  // an empty final state has no references
    const auto* state = state_entry->if_object();
    if (!state) return std::nullopt;
    const auto* refs_entry = state->if_contains("references");
    if (!refs_entry || !refs_entry->is_array() || refs_entry->get_array().empty()) return std::nullopt;
    // One item that fails to convert discards the whole list: the exception is logged and no
    // references are returned.
    try {
        References items;
        for (const auto& v : refs_entry->get_array()) items.push_back(reference_item_from_json(v));
        auto valid = validate_references(items);
        // Validation may drop every item, and that too is reported as no value, so a returned list
        // has at least one chunk.
        if (valid.empty()) return std::nullopt;
        return valid;
    } catch (const std::exception& e) {
        logger().warning(std::string("ExtractRefFromAgentResponse: Error validating references: ") +
                         e.what());
        return std::nullopt;
    }
}

}  // namespace velk_agents::utils
