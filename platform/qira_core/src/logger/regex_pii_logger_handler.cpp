#include "qira_core/logger/regex_pii_logger_handler.hpp"

#include "logging/logging.hpp"

#include <mutex>
#include <set>

namespace qira_core::logger {
namespace {

class PiiFilter final : public velk::logging::Filter {
public:
    bool filter(velk::logging::LogRecord& record) override {
        std::string masked;
        if (mask_pii_into(record.msg, masked)) record.msg = std::move(masked);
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
    velk::logging::get_logger(name).add_filter(std::make_shared<PiiFilter>());
}

}  // namespace qira_core::logger
