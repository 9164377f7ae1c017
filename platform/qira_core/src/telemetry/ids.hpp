#pragma once
// Ids of events, traces and spans: random but not secret (the error service's SDKs make
// them so too), drawn from a generator of each thread (splitmix64) seeded once from the
// system's random source, so that an id costs a few instructions instead of a call into
// the cryptographic generator.

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace qira_core::telemetry::ids {

/// A random 64-bit id, never 0 (0 stands for no span).
inline std::uint64_t random_id() noexcept {
    thread_local std::uint64_t state = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    for (;;) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        if (z != 0) return z;
    }
}

/// Writes the 16 lower-case hex digits of `id` at `text`, a byte (two digits) a step.
inline void write_hex(char* text, std::uint64_t id) noexcept {
    static constexpr auto pairs = [] {
        constexpr char digits[] = "0123456789abcdef";
        std::array<char, 512> t{};
        for (int b = 0; b < 256; ++b) {
            t[2 * b] = digits[b >> 4];
            t[2 * b + 1] = digits[b & 15];
        }
        return t;
    }();
    for (int i = 7; i >= 0; --i, id >>= 8) std::memcpy(text + 2 * i, pairs.data() + 2 * (id & 0xff), 2);
}

/// Appends the 16 lower-case hex digits of `id`.
inline void append_hex(std::string& out, std::uint64_t id) {
    char text[16];
    write_hex(text, id);
    out.append(text, 16);
}

inline std::string hex_id(std::uint64_t id) {
    std::string out;
    append_hex(out, id);
    return out;
}

/// Sets `out` to 32 hex digits, in the room it has: a trace id, or an event id (a
/// version 4 UUID without its dashes).
inline void assign_hex128(std::string& out, bool uuid4 = false) {
    std::uint64_t high = random_id(), low = random_id();
    if (uuid4) {
        high = (high & ~0xf000ULL) | 0x4000ULL;                         // version 4
        low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    }
    out.resize(32);
    write_hex(out.data(), high);
    write_hex(out.data() + 16, low);
}

inline std::string random_hex128(bool uuid4 = false) {
    std::string out;
    assign_hex128(out, uuid4);
    return out;
}

}  // namespace qira_core::telemetry::ids
