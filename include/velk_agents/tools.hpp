#pragma once
/// @file
/// @brief The tools package: `QIRA_AUTOMATED_TOOLS`, the tools the platform generates for
/// each of its apps. The tool bases, the nested-agent tool, the connector and the catalogue
/// are included from their own headers.

#include "velk_agents/tools/qira_tools.hpp"
