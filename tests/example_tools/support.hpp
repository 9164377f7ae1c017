/*
 * Gives tests two ways to observe results: one records what a named logger emits while an object
 * is in scope, the other turns PNG bytes into comparable pixels. The capture installs a handler
 * and sets the level to DEBUG, and undoes both on destruction. Records come in through the handler
 * and are read back under the same mutex.
 */
#pragma once
// Shared helpers of the example tool tests: log capture on one logger and PNG decoding.

#include "logging/logging.hpp"

#include <png.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace example_tools_test {

class Capture {
public:
    struct Handler : velk::logging::Handler {
        std::mutex lock;
        std::vector<std::pair<int, std::string>> lines;
        void emit(velk::logging::LogRecord& r) override {
            std::lock_guard g(lock);
            lines.emplace_back(r.levelno, r.get_message());
        }
    };
    explicit Capture(std::string name) : logger_(velk::logging::get_logger(name)), handler_(std::make_shared<Handler>()) {
        // Read before DEBUG replaces it; in the other order the destructor would put DEBUG back.
        old_level_ = logger_.level();
        logger_.set_level(velk::logging::DEBUG);
        logger_.add_handler(handler_);
    }
    ~Capture() {
        logger_.remove_handler(handler_);
        logger_.set_level(old_level_);
    }
    std::vector<std::string> at(int level) const {
        std::lock_guard g(handler_->lock);
        std::vector<std::string> out;
        for (auto& [l, m] : handler_->lines)
            if (l == level) out.push_back(m);
        return out;
    }
    std::size_t size() const {
        std::lock_guard g(handler_->lock);
        return handler_->lines.size();
    }

private:
    velk::logging::Logger& logger_;
    std::shared_ptr<Handler> handler_;
    int old_level_;
};

/// A decoded PNG as 8-bit RGB.
struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    struct Px {
        int r, g, b;
        bool operator==(const Px&) const = default;
    };
    Px at(std::uint32_t x, std::uint32_t y) const {
        // Rows are packed three bytes a pixel: at width 10, (2, 1) starts at (1 * 10 + 2) * 3 =
        // 36. x and y must lie inside the image, as the index is unchecked.
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

inline Image decode_png(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("not a PNG: ") + image.message);
    // Set after the header is read and before PNG_IMAGE_SIZE, which computes the buffer size from
    // the format.
    image.format = PNG_FORMAT_RGB;
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        throw std::runtime_error(std::string("bad PNG: ") + image.message);
    }
    return out;
}

}  // namespace example_tools_test
