#pragma once
/// @file
/// @brief Artifacts for tools: `ArtifactHandler` (payload building, content hash, cache)
/// and the result and graph-command builders that work through one shared handler.

#include "velk_agents/a2a/types.hpp"

#include "graph/command.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velk_agents::utils {

/// A byte string: binary data, or the bytes of a text-like artifact.
using Bytes = std::vector<std::uint8_t>;

/// What a tool hands over as an artifact's data: a text string or a byte string.
using ArtifactData = std::variant<std::string, Bytes>;

/// Options of the single-artifact builders.
struct ArtifactOptions {
    std::string artifact_description;
    /// None or empty: inferred from the artifact name's extension. Used unchanged otherwise.
    std::optional<std::string> mime_type;
    /// Answer a repeated artifact from the handler's cache.
    bool enable_deduplication = true;
};

/// @brief Turns a tool's data into an artifact payload paired with the text for the agent.
///
/// Text-like MIME types ("text/..." and exactly "application/json") take text as UTF-8 and
/// base64-encode it; binary types base64-encode bytes and take text as base64 already made.
/// @par Thread safety
/// The cache is not synchronised: a handler that de-duplicates serves one thread at a time.
/// `generate_artifact_hash`, `create_error_response` and `create_artifact` without
/// de-duplication touch no changing state.
class ArtifactHandler {
public:
    ArtifactHandler() = default;

    [[deprecated("Use create_artifact(...) which handles text and binary.")]]
    boost::json::object create_file_artifact(std::string result, const ArtifactData& artifact_data,
                                             std::string artifact_name,
                                             const ArtifactOptions& options = {});

    [[deprecated("Use create_artifact(...) which handles text and binary.")]]
    boost::json::object create_text_artifact(std::string result, const ArtifactData& artifact_text,
                                             std::string artifact_name,
                                             const ArtifactOptions& options = {});

    /// @brief {"result", "artifact"}: the text for the agent and the payload. With
    /// de-duplication, a repeated (data, name, MIME type) gives "Using cached artifact: <name>"
    /// and the first payload.
    /// @throws velk::ValidationError for binary data given as text that is not base64.
    boost::json::object create_artifact(std::string result, const ArtifactData& data,
                                        std::string artifact_name,
                                        const ArtifactOptions& options = {});

    /// `override_mime_type` when non-empty, else the type of the name's extension.
    static std::string _infer_mime_type(std::string_view artifact_name,
                                        const std::optional<std::string>& override_mime_type);
    /// Begins with "text/" or is exactly "application/json" (case-sensitive).
    static bool _is_text_mime(std::string_view mime) noexcept;
    static std::string _encode_to_base64(const ArtifactData& data, bool treat_as_text);
    /// The validated `Artifact` record's mapping form (type FILE, no metadata).
    static boost::json::object _build_artifact_payload(std::string b64_data, std::string name,
                                                       std::string description, std::string mime);

    /// "Error: " followed by the message.
    static std::string create_error_response(std::string_view error_message);

    void clear_cache() noexcept { artifact_cache_.clear(); }
    std::size_t get_cache_size() const noexcept { return artifact_cache_.size(); }

    /// SHA-256 (64 lower-case hex digits) of "<artifact_data>:<name>:<mime_type>".
    static std::string generate_artifact_hash(std::string_view artifact_data, std::string_view name,
                                              std::string_view mime_type);

private:
    std::unordered_map<std::string, boost::json::object> artifact_cache_;
};

/// Options of the single-artifact command builder.
struct ArtifactCommandOptions {
    std::string artifact_description;
    std::optional<std::string> mime_type;
    /// Added as "metadata" when non-empty.
    std::optional<boost::json::object> metadata_update;
};

/// Options of the single-artifact response builders.
struct ArtifactResponseOptions {
    std::string artifact_description;
    std::optional<std::string> mime_type;
};

/// {"result", "artifacts": [payload]}.
[[deprecated("Use create_artifact_command(...) which returns a Command update.")]]
boost::json::object create_artifact_response(std::string result, const ArtifactData& artifact_data,
                                             std::string artifact_name,
                                             const ArtifactResponseOptions& options = {});

/// {"result", "artifact": payload}: the handler's single-artifact result.
[[deprecated("Use create_artifact_command(...) which handles text and binary.")]]
boost::json::object create_text_artifact_response(std::string result,
                                                  const ArtifactData& artifact_text,
                                                  std::string artifact_name,
                                                  const ArtifactResponseOptions& options = {});

/// {"result", "artifacts": artifacts}, nothing checked.
[[deprecated("Use create_artifact_command(...) and compose updates instead of dict responses.")]]
boost::json::object create_multiple_artifacts_response(std::string result,
                                                       boost::json::array artifacts);

/// A command whose update is {"result", "artifacts": [payload]} and "metadata" when given.
velk::graph::Command create_artifact_command(std::string result, const ArtifactData& artifact_data,
                                       std::string artifact_name,
                                       const ArtifactCommandOptions& options = {});

/// An item of `create_multiple_artifacts_command`: a record, or a payload mapping to check
/// (any other JSON value is refused).
using ArtifactItem = std::variant<a2a::Artifact, boost::json::value>;

/// @brief A command whose update is {"result", "artifacts": payloads} and "metadata" when
/// given.
/// @throws velk::ValueError "At least one of 'artifacts' must be provided and non-empty";
///         velk::ValueError "Invalid artifact dict: <validation error>" (cause attached);
///         velk::TypeError "artifacts items must be Artifact or dict"; a record's own check.
velk::graph::Command create_multiple_artifacts_command(
    std::string result, const std::optional<std::vector<ArtifactItem>>& artifacts = std::nullopt,
    const std::optional<boost::json::object>& metadata_update = std::nullopt);

/// "Error: " followed by the message.
std::string create_error_response(std::string_view error_message);

/// @brief (answer text, artifacts) of a sub-agent's run result: "output" (any value, as its
/// text form) or the text form of the whole result, and "full_final_state" → "artifacts".
/// @throws velk::AttributeError when "full_final_state" is present but not a mapping.
std::pair<std::string, boost::json::array> extract_artifacts_from_agent_response(
    const boost::json::value& result);

/// A command whose update is {"result": "[<agent_name>] <result>"} (the prefix only with a
/// name) and "artifacts" when the list is non-empty.
velk::graph::Command create_delegation_response_with_artifacts(std::string result,
                                                         boost::json::array artifacts,
                                                         std::string_view agent_name = {});

}  // namespace velk_agents::utils
