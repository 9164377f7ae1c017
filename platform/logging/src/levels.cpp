#include "logging/levels.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace velk::logging {
namespace {

struct LevelNames {
    std::mutex lock;
    std::map<int, std::string> names;
};

LevelNames& level_names() {
    static auto* names = new LevelNames;  // never destroyed: records may be logged at exit
    return *names;
}

// Set once any name was added, so that the common case needs no lock.
std::atomic<bool> custom_names{false};

}  // namespace

std::string get_level_name(int level) {
    if (custom_names.load(std::memory_order_acquire)) {
        auto& n = level_names();
        std::lock_guard guard(n.lock);
        if (auto it = n.names.find(level); it != n.names.end()) return it->second;
    }
    switch (level) {
        case CRITICAL: return "CRITICAL";
        case ERROR: return "ERROR";
        case WARNING: return "WARNING";
        case INFO: return "INFO";
        case DEBUG: return "DEBUG";
        case NOTSET: return "NOTSET";
        default: return "Level " + std::to_string(level);
    }
}

void add_level_name(int level, std::string name) {
    auto& n = level_names();
    std::lock_guard guard(n.lock);
    n.names[level] = std::move(name);
    custom_names.store(true, std::memory_order_release);
}

}  // namespace velk::logging
