#pragma once
// Test support: one scale for the time limits of tests. The sanitizer build sets
// VELK_TEST_TIME_SCALE (its code runs several times slower), so a limit that only bounds
// how long a sound run may take is written once, as it holds for a normal build.

#include <chrono>

#ifndef VELK_TEST_TIME_SCALE
#define VELK_TEST_TIME_SCALE 1
#endif

namespace velk_test {

inline constexpr int kTimeScale = VELK_TEST_TIME_SCALE;

// `d` stretched by the build's time scale.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
    return d * kTimeScale;
}

// Milliseconds (or seconds) given as a number, stretched the same way.
constexpr int scaled_ms(int ms) { return ms * kTimeScale; }
constexpr double scaled_seconds(double s) { return s * kTimeScale; }

}  // namespace velk_test
