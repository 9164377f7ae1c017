#pragma once
/// @file
/// @brief The a2a package: `ArtifactType`, `MimeType`, `get_mime_type_from_filename`,
/// `get_extension_from_mime_type`. `Artifact` and the extension tables come with it from
/// velk_agents/a2a/types.hpp.

#include "velk_agents/a2a/types.hpp"
