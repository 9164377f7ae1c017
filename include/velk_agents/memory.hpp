#pragma once
/// @file
/// @brief Chat memories. The package exports nothing itself: include
/// "velk_agents/memory/base.hpp" and "velk_agents/memory/simple_memory.hpp".
