#pragma once
/// @file
/// @brief Umbrella header of the runtime layer.

#include "velk/async_stream.hpp"
#include "velk/encoding.hpp"
#include "velk/env.hpp"
#include "velk/errors.hpp"
#include "velk/run_sync.hpp"
#include "velk/stop_signals.hpp"
#include "velk/text.hpp"
#include "velk/truthy.hpp"
#include "velk/utf8.hpp"
