#pragma once
/// @file
/// @brief Wall-clock time in the ISO 8601 form the wire and the events use.

#include <string>

namespace velk {

/// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string utc_now_iso();

}  // namespace velk
