#include "clients/common.hpp"

#include "velk_agents/agent/base_agent.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include <velk/errors.hpp>
#include <velk/run_sync.hpp>
#include <velk/text.hpp>

#include <boost/json/value_from.hpp>

#include <exception>

namespace velk_agents::examples::clients {

std::string base_address(int port) { return "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(port); }

std::vector<velk::a2a::AgentCard> discover_at(int port) {
    velk_agents::agent::A2AClientConfig config;
    config.discovery_urls = std::vector<std::string>{base_address(port)};
    return velk_agents::agent::BaseAgent::discover_agents(config);
}

const velk::a2a::AgentCard& first_card(const std::vector<velk::a2a::AgentCard>& cards) {
    if (cards.empty()) throw velk::IndexError("list index out of range");
    return cards.front();
}

namespace {

void mask_in_place(boost::json::value& v) {
    if (auto* o = v.if_object()) {
        for (auto& [key, value] : *o) {
            if (key == "auth_key" || key == "api_key") value = "***";
            else mask_in_place(value);
        }
    } else if (auto* a = v.if_array()) {
        for (auto& item : *a) mask_in_place(item);
    }
}

}  // namespace

boost::json::value mask_access_keys(const boost::json::value& value) {
    boost::json::value copy = value;
    mask_in_place(copy);
    return copy;
}

boost::json::value printable(const velk_agents::utils::A2AClientChunk& chunk) {
    return mask_access_keys(boost::json::value_from(chunk));
}

std::string py_list_of_texts(const std::vector<std::string>& items) {
    boost::json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return velk::py_repr(a);
}

velk::logging::Logger& module_logger() {
    // Run as a program, a module's logger carries the name "__main__".
    static velk::logging::Logger& logger = velk_agents::utils::LoggerManager().get_logger("__main__");
    return logger;
}

int run_program(std::ostream& err, const std::function<int()>& body) {
    try {
        return body();
    } catch (...) {
        auto e = std::current_exception();
        err << velk::error_kind(e) << ": " << velk::error_text(e) << "\n";
        err.flush();
        return 1;
    }
}

int run_async_main(const std::function<boost::asio::awaitable<int>()>& body) {
    return velk::run_sync([&]() { return body(); });
}

int StreamEnd::report(std::ostream& err) const {
    if (!last_error_) return 0;
    err << message_.value_or("Unknown error") << "\n";
    err.flush();
    return 1;
}

}  // namespace velk_agents::examples::clients
