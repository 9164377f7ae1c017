#pragma once
/// @file
/// @brief Builders for the records executors report.

#include <a2a/types.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::a2a::server {

/// An agent message with a new id and one text part.
Message new_agent_text_message(std::string text, std::optional<std::string> context_id = std::nullopt,
                               std::optional<std::string> task_id = std::nullopt);

/// An agent message with a new id and the given parts.
Message new_agent_parts_message(std::vector<Part> parts, std::optional<std::string> context_id = std::nullopt,
                                std::optional<std::string> task_id = std::nullopt);

/// An artifact with one text part and `artifact_id`, or a new `artifactId` when none is given.
Artifact new_text_artifact(std::string name, std::string text,
                           std::optional<std::string> description = std::nullopt,
                           std::optional<std::string> artifact_id = std::nullopt);

/// An artifact with the given parts and `artifact_id`, or a new `artifactId` when none is given.
Artifact new_artifact(std::vector<Part> parts, std::string name,
                      std::optional<std::string> description = std::nullopt,
                      std::optional<std::string> artifact_id = std::nullopt);

/// A new submitted task for a user message: the message's task and context ids (new ones
/// when it has none) and the message as its history.
Task new_task(const Message& request);

/// The current UTC time in ISO 8601 with microseconds: "2025-06-01T12:00:00.123456+00:00".
std::string utc_timestamp();

}  // namespace velk::a2a::server
