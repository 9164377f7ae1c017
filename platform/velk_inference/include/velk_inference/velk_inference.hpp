#pragma once
/// @file
/// @brief The inference library: identifiers, prompts, invokers and their builder.

#include "velk_inference/builder.hpp"
#include "velk_inference/lm_invoker/errors.hpp"
#include "velk_inference/lm_invoker/invoker_config.hpp"
#include "velk_inference/lm_invoker/lm_invoker.hpp"
#include "velk_inference/lm_invoker/wire.hpp"
#include "velk_inference/schema.hpp"
