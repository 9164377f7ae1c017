#pragma once
/// @file
/// @brief Identifiers, prompts and outputs of the inference library.

#include "velk_inference/schema/model_id.hpp"
#include "velk_inference/schema/prompt.hpp"
