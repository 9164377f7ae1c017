#pragma once
/// @file
/// @brief The A2A protocol layer, client half.

#include <a2a/card_resolver.hpp>
#include <a2a/client.hpp>
#include <a2a/stream_decoder.hpp>
#include <a2a/types.hpp>
