/*
 * Fills in the time, thread and process fields of a log record, keeps its extra attributes, and
 * tells built-in field names from others. Stamping reads the clock once and asks for the calling
 * thread's name, which is made up on first use and then kept in thread-local storage. The
 * load-time clock reading, main thread id and thread counter are shared by all threads.
 */
#include "logging/record.hpp"

#include <boost/json/value.hpp>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velk::logging {
namespace {

double now_seconds() noexcept {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The program loads on the main thread, so the thread that runs static initialisation
// is "MainThread".
const std::thread::id main_thread_id = std::this_thread::get_id();
const double start_time = now_seconds();
std::atomic<int> thread_counter{0};

std::string& thread_name_slot() {
    thread_local std::string name;
    return name;
}

}  // namespace

void LogRecord::set_attribute(std::string_view key, boost::json::value value) {
    // operator[] inserts at the end or finds the existing slot, which keeps its place.
    attributes[key] = std::move(value);
}

// Null when the key is absent. The pointer refers into `attributes`, so adding another key may
// invalidate it.
const boost::json::value* LogRecord::find_attribute(std::string_view key) const noexcept {
    return attributes.if_contains(key);
}

bool is_standard_attribute(std::string_view name) noexcept {
    // The shortest listed name, "msg", has three characters; this also keeps `name[0]` valid for
    // empty input.
    if (name.size() < 3) return false;
    switch (name[0]) {
        case 'a': return name == "args";
        case 'c': return name == "created";
        case 'e': return name == "exc_info" || name == "exc_text";
        case 'f': return name == "filename" || name == "funcName";
        case 'g': return name == "getMessage";
        case 'l': return name == "levelname" || name == "levelno" || name == "lineno";
        case 'm': return name == "msg" || name == "module" || name == "msecs";
        case 'n': return name == "name";
        case 'p': return name == "pathname" || name == "processName" || name == "process";
        case 'r': return name == "relativeCreated";
        case 's': return name == "stack_info";
        case 't': return name == "thread" || name == "threadName";
        default: return false;
    }
}

void stamp_record(LogRecord& record) {
    const double ct = now_seconds();
    record.created = ct;
    // Whole milliseconds within the second, truncated: a `ct` of 12.3456 gives 345.
    record.msecs = static_cast<double>(static_cast<long long>((ct - static_cast<double>(static_cast<long long>(ct))) * 1000));
    record.relativeCreated = (ct - start_time) * 1000;
    record.thread = static_cast<std::uint64_t>(pthread_self());
    record.threadName = current_thread_name();
    static const std::int64_t pid = static_cast<std::int64_t>(::getpid());
    record.process = pid;
    record.processName = "MainProcess";
}

const std::string& current_thread_name() {
    auto& name = thread_name_slot();
    // Empty means unnamed, so setting an empty name brings back a generated one. Numbers follow
    // first use, not thread creation: the first such thread gets "Thread-1".
    if (name.empty()) {
        if (std::this_thread::get_id() == main_thread_id)
            name = "MainThread";
        else
            name = "Thread-" + std::to_string(thread_counter.fetch_add(1) + 1);
    }
    return name;
}

// Affects the calling thread only.
void set_thread_name(std::string name) { thread_name_slot() = std::move(name); }

}  // namespace velk::logging
