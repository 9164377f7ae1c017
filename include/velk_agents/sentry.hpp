#pragma once
/// @file
/// @brief The telemetry package: `setup_telemetry`.

#include "velk_agents/sentry/sentry.hpp"
