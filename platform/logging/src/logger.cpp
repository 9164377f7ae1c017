/*
 * Keeps the tree of named loggers and carries each record from the logging call to the handlers.
 * log drops disabled levels, make_record fills in the record, handle runs the logger's own
 * filters, and call_handlers climbs from the logger through its parents, offering the record to
 * the handlers on the way. Loggers come from the registry, are never deleted and keep their
 * parent, so the climb needs no lock on the tree. Handler and filter lists are copied, changed and
 * swapped in whole under a lock, and readers hold on to the list they fetched.
 */
#include "logging/logger.hpp"

#include "logging/hierarchy_filter.hpp"

#include "velk/errors.hpp"

#include <boost/json/string.hpp>

#include <algorithm>
#include <iostream>
#include <set>
#include <unordered_map>

namespace velk::logging {

class LoggerRegistry {
public:
    static LoggerRegistry& instance() {
        // Never destroyed: modules may log while the program exits.
        static auto* r = new LoggerRegistry;
        return *r;
    }

    Logger& root() { return *root_; }

    Logger& get(std::string_view name) {
        if (name.empty() || name == "root") return *root_;
        std::lock_guard guard(lock_);
        if (auto it = loggers_.find(std::string(name)); it != loggers_.end()) return *it->second;
        // Create the missing ancestors too, so that each logger's parent is fixed at creation.
        Logger* parent = root_;
        std::size_t pos = 0;
        // For "a.b.c" the prefixes are "a", "a.b" and "a.b.c"; each is found or created under the
        // one before, and the last is the answer. An empty first part is skipped, which puts ".a"
        // directly below the root.
        for (;;) {
            std::size_t dot = name.find('.', pos);
            std::string prefix(name.substr(0, dot));
            if (!prefix.empty() && (dot == std::string_view::npos || dot > 0)) {
                auto it = loggers_.find(prefix);
                if (it == loggers_.end()) {
                    auto* l = new Logger(prefix, parent, NOTSET);
                    it = loggers_.emplace(prefix, l).first;
                }
                parent = it->second;
            }
            if (dot == std::string_view::npos) break;
            pos = dot + 1;
        }
        return *parent;
    }

private:
    LoggerRegistry() : root_(new Logger("root", nullptr, WARNING)) {}

    std::mutex lock_;
    Logger* root_;
    std::unordered_map<std::string, Logger*> loggers_;
};

namespace {

// Hierarchy filters live beside the loggers, keyed by logger: loggers never go away, and a
// record looks the table up once, in a snapshot that adding a filter replaces whole.
class HierarchyFilters {
public:
    using Table = std::unordered_map<const Logger*, std::vector<std::shared_ptr<Filter>>>;

    static HierarchyFilters& instance() {
        static auto* h = new HierarchyFilters;
        return *h;
    }

    // Null while no logger has any, so that plain logging pays one atomic load.
    std::shared_ptr<const Table> snapshot() const {
        if (!any_.load(std::memory_order_acquire)) return nullptr;
        std::lock_guard guard(lock_);
        return table_;
    }

    // Applies fn to a copy of the table and swaps the copy in, so snapshots already handed out
    // stay as they were. A logger whose list is left empty is erased, and once none remain any_
    // switches the lookup off again.
    template <class Change>
    void change(const Logger& logger, Change&& fn) {
        std::lock_guard guard(lock_);
        auto next = table_ ? std::make_shared<Table>(*table_) : std::make_shared<Table>();
        auto& list = (*next)[&logger];
        fn(list);
        if (list.empty()) next->erase(&logger);
        any_.store(!next->empty(), std::memory_order_release);
        table_ = std::move(next);
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const Table> table_;
    std::atomic<bool> any_{false};
};

}  // namespace

void add_hierarchy_filter(Logger& logger, std::shared_ptr<Filter> filter) {
    if (!filter) throw velk::TypeError("filter must be a Filter, not None");
    HierarchyFilters::instance().change(logger, [&](std::vector<std::shared_ptr<Filter>>& list) {
        if (std::find(list.begin(), list.end(), filter) == list.end()) list.push_back(std::move(filter));
    });
}

void remove_hierarchy_filter(Logger& logger, const std::shared_ptr<Filter>& filter) {
    HierarchyFilters::instance().change(logger, [&](std::vector<std::shared_ptr<Filter>>& list) {
        list.erase(std::remove(list.begin(), list.end(), filter), list.end());
    });
}

std::vector<std::shared_ptr<Filter>> hierarchy_filters(const Logger& logger) {
    auto table = HierarchyFilters::instance().snapshot();
    if (!table) return {};
    auto it = table->find(&logger);
    return it == table->end() ? std::vector<std::shared_ptr<Filter>>{} : it->second;
}

namespace {

// Used when no handler is attached along the climb: warnings and above go to std::cerr, lower
// levels are dropped.
Handler& last_resort() {
    static auto* h = [] {
        auto* handler = new StreamHandler(std::cerr);
        handler->set_level(WARNING);
        return handler;
    }();
    return *h;
}

std::string_view base_name(std::string_view path) {
    auto p = path.find_last_of('/');
    return p == std::string_view::npos ? path : path.substr(p + 1);
}

std::string_view module_of(std::string_view file) {
    auto p = file.find_last_of('.');
    return p == std::string_view::npos ? file : file.substr(0, p);
}

// The plain function name out of a compiler's full signature ("void ns::f(int)" -> "f").
std::string_view plain_function_name(std::string_view sig) {
    auto open = sig.find('(');
    std::string_view head = sig.substr(0, open);
    // Skip template arguments at the end of the name when looking for the last qualifier.
    int depth = 0;
    // Marks the byte after the last space or "::" outside template brackets. In "int
    // a::b<x::y>::g(int)" it moves past "int ", then "a::", ignores the "::" between the brackets
    // and ends at "g".
    std::size_t start = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        char c = head[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (depth == 0 && (c == ' ' || (c == ':' && i + 1 < head.size() && head[i + 1] == ':'))) {
            start = c == ' ' ? i + 1 : i + 2;
            if (c == ':') ++i;
        }
    }
    head = head.substr(start);
    return head.empty() ? sig : head;
}

// Extra keys must not clash with record fields. "message" and "asctime" are listed because the
// formatter writes them as attributes itself and would overwrite the caller's values.
bool reserved_extra_key(std::string_view k) noexcept {
    return k == "message" || k == "asctime" || (is_standard_attribute(k) && k != "getMessage");
}

}  // namespace

Logger::Logger(std::string name, Logger* parent, int level)
    : name_(std::move(name)),
      parent_(parent),
      level_(level),
      handlers_(std::make_shared<const std::vector<std::shared_ptr<Handler>>>()),
      filters_(std::make_shared<const std::vector<std::shared_ptr<Filter>>>()) {}

// The nearest logger with a level of its own decides: if "a.b" and "a" are NOTSET and the root is
// WARNING, the result is WARNING. NOTSET comes back only when the whole line is unset.
int Logger::get_effective_level() const noexcept {
    for (const Logger* l = this; l; l = l->parent_) {
        int lv = l->level();
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    // A null handler would only fail later, inside some unrelated logging call.
    if (!handler) throw velk::TypeError("handler must be a Handler, not None");
    std::lock_guard guard(lock_);
    if (std::find(handlers_->begin(), handlers_->end(), handler) != handlers_->end()) return;
    auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard guard(lock_);
    auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
    next->erase(std::remove(next->begin(), next->end(), handler), next->end());
    handlers_ = std::move(next);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard guard(lock_);
    return *handlers_;
}

void Logger::add_filter(std::shared_ptr<Filter> filter) {
    std::lock_guard guard(lock_);
    if (std::find(filters_->begin(), filters_->end(), filter) != filters_->end()) return;
    auto next = std::make_shared<std::vector<std::shared_ptr<Filter>>>(*filters_);
    next->push_back(std::move(filter));
    filters_ = std::move(next);
}

void Logger::remove_filter(const std::shared_ptr<Filter>& filter) {
    std::lock_guard guard(lock_);
    auto next = std::make_shared<std::vector<std::shared_ptr<Filter>>>(*filters_);
    next->erase(std::remove(next->begin(), next->end(), filter), next->end());
    filters_ = std::move(next);
}

std::vector<std::shared_ptr<Filter>> Logger::filters() const {
    std::lock_guard guard(lock_);
    return *filters_;
}

// Checks the extra keys before building anything, so a clash throws KeyError with no record made.
// log calls this only for enabled levels, so a clash goes unnoticed while the level is off.
LogRecord Logger::make_record(int level, std::string_view msg, LogOptions options,
                              const std::source_location& where) const {
    for (const auto& kv : options.extra) {
        if (reserved_extra_key(kv.key()))
            throw velk::KeyError("Attempt to overwrite '" + std::string(kv.key()) + "' in LogRecord");
    }
    LogRecord r;
    r.name = name_;
    r.msg = std::string(msg);
    r.levelname = get_level_name(level);
    r.levelno = level;
    if (where.file_name() && *where.file_name()) {
        r.pathname = where.file_name();
        // For "src/net/conn.cpp" filename is "conn.cpp" and module is "conn".
        r.filename = base_name(r.pathname);
        r.module = module_of(r.filename);
        r.lineno = static_cast<int>(where.line());
        if (where.function_name() && *where.function_name()) r.funcName = plain_function_name(where.function_name());
    }
    stamp_record(r);
    // An exception passed in wins over the current one. std::current_exception gives null when
    // none is being handled, and the record then has no exception.
    if (options.exception) r.exc_info = std::move(options.exception);
    else if (options.exc_info) r.exc_info = std::current_exception();
    r.attributes = std::move(options.extra);
    return r;
}

void Logger::log(int level, std::string_view msg, LogOptions options, std::source_location where) {
    if (!is_enabled_for(level)) return;
    LogRecord r = make_record(level, msg, std::move(options), where);
    handle(r);
}

// Testing the level here stops a disabled call before LogOptions is built; log tests again for its
// direct callers. where is passed on so that the record names the caller's line. The other level
// methods follow the same pattern.
void Logger::debug(std::string_view msg, boost::json::object extra, std::source_location where) {
    if (!is_enabled_for(DEBUG)) return;
    log(DEBUG, msg, LogOptions{std::move(extra)}, where);
}
void Logger::info(std::string_view msg, boost::json::object extra, std::source_location where) {
    if (!is_enabled_for(INFO)) return;
    log(INFO, msg, LogOptions{std::move(extra)}, where);
}
void Logger::warning(std::string_view msg, boost::json::object extra, std::source_location where) {
    if (!is_enabled_for(WARNING)) return;
    log(WARNING, msg, LogOptions{std::move(extra)}, where);
}
void Logger::error(std::string_view msg, boost::json::object extra, std::source_location where) {
    if (!is_enabled_for(ERROR)) return;
    log(ERROR, msg, LogOptions{std::move(extra)}, where);
}
void Logger::critical(std::string_view msg, boost::json::object extra, std::source_location where) {
    if (!is_enabled_for(CRITICAL)) return;
    log(CRITICAL, msg, LogOptions{std::move(extra)}, where);
}
// Logs at ERROR with the exception now being handled, so it belongs inside a catch block.
void Logger::exception(std::string_view msg, boost::json::object extra, std::source_location where) {
    if (!is_enabled_for(ERROR)) return;
    LogOptions o{std::move(extra)};
    o.exc_info = true;
    log(ERROR, msg, std::move(o), where);
}

// Runs only this logger's own filters, not those of its parents. The level is not tested here, so
// a direct call bypasses it.
void Logger::handle(LogRecord& record) {
    std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters;
    {
        std::lock_guard guard(lock_);
        filters = filters_;
    }
    for (const auto& f : *filters)
        if (!f->filter(record)) return;
    call_handlers(record);
}

namespace {
std::atomic<ErrorRecordHook> error_record_hook{nullptr};
}  // namespace

// A null hook switches the call off. The hook runs in the logging thread after the handlers, for
// records at ERROR and above, even if no handler took them.
void set_error_record_hook(ErrorRecordHook hook) noexcept { error_record_hook.store(hook); }

// Climbs to the root or to the first logger that does not propagate. At each step the hierarchy
// filters run before the handlers. A refusal ends the climb: handlers passed earlier have already
// been offered the record, while those above and the error hook do not get it. Parents' levels
// play no part, only those of the handlers.
void Logger::call_handlers(LogRecord& record) {
    const auto hierarchy = HierarchyFilters::instance().snapshot();
    std::size_t found = 0;
    for (Logger* c = this; c; c = c->parent_) {
        std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> hs;
        {
            // The lock covers only the copy of the pointer, so a handler may log or change the
            // handler list without waiting on it.
            std::lock_guard guard(c->lock_);
            hs = c->handlers_;
        }
        if (hierarchy) {
            if (auto it = hierarchy->find(c); it != hierarchy->end())
                for (const auto& f : it->second)
                    if (!f->filter(record)) return;
        }
        for (const auto& h : *hs) {
            // Counts handlers even when their level refuses the record: one ERROR handler and a
            // WARNING record give found = 1, so nothing is written and last_resort stays out.
            ++found;
            if (record.levelno >= h->level()) h->handle(record);
        }
        if (!c->propagate()) break;
    }
    if (found == 0) {
        Handler& lr = last_resort();
        if (record.levelno >= lr.level()) lr.handle(record);
    }
    // A record that a hierarchy filter dropped returned above.
    if (record.levelno >= ERROR)
        if (auto hook = error_record_hook.load(std::memory_order_relaxed)) hook(record);
}

// Logs once per key for the whole process, whatever the logger or level. The key is marked before
// logging, so when several threads bring the same key only one goes on. true says that the key was
// new, not that a handler wrote the record.
bool log_once(Logger& logger, int level, std::string_view key, std::string_view msg, std::source_location where) {
    static auto* seen = new std::set<std::string, std::less<>>;
    static auto* lock = new std::mutex;
    {
        std::lock_guard guard(*lock);
        if (!seen->emplace(key).second) return false;
    }
    logger.log(level, msg, {}, where);
    return true;
}

Logger& get_logger(std::string_view name) { return LoggerRegistry::instance().get(name); }

}  // namespace velk::logging
