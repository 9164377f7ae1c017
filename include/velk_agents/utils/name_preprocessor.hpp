#pragma once
/// @file
/// @brief The name sanitisers.

#include "velk_agents/utils/name_preprocessor/google_name_preprocessor.hpp"
#include "velk_agents/utils/name_preprocessor/openai_name_preprocessor.hpp"
#include "velk_agents/utils/name_preprocessor/base_name_preprocessor.hpp"
#include "velk_agents/utils/name_preprocessor/name_preprocessor.hpp"

namespace velk_agents::utils {
using name_preprocessor::BaseNamePreprocessor;
using name_preprocessor::GoogleNamePreprocessor;
using name_preprocessor::NamePreprocessor;
using name_preprocessor::OpenAINamePreprocessor;
}  // namespace velk_agents::utils
