/*
 * Gives tests scoped control over two kinds of process-wide state, logging and environment
 * variables. LogCapture saves the logger's level, lowers it to DEBUG and attaches a handler that
 * copies records into a vector; its destructor undoes both. ScopedEnv follows the same pattern
 * with the old value of a variable. Objects that overlap on one logger or variable must end in
 * reverse order of creation, as nested scopes do, or a stale value is restored.
 */
#pragma once
// Helpers of the agent core tests: captured log records and scoped environment variables.

#include "logging/logging.hpp"

#include <velk/env.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent_core_test {

struct Captured {
    int level;
    std::string message;
};

class CaptureHandler : public velk::logging::Handler {
public:
    // Copies level and text, so the entries do not depend on the record after the call.
    void emit(velk::logging::LogRecord& record) override { records.push_back({record.levelno, record.msg}); }
    std::vector<Captured> records;
};

// Records everything logged on `name` (and below) for its lifetime.
class LogCapture {
public:
    explicit LogCapture(const std::string& name)
        : logger_(velk::logging::get_logger(name)), handler_(std::make_shared<CaptureHandler>()) {
        // Has to be read before the level is lowered, or the destructor would leave the logger at
        // DEBUG.
        saved_level_ = logger_.level();
        logger_.set_level(velk::logging::DEBUG);
        logger_.add_handler(handler_);
    }
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(saved_level_);
    }
    // The reference points into the handler; copy what must outlive the capture.
    const std::vector<Captured>& records() const { return handler_->records; }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : handler_->records) out.push_back(r.message);
        return out;
    }
    std::string all_text() const {
        std::string out;
        for (const auto& r : handler_->records) out += r.message + "\n";
        return out;
    }

private:
    velk::logging::Logger& logger_;
    std::shared_ptr<CaptureHandler> handler_;
    int saved_level_;
};

// Sets (or, with no value, removes) an environment variable for its lifetime.
class ScopedEnv {
public:
    // Reads the old value through name_, not the moved-from parameter. This relies on name_ being
    // declared before old_.
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(velk::getenv(name_)) {
        if (value) velk::setenv(name_, *value);
        else velk::unsetenv(name_);
    }
    ~ScopedEnv() {
        // An empty optional means the variable was unset before, which differs from set but empty.
        if (old_) velk::setenv(name_, *old_);
        else velk::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at the wrong moment.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace agent_core_test
