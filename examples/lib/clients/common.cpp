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

namespace {

bool failed_state(const std::optional<std::string>& state) {
    return state == "failed" || state == "canceled" || state == "rejected";
}

// The text of a chunk of a failed remote task: its own, or the state it ended in.
std::string failed_task_text(const velk_agents::utils::A2AClientChunk& chunk) {
    if (chunk.content && !chunk.content->empty()) return *chunk.content;
    return "The remote task ended as '" + chunk.task_state.value_or("") + "'.";
}

// A state in which the remote task's stream ends: done, failed, or waiting on the user.
bool final_state(const std::optional<std::string>& state) {
    return state == "completed" || failed_state(state) || state == "input-required" || state == "auth-required";
}

// The connector's chunks of a status update all say "final": false, so the end of a task
// shows in the state; "final" marks the final answer's artifact.
bool ends_stream(const velk_agents::utils::A2AClientChunk& chunk) {
    return chunk.final.value_or(false) || final_state(chunk.task_state);
}

constexpr std::string_view NO_FINAL_STATE = "The stream ended without a final state.";

}  // namespace

void StreamEnd::see(const velk_agents::utils::A2AClientChunk& chunk) {
    if (chunk.is_error()) {
        error_ = chunk.message.value_or("Unknown error");
        final_state_ = true;
        return;
    }
    // The first failure is the one to report; the doubled reports that may follow it
    // (failed, then canceled) carry no news.
    if (failed_state(chunk.task_state) && !error_) error_ = failed_task_text(chunk);
    if (ends_stream(chunk)) final_state_ = true;
}

std::optional<std::string> StreamEnd::failure() const {
    if (error_) return error_;
    if (!final_state_) return std::string(NO_FINAL_STATE);
    return std::nullopt;
}

int StreamEnd::report(std::ostream& err) const {
    auto reason = failure();
    if (!reason) return 0;
    return report_failure(err, *reason);
}

std::optional<std::string> result_failure(const velk_agents::utils::A2AClientChunk& result) {
    if (result.status == "error") return result.content.value_or("Unknown error");
    if (failed_state(result.task_state)) return failed_task_text(result);
    if (!ends_stream(result)) return std::string(NO_FINAL_STATE);
    return std::nullopt;
}

int report_failure(std::ostream& err, const std::string& reason) {
    err << reason << "\n";
    err.flush();
    return 1;
}

}  // namespace velk_agents::examples::clients
