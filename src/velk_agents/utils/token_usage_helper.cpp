/*
 * Adds token usage records together and pulls them out of the shapes they arrive in: JSON tool
 * outputs, chat messages, graph commands and agent responses. An extractor that finds no usage
 * object gives an empty record, and add_usage_metadata treats an empty record as neutral, so
 * results can be folded without checks in between. When both sides are present, the sum is rebuilt
 * from three fixed counts and two detail maps; other members survive only when one side is empty
 * and the other is returned whole.
 */
#include "velk_agents/utils/token_usage_helper.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace velk_agents::utils {

namespace {

constexpr std::string_view kCounts[] = {"input_tokens", "output_tokens", "total_tokens"};
constexpr std::string_view kDetails[] = {"input_token_details", "output_token_details"};

// The integer under `key`; 0 when missing, null or not an integer.
std::int64_t count(const boost::json::object& o, std::string_view key) noexcept {
    const auto* v = o.if_contains(key);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) {
        auto u = v->get_uint64();
        // A plain cast of a value above the signed maximum would come out negative, so it is held
        // at that maximum.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v->is_double()) {
        // 3.0 counts as 3, while 3.5 falls through to 0. The 9.0e18 bound lies below 2^63 (about
        // 9.22e18), so the cast stays in range.
        double d = v->get_double();
        // Whole numbers that arrived as floats still count; NaN and infinities do not.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18)
            return static_cast<std::int64_t>(d);
    }
    return 0;
}

// a + b clamped to the 64-bit range: a count never wraps into a negative or tiny number.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Addition overflows only when both operands have the same sign, so the sign of b tells which
    // end was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Null stands both for a missing key and for a value that is not an object. The pointer leads into
// `o`.
const boost::json::object* details(const boost::json::object& o, std::string_view key) noexcept {
    const auto* v = o.if_contains(key);
    return v ? v->if_object() : nullptr;
}

// An empty object still gives a present record, unlike null or a missing value.
UsageRecord as_record(const boost::json::value* v) {
    if (!v || !v->is_object()) return std::nullopt;
    return v->get_object();
}

}  // namespace

// Covers the union of both key sets: {"a":2,"b":1} and {"b":4} give {"a":2,"b":5}. Values that are
// not integers become 0.
boost::json::object _merge_token_details(const boost::json::object& current,
                                         const boost::json::object& new_) {
    boost::json::object out;
    for (const auto& [k, v] : current) out[k] = saturating_add(count(current, k), count(new_, k));
    for (const auto& [k, v] : new_)
        if (!current.contains(k)) out[k] = count(new_, k);
    return out;
}

UsageRecord add_usage_metadata(const UsageRecord& cur, const UsageRecord& next) {
    if (!cur) return next;
    if (!next) return cur;
    boost::json::object out;
    // The totals are added to each other, not recomputed from input and output.
    for (auto key : kCounts) out[key] = saturating_add(count(*cur, key), count(*next, key));
    static const boost::json::object empty;
    for (auto key : kDetails) {
        const auto* a = details(*cur, key);
        const auto* b = details(*next, key);
        bool any = (a && !a->empty()) || (b && !b->empty());
        if (any) out[key] = _merge_token_details(a ? *a : empty, b ? *b : empty);
    }
    return out;
}

boost::json::object extract_and_update_token_usage_from_ai_message(const velk::chat::AIMessage& ai_message) {
    boost::json::object update;
    if (ai_message.usage_metadata && !ai_message.usage_metadata->empty())
        update[TOTAL_USAGE_KEY] = *ai_message.usage_metadata;
    return update;
}

UsageRecord extract_token_usage_from_tool_output(const boost::json::value& tool_output) {
    const auto* o = tool_output.if_object();
    if (!o) return std::nullopt;
    return as_record(o->if_contains(USAGE_METADATA_KEY));
}

UsageRecord extract_token_usage_from_tool_output(const velk::graph::Command& tool_output) {
    return extract_token_usage_from_command(tool_output);
}

UsageRecord extract_token_usage_from_tool_output(const velk::chat::BaseMessage& tool_output) {
    if (const auto* ai = dynamic_cast<const velk::chat::AIMessage*>(&tool_output)) return ai->usage_metadata;
    return std::nullopt;
}

UsageRecord extract_token_usage_from_command(const velk::graph::Command& command) {
    const auto& update = command.update;
    // Usage in the update itself takes precedence: once the key is there, the messages are not
    // read, even if its value is no object.
    if (update.contains(USAGE_METADATA_KEY)) return as_record(update.json(USAGE_METADATA_KEY));
    const auto* messages = update.messages("messages");
    if (!messages || messages->empty()) return std::nullopt;
    // Stays empty until a message brings a usage object, so "no usage" remains distinct from zero.
    UsageRecord total;
    for (const auto& m : *messages) {
        if (!m) continue;
        if (const auto* usage = m->response_metadata.if_contains(USAGE_METADATA_KEY))
            total = add_usage_metadata(total, as_record(usage));
    }
    return total;
}

UsageRecord extract_token_usage_from_agent_response(const boost::json::value& agent_response) {
    const auto* o = agent_response.if_object();
    if (!o) return std::nullopt;
    const auto* state = o->if_contains("full_final_state");
    if (!state) return std::nullopt;
    const auto* so = state->if_object();
    if (!so) return std::nullopt;
    return as_record(so->if_contains(TOTAL_USAGE_KEY));
}

}  // namespace velk_agents::utils
