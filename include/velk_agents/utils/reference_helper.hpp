#pragma once
/// @file
/// @brief Reference chunks: the graph-state reducer, the cleaner, the serialiser for
/// message metadata and the extractor for agent results.

#include "velk_core/schema/chunk.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <variant>
#include <vector>

namespace velk_agents::utils {

using velk_core::schema::Chunk;

/// One item of a reference list: a chunk, or anything else a tool put there (skipped by
/// the cleaner and the reducer). Build a non-chunk item from a `boost::json::value`.
using ReferenceItem = std::variant<Chunk, boost::json::value>;
using References = std::vector<ReferenceItem>;

/// Chunk dump for a chunk, the value itself otherwise.
boost::json::value reference_item_to_json(const ReferenceItem& item);
/// A mapping holding both "content" and "metadata" becomes a chunk; anything else stays a
/// plain item.
ReferenceItem reference_item_from_json(const boost::json::value& v);

/// @brief The valid chunks whose content occurs for the first time, in input order.
///
/// Non-chunks and chunks whose content is neither text nor bytes, or whose metadata is not a
/// mapping, are skipped with a debug line. Text and bytes of the same characters differ.
std::vector<Chunk> validate_references(const std::optional<References>& references);
std::vector<Chunk> validate_references(const std::vector<Chunk>& references);

/// @brief One plain value per item: a chunk's field mapping (bytes content as UTF-8 text),
/// the Python text form of anything else. No filtering, no de-duplication.
boost::json::array serialize_references_for_metadata(const References& references);
boost::json::array serialize_references_for_metadata(const std::vector<Chunk>& references);

/// @brief The graph-state reducer: the chunks of `left` followed by those of `right`;
/// other items are dropped, a missing side counts as empty, duplicates stay. Never fails.
References add_references_chunks(const std::optional<References>& left,
                                 const std::optional<References>& right);

/// @brief The cleaned references of an agent result's final state ("full_final_state" →
/// "references"), or none when the result has none, the shape is wrong or none is valid.
/// Reads the JSON form of the result; chunk-shaped mappings there are the chunks.
std::optional<std::vector<Chunk>> extract_references_from_agent_response(
    const boost::json::value& result);

}  // namespace velk_agents::utils
