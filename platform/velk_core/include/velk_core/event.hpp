#pragma once
/// @file
/// @brief Events and their handlers.

#include "velk_core/constants.hpp"
#include "velk_core/event/event.hpp"
#include "velk_core/event/event_emitter.hpp"
#include "velk_core/event/event_handler.hpp"
