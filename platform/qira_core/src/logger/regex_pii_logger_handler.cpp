#include "qira_core/logger/regex_pii_logger_handler.hpp"

#include "logging/hierarchy_filter.hpp"
#include "logging/logging.hpp"
#include "velk/errors.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <mutex>
#include <set>

namespace qira_core::logger {
namespace {

// An exception of the chain whose text held personal data: same kind and cause chain as the
// original, masked text. Only log text is built from it.
class MaskedError final : public velk::Error {
public:
    MaskedError(std::string kind, const std::string& text, std::exception_ptr cause)
        : velk::Error(text, std::move(cause)), kind_(std::move(kind)) {}
    const char* kind() const noexcept override { return kind_.c_str(); }

private:
    std::string kind_;
};

bool mask_string(std::string& text) {
    std::string masked;
    if (!mask_pii_into(text, masked)) return false;
    text = std::move(masked);
    return true;
}

bool mask_json(boost::json::value& v);

bool mask_json_string(boost::json::string& s) {
    std::string masked;
    if (!mask_pii_into(s, masked)) return false;
    s = masked;
    return true;
}

bool mask_json(boost::json::value& v) {
    bool changed = false;
    if (auto* s = v.if_string()) {
        changed = mask_json_string(*s);
    } else if (auto* o = v.if_object()) {
        for (auto& kv : *o) changed = mask_json(kv.value()) || changed;
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a) changed = mask_json(e) || changed;
    }
    return changed;
}

// The next exception of the chain as the traceback text follows it.
std::exception_ptr cause_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const velk::Error& err) {
        if (err.cause()) return err.cause();
        if (auto* n = dynamic_cast<const std::nested_exception*>(&err)) return n->nested_ptr();
    } catch (const std::nested_exception& n) {
        return n.nested_ptr();
    } catch (...) {
    }
    return nullptr;
}

// The exception with personal data masked in its text and its causes' texts; the exception
// itself when there is nothing to mask. Cancellation stays what it is.
std::exception_ptr masked_exception(const std::exception_ptr& e, int depth = 0) {
    if (!e || depth >= 64 || velk::is_cancellation(e)) return e;
    const std::exception_ptr cause = cause_of(e);
    const std::exception_ptr masked_cause = masked_exception(cause, depth + 1);
    std::string text = velk::error_text(e);
    const bool text_changed = mask_string(text);
    if (!text_changed && masked_cause == cause) return e;
    return std::make_exception_ptr(MaskedError(velk::error_kind(e), text, masked_cause));
}

// Masks everything of a record that a handler writes: the message, every text inside the
// extra attributes, the exception (its text and its causes') and cached exception and stack
// texts.
class PiiFilter final : public velk::logging::Filter {
public:
    bool filter(velk::logging::LogRecord& record) override {
        mask_string(record.msg);
        for (auto& kv : record.attributes) mask_json(kv.value());
        if (record.exc_info) record.exc_info = masked_exception(record.exc_info);
        if (record.exc_text) mask_string(*record.exc_text);
        if (record.stack_info) mask_string(*record.stack_info);
        return true;
    }
};

struct Installed {
    std::mutex lock;
    std::set<std::string, std::less<>> names;
};

Installed& installed() {
    static auto* i = new Installed;
    return *i;
}

}  // namespace

void init_regex_pii_logging_handler(std::optional<std::string> logger_name, bool pii_regex_process_enabled) {
    if (!pii_regex_process_enabled) return;
    std::string name = logger_name.value_or(std::string());
    if (name == "root") name.clear();
    auto& reg = installed();
    std::lock_guard guard(reg.lock);
    if (!reg.names.insert(name).second) return;
    velk::logging::add_hierarchy_filter(velk::logging::get_logger(name), std::make_shared<PiiFilter>());
}

}  // namespace qira_core::logger
