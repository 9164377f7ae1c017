/*
 * Turns single stream chunks into client output, treating absent and empty content alike. The
 * print functions keep nothing between calls, while AnswerGatherer builds up its answer over the
 * whole stream, so one instance has to see the chunks in order. Metadata and whole chunks are
 * masked before they are printed.
 */
#include "clients/chunk_rules.hpp"

#include "clients/artifact_report.hpp"
#include "clients/common.hpp"

#include <velk/text.hpp>

namespace velk_agents::examples::clients {

// Completed texts are joined with no separator: "working" with "a" returns "Event Working: a",
// then "completed" with "b" and "c" returns nothing and leaves "bc" in agent_result. An absent
// state matches neither case.
std::optional<std::string> AnswerGatherer::see(const velk_agents::utils::A2AClientChunk& chunk) {
    const std::string content = chunk.content.value_or("");
    if (chunk.task_state == "working" && !content.empty()) return "Event Working: " + content;
    if (chunk.task_state == "completed" && !content.empty()) agent_result += content;
    return std::nullopt;
}

void print_content_line(std::ostream& out, const velk_agents::utils::A2AClientChunk& chunk) {
    out << chunk.content.value_or("") << "\n";
}

void print_content_and_metadata(std::ostream& out, const velk_agents::utils::A2AClientChunk& chunk) {
    if (chunk.content && !chunk.content->empty()) {
        out << *chunk.content << "\n";
        out.flush();
    }
    if (chunk.metadata && !chunk.metadata->empty()) {
        out << "Metadata: " << velk::py_repr(mask_access_keys(*chunk.metadata)) << "\n\n";
        out.flush();
    }
}

void print_artifact_chunk(std::ostream& out, const velk_agents::utils::A2AClientChunk& chunk) {
    if (chunk.content && !chunk.content->empty()) out << *chunk.content << "\n";
    // Artifacts on a chunk with any other status are not reported.
    if (chunk.status == "success" && chunk.artifacts && !chunk.artifacts->empty()) {
        for (const auto& entry : *chunk.artifacts) {
            out << "\n--- Artifact Received ---\n";
            report_artifact_entry(out, entry.model_dump());
        }
        // Written once after the loop, so two entries give two headings and one closing line.
        out << "--- End Artifact ---\n\n";
    }
}

void print_framed_chunk(std::ostream& out, const velk_agents::utils::A2AClientChunk& chunk,
                        std::string_view separator) {
    out << separator << "\n" << velk::pformat(printable(chunk)) << "\n" << separator << "\n";
}

}  // namespace velk_agents::examples::clients
