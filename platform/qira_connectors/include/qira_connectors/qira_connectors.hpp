#pragma once
/// @file
/// @brief The QIRA platform client and its tool generator.

#include "qira_connectors/connector.hpp"
#include "qira_connectors/tool_generator.hpp"
