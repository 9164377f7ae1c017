/*
 * Lets a test read back what one logger received. ScopedCapture attaches a CaptureHandler and
 * opens the level to DEBUG, and its destructor undoes both; the handler keeps level and formatted
 * text under a mutex, and readers get copies.
 */
#pragma once
// Collects the records that reach one logger, for tests that check log lines.

#include "logging/logging.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velk_test {

class CaptureHandler : public velk::logging::Handler {
public:
    struct Line {
        int level;
        std::string message;
    };
    void emit(velk::logging::LogRecord& record) override {
        std::lock_guard g(mutex_);
        lines_.push_back({record.levelno, record.get_message()});
    }
    std::vector<Line> lines() const {
        std::lock_guard g(mutex_);
        return lines_;
    }
    // Filters a copy from lines(), so the lock is not held here; taking it as well would deadlock
    // on the non-recursive mutex. The level must match exactly, so warnings() leaves out errors.
    std::vector<std::string> messages(int level) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.level == level) out.push_back(l.message);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

/// Attaches a capture handler to the named logger at DEBUG for the scope's lifetime.
class ScopedCapture {
public:
    // The old level is read in the initialiser list, before the body changes it.
    explicit ScopedCapture(std::string_view logger_name)
        : logger_(velk::logging::get_logger(logger_name)),
          old_level_(logger_.level()),
          handler_(std::make_shared<CaptureHandler>()) {
        logger_.set_level(velk::logging::DEBUG);
        logger_.add_handler(handler_);
    }
    ~ScopedCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(old_level_);
    }
    const CaptureHandler& handler() const { return *handler_; }
    std::vector<std::string> debug() const { return handler_->messages(velk::logging::DEBUG); }
    std::vector<std::string> warnings() const { return handler_->messages(velk::logging::WARNING); }

private:
    velk::logging::Logger& logger_;
    int old_level_;
    std::shared_ptr<CaptureHandler> handler_;
};

}  // namespace velk_test
