/*
 * Builds the metadata object that accompanies an agent response and sums the time spent in
 * finished agent steps. create_metadata settles kind, message, status and time, asking
 * detect_agent_step_content for the kind when the response is not final, and then lays the
 * caller's existing entries on top. MetadataTimeTracker works on responses that carry such
 * metadata: it adds up step times and writes the sum into the final response. One tracker must
 * therefore see the steps before the final response, since the sum covers just what has already
 * passed through it.
 */
#include "velk_agents/utils/metadata_helper.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include "velk_core/schema/chunk.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk/truthy.hpp"
#include "velk/utf8.hpp"

#include <array>
#include <exception>

namespace velk_agents::utils {

namespace {

velk::logging::Logger& logger() {
    static auto& l = LoggerManager().get_logger("velk_agents.utils.metadata_helper");
    return l;
}

// The order here is also the order in which kind_values_text lists the values in the error text.
constexpr std::array<Kind, 3> kKinds{Kind::AGENT_STEP, Kind::FINAL_RESPONSE, Kind::AGENT_DEFAULT};
constexpr std::array<Status, 3> kStatuses{Status::RUNNING, Status::FINISHED, Status::STOPPED};

// "['agent_step', 'final_response', 'agent_default']"
std::string kind_values_text() {
    std::string out = "[";
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (i) out += ", ";
        out += velk::py_repr_str(kKinds[i].value());
    }
    out += "]";
    return out;
}

// This is a substring test in any ASCII case, so "Task COMPLETED." matches.
bool contains_completed(std::string_view content) {
    // Python's lower() on the word "completed" only ever needs the ASCII letters.
    return velk::ascii_lower(content).find("completed") != std::string::npos;
}

// Names keep their first-seen order and repeats are dropped, so {"search", "calc", "search"} gives
// "Processing with tools: search, calc".
std::string tool_message(const std::vector<std::string>& names) {
    std::vector<std::string> unique;
    for (const auto& n : names) {
        bool seen = false;
        for (const auto& u : unique)
            if (u == n) {
                seen = true;
                break;
            }
        if (!seen) unique.push_back(n);
    }
    bool delegation = false;
    // One name with the prefix switches the heading for the whole list, ordinary tools included.
    for (const auto& n : unique)
        if (n.starts_with("delegate_to")) delegation = true;
    std::string text = delegation ? "Processing with sub-agents:" : "Processing with tools:";
    text += ' ';
    for (std::size_t i = 0; i < unique.size(); ++i) {
        if (i) text += ", ";
        text += unique[i];
    }
    return text;
}

// Python's text of a number: ints stay ints, floats in their shortest round-trip form.
std::string number_text(const boost::json::value& v) { return velk::py_str(v); }

}  // namespace

std::span<const Kind> Kind::members() noexcept { return kKinds; }
std::span<const Status> Status::members() noexcept { return kStatuses; }

// The default kind is checked before the tool calls are looked at, so an invalid one throws even
// when tool calls would have decided the result. The content plays no part in the choice.
std::string detect_agent_step_content(std::string_view content, std::string_view default_kind,
                                      const std::optional<std::vector<std::string>>& tool_calls) {
    if (!Kind::find(default_kind)) {
        // find has already rejected the value; parse is called for the exception it raises, which
        // travels as the cause of the ValueError. If it raised none, cause would stay null.
        std::exception_ptr cause;
        try {
            Kind::parse(default_kind);
        } catch (...) {
            cause = std::current_exception();
        }
        std::string values = kind_values_text();
        std::string shown(default_kind);
        logger().warning("Invalid default_kind '" + shown + "' provided. Must be one of: " + values);
        throw velk::ValueError("Invalid default_kind '" + shown + "'. Must be one of: " + values, cause);
    }
    // An empty list counts the same as no tool calls.
    if (tool_calls && !tool_calls->empty()) return Kind::AGENT_STEP.str();
    return std::string(default_kind);
}

boost::json::object create_metadata(const CreateMetadataOptions& o) {
    std::string kind;
    std::string content;
    std::string status = o.status;
    // A final response ignores o.kind and o.content, so a bad kind is not reported on this path.
    if (o.is_final) {
        kind = Kind::FINAL_RESPONSE.str();
        content = FINAL_RESPONSE_MESSAGE;
        // Just a running status is promoted; a stopped final response stays stopped.
        if (status == Status::RUNNING) status = Status::FINISHED.str();
    } else {
        kind = detect_agent_step_content(o.content, o.kind, o.tool_calls);
        content = o.content;
    }

    std::string message = content;
    // The test reads the content chosen above, which for a final response is the fixed message and
    // not o.content.
    if (o.tool_calls && !o.tool_calls->empty() && contains_completed(content))
        message = tool_message(*o.tool_calls);

    boost::json::object base;
    base["kind"] = kind;
    base["message"] = boost::json::object{{"en", message}};
    base[METADATA_STATUS_KEY] = status;
    // The time entry is present even when no time was given.
    base[TIME_KEY] = o.time ? *o.time : 0.0;

    // Existing entries win over the computed ones and are not validated: an existing "kind"
    // replaces the one settled above, and an existing "message" replaces the whole object without
    // merging languages. A value that is not an object, or is empty, changes nothing.
    if (const auto* existing = o.existing_metadata.if_object(); existing && !existing->empty()) {
        // Setting an existing key keeps its place, so the base keys stay first.
        for (const auto& [k, v] : *existing) base[k] = v;
    }
    return base;
}

void MetadataTimeTracker::_accumulate_agent_step_time(const boost::json::object& metadata) {
    const auto* kind = metadata.if_contains("kind");
    const auto* status = metadata.if_contains(METADATA_STATUS_KEY);
    // The type is tested first because get_string requires the value to hold a string.
    bool agent_step = kind && kind->is_string() && kind->get_string() == Kind::AGENT_STEP.value();
    bool finished = status && status->is_string() && status->get_string() == Status::FINISHED.value();
    if (!agent_step || !finished) return;

    const auto* time = metadata.if_contains(TIME_KEY);
    // A finished step without a time entry adds zero and is still logged.
    double add = 0.0;
    std::string time_text = "0.0";
    if (time) {
        // Throwing here, before the addition, leaves the total unchanged.
        if (!time->is_number() || time->is_bool()) {
            throw velk::TypeError(std::string("unsupported operand type(s) for +=: 'float' and '") +
                                  std::string(velk::py_type_name(*time)) + "'");
        }
        add = time->to_number<double>();
        time_text = number_text(*time);
    }
    // With a total of 1.5 and an integer time of 2, the total becomes 3.5 while the log shows the
    // step as "2s".
    total_agent_step_time_ += add;
    logger().debug("Accumulated agent step time: " + time_text +
                   "s, total: " + velk::float_repr(total_agent_step_time_) + "s");
}

// Changes the response in place and returns the same object. Standard exceptions end as a warning,
// so time tracking does not stop a response from being delivered.
boost::json::object& MetadataTimeTracker::update_response_metadata(boost::json::object& response) {
    auto* metadata = response.if_contains("metadata");
    if (!metadata) return response;
    try {
        auto* md = metadata->if_object();
        // This throw is caught by the handler below and serves to word the warning.
        if (!md) {
            throw velk::AttributeError("'" + std::string(velk::py_type_name(*metadata)) +
                                       "' object has no attribute 'get'");
        }
        _accumulate_agent_step_time(*md);
        const auto* final_entry = response.if_contains("final");
        bool is_final = final_entry && velk::is_truthy(*final_entry);
        const auto* kind = md->if_contains("kind");
        // Both the truthy "final" entry and the final kind are needed. The total replaces any time
        // already there and is not reset, so later finished steps keep adding to it.
        if (is_final && kind && kind->is_string() && kind->get_string() == Kind::FINAL_RESPONSE.value())
            (*md)[TIME_KEY] = total_agent_step_time_;
    } catch (const std::exception& e) {
        logger().warning(std::string("Failed to update response metadata with time tracking: ") + e.what());
    }
    return response;
}

// Null passes through silently, an object goes to the overload above, and any other type is
// returned unchanged after a warning.
boost::json::value& MetadataTimeTracker::update_response_metadata(boost::json::value& response) {
    if (response.is_null()) return response;
    if (auto* o = response.if_object()) {
        update_response_metadata(*o);
        return response;
    }
    logger().warning(std::string("Failed to update response metadata with time tracking: "
                                 "response is not a mapping (") +
                     std::string(velk::py_type_name(response)) + ")");
    return response;
}

}  // namespace velk_agents::utils
