/*
 * Helpers that turn captured log output back into values a test can compare, and that pin down the
 * time zone and record fields on which formatted text depends. Captured text usually goes through
 * lines_of, then json_line for one line, then keys_of where the order of keys matters.
 */
#pragma once
// Helpers shared by the logger manager tests.

#include "velk_agents/utils/logger_manager.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

inline const std::string GREY = "\x1b[90m";
inline const std::string RESET = "\x1b[0m";
inline const std::string GREEN = "\x1b[32m";

// The text without ANSI colour sequences (ESC [ ... m).
inline std::string strip_ansi(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && s[j] != 'm') ++j;
            // Lands on the 'm', which the loop's ++i then skips: in ESC[90m{ the index goes from 0
            // to 4 and copying resumes at 5. A sequence without 'm' swallows the rest of the text.
            i = j;
            continue;
        }
        out += s[i];
    }
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline boost::json::object json_line(const std::string& line) {
    // Throws if the line is not exactly one JSON object, which fails the test.
    return boost::json::parse(strip_ansi(line)).as_object();
}

inline std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
}

// Sets TZ for the lifetime of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // Copied, because setenv may invalidate the pointer from getenv.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// A record built by hand, created at 2025-07-23T00:29:05.091234Z.
inline velk::logging::LogRecord make_record(std::string msg = "hello", int level = velk::logging::INFO) {
    velk::logging::LogRecord r;
    r.name = "velk_agents.utils.a2a_connector";
    r.msg = std::move(msg);
    r.levelno = level;
    r.levelname = velk::logging::get_level_name(level);
    r.created = 1753230545.091234;
    // Set by hand to agree with the fraction of created.
    r.msecs = 91;
    r.threadName = "MainThread";
    r.processName = "MainProcess";
    return r;
}

}  // namespace test_support
