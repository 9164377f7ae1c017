#pragma once
/// @file
/// @brief How the streaming clients show one chunk. Each rule writes only what its client
/// prints for that chunk, so the rules can be checked chunk by chunk.

#include "velk_agents/utils/a2a_connector.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velk_agents::examples::clients {

/// @brief The state-tracking rule: working chunks with text are progress, completed chunks
/// with text are gathered into the answer.
struct AnswerGatherer {
    std::string agent_result;
    /// The progress record for the chunk ("Event Working: <content>"), if it is one.
    std::optional<std::string> see(const velk_agents::utils::A2AClientChunk& chunk);
};

/// The printing rule: the chunk's content (empty when absent) and a line break.
void print_content_line(std::ostream& out, const velk_agents::utils::A2AClientChunk& chunk);

/// The metadata client's rule: the content when it is not empty, then "Metadata: " with
/// the metadata's one-line literal form (access keys masked) and an empty line when the
/// metadata is not empty. Flushed after each.
void print_content_and_metadata(std::ostream& out, const velk_agents::utils::A2AClientChunk& chunk);

/// The streaming artifact client's rule: the content when not empty, then, for a
/// successful chunk with artifacts, one report block per entry and one closing line.
void print_artifact_chunk(std::ostream& out, const velk_agents::utils::A2AClientChunk& chunk);

/// The whole chunk, pretty-printed (access keys masked), between two separator lines.
void print_framed_chunk(std::ostream& out, const velk_agents::utils::A2AClientChunk& chunk,
                        std::string_view separator);

}  // namespace velk_agents::examples::clients
