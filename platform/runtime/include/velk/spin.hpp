#pragma once
/// @file
/// @brief Polling a descriptor for a moment before sleeping in the event loop: a peer on
/// the same machine often answers within microseconds, far sooner than a sleeping loop is
/// woken.

#include <chrono>
#include <cstddef>

namespace velk {

/// Reads from the non-blocking descriptor `fd` for up to `limit` without sleeping. Answers
/// the bytes read, or 0 (time up, end of input or an error) to go on with an asynchronous
/// read, which also reports the end and errors.
std::size_t spin_read(int fd, char* buf, std::size_t size, std::chrono::microseconds limit);

/// Polls the socket `fd` for up to `limit` without sleeping, until data, the end of the
/// stream or an error is there: the read that follows then completes without a wake-up
/// through the event loop.
void spin_until_readable(int fd, std::chrono::microseconds limit);

}  // namespace velk
