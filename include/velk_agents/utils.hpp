#pragma once
/// @file
/// @brief The utils package: `LoggerManager`, the artifact builders
/// (`create_artifact_response`, `create_error_response`, `create_artifact_command`,
/// `create_multiple_artifacts_command`, `create_text_artifact_response`) and the reference
/// helpers (`validate_references`, `serialize_references_for_metadata`,
/// `add_references_chunks`).

#include "velk_agents/utils/artifact_helpers.hpp"
#include "velk_agents/utils/logger_manager.hpp"
#include "velk_agents/utils/reference_helper.hpp"
