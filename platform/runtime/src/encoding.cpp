#include "velk/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>

namespace velk {

namespace {

// Random bytes from OpenSSL's generator, drawn a block at a time: ids are made per event,
// and one RAND_bytes call per id costs more than the rest of the id. A forked child must
// not hand out its parent's bytes, so a fork empties every buffer.
std::atomic<unsigned> fork_generation{0};

// 4 KiB at a time: each call costs thousands of instructions besides its bytes, and a
// server makes several ids per task.
struct RandomBuffer {
    std::array<unsigned char, 4096> bytes;
    std::size_t used = 4096;
    unsigned generation = 0;
};

void fill(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) {
        // OpenSSL's generator failed; fall back to the OS source.
        std::random_device rd;
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
    }
}

void random_bytes(unsigned char* out, int n) {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    thread_local RandomBuffer buf;
    auto want = static_cast<std::size_t>(n);
    if (want > buf.bytes.size()) return fill(out, want);
    unsigned gen = fork_generation.load(std::memory_order_relaxed);
    if (buf.generation != gen || buf.bytes.size() - buf.used < want) {
        fill(buf.bytes.data(), buf.bytes.size());
        buf.used = 0;
        buf.generation = gen;
    }
    std::memcpy(out, buf.bytes.data() + buf.used, want);
    // Bytes handed out are wiped from the buffer.
    std::memset(buf.bytes.data() + buf.used, 0, want);
    buf.used += want;
}
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string hex_encode(std::string_view data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char c : data) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

namespace {
// 16 random bytes with the version 4 and variant bits of a UUID.
std::array<unsigned char, 16> uuid4_bytes() {
    std::array<unsigned char, 16> b{};
    random_bytes(b.data(), 16);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return b;
}
}  // namespace

std::string uuid4_hex() {
    auto b = uuid4_bytes();
    return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string uuid4() {
    auto b = uuid4_bytes();
    std::string out(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dashes stay
        out[at++] = kHex[b[i] >> 4];
        out[at++] = kHex[b[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i + 1 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool strict) {
    // Collect the significant characters: alphabet and padding.
    std::string clean;
    clean.reserve(text.size());
    for (unsigned char c : text) {
        if (b64_value(c) >= 0 || c == '=') clean += static_cast<char>(c);
        else if (strict) return std::nullopt;
    }
    // Padding only at the end, at most two, and the length a multiple of four.
    auto first_pad = clean.find('=');
    if (first_pad != std::string::npos) {
        for (size_t i = first_pad; i < clean.size(); ++i)
            if (clean[i] != '=') {
                if (strict) return std::nullopt;
                // Lenient decoding stops at the first complete padded quantum.
                clean.resize(first_pad);
                break;
            }
    }
    size_t pads = 0;
    while (!clean.empty() && clean.back() == '=') {
        clean.pop_back();
        ++pads;
    }
    size_t total = clean.size() + pads;
    if (clean.size() % 4 == 1) return std::nullopt;
    if (pads > 0 && total % 4 != 0) return std::nullopt;
    if (pads == 0 && clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(clean.size() * 3 / 4);
    unsigned buf = 0;
    int bits = 0;
    for (unsigned char c : clean) {
        buf = (buf << 6) | static_cast<unsigned>(b64_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace velk
