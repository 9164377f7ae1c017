#pragma once
/// @file
/// @brief Utilities of the core library.

#include "velk_core/utils/logger_manager.hpp"
#include "velk_core/utils/retry.hpp"
