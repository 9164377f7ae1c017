/*
 * Converts JSON objects into typed configuration records and dumps those records back. Validation
 * walks the keys of the input, checks declared ones by type and reports a mismatch through
 * invalid, so a key that is absent leaves the field at its default. HttpxClientOptions,
 * BaseAgentConfig and AgentConfig keep undeclared keys in extra, whereas A2AClientConfig ignores
 * them. Dumping writes the declared fields first and extra last, with keep deciding on each entry.
 * AgentConfig reuses the field reader and dump helpers of BaseAgentConfig, so the shared fields
 * are handled in one place.
 */
#include "velk_agents/agent/types.hpp"

#include <velk/errors.hpp>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <array>

namespace velk_agents::agent {
namespace {

namespace json = boost::json;

// Builds a three-line message and throws, so callers need no return after it. For record
// AgentConfig and field lm_name the lines are "1 validation error for AgentConfig", "lm_name" and
// the rule indented by two spaces. The count is fixed at 1 because validation stops at the first
// bad field.
[[noreturn]] void invalid(std::string_view record, std::string_view field, std::string_view rule) {
    std::string msg = "1 validation error for ";
    msg += record;
    msg += "\n";
    msg += field;
    msg += "\n  ";
    msg += rule;
    throw velk::ValidationError(msg);
}

// Null means "not set" and gives an empty optional. Boost.JSON stores numbers as one of three
// kinds, so each is tested: 5 arrives as int64 and becomes 5.0. Booleans and numeric strings are
// refused. Integers beyond 2^53 may lose precision in the conversion to double.
std::optional<double> read_number(std::string_view record, std::string_view field, const json::value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    invalid(record, field, "Input should be a valid number");
}

std::optional<std::string> read_text(std::string_view record, std::string_view field, const json::value& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) invalid(record, field, "Input should be a valid string");
    return std::string(v.get_string());
}

// Returns a copy of the object, so the record does not depend on the lifetime of the parsed input.
// An empty object stays a set value, distinct from null.
std::optional<json::object> read_mapping(std::string_view record, std::string_view field, const json::value& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) invalid(record, field, "Input should be a valid dictionary");
    return v.get_object();
}

// An excluded name is dropped whatever its value; exclude_none then drops only entries that the
// caller marks as none. With neither option in effect, an unset field is still dumped, as an
// explicit null.
bool keep(const DumpOptions& o, std::string_view name, bool is_none) {
    if (o.exclude.count(name)) return false;
    return !(o.exclude_none && is_none);
}

constexpr std::array<StreamMode, 2> kStreamModes = {StreamMode::VALUES, StreamMode::CUSTOM};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole program.
std::span<const StreamMode> StreamMode::members() noexcept { return kStreamModes; }

// ---------------------------------------------------------------------------------------

HttpxClientOptions HttpxClientOptions::model_validate(const json::object& values) {
    HttpxClientOptions o;
    for (const auto& [k, v] : values) {
        // Only timeout is type-checked; the other values are stored as they came, nulls included.
        if (k == "timeout") o.timeout = read_number("HttpxClientOptions", "timeout", v);
        else o.extra[k] = v;
    }
    return o;
}

json::object HttpxClientOptions::model_dump(const DumpOptions& options) const {
    json::object out;
    if (keep(options, "timeout", !timeout)) {
        if (timeout) out["timeout"] = *timeout;
        else out["timeout"] = nullptr;
    }
    // Validation never puts timeout into extra, so for a validated record this loop adds keys
    // without replacing the one written above.
    for (const auto& [k, v] : extra)
        if (keep(options, k, v.is_null())) out[k] = v;
    return out;
}

// ---------------------------------------------------------------------------------------

A2AClientConfig A2AClientConfig::model_validate(const json::object& values) {
    constexpr std::string_view rec = "A2AClientConfig";
    A2AClientConfig c;
    for (const auto& [k, v] : values) {
        if (k == "discovery_urls") {
            // An explicit null leaves the list unset, which differs from an empty array: that
            // yields a set but empty list.
            if (v.is_null()) {
                c.discovery_urls.reset();
                continue;
            }
            if (!v.is_array()) invalid(rec, "discovery_urls", "Input should be a valid list");
            std::vector<std::string> urls;
            for (const auto& u : v.get_array()) {
                if (!u.is_string()) invalid(rec, "discovery_urls", "Input should be a list of valid strings");
                urls.emplace_back(u.get_string());
            }
            // Assigned only after each element has passed the string check, so a bad element never
            // leaves a partly filled list.
            c.discovery_urls = std::move(urls);
        } else if (k == "known_agents") {
            // Unlike the two optional fields, this one refuses null, because the map has no unset
            // state.
            if (!v.is_object()) invalid(rec, "known_agents", "Input should be a valid dictionary");
            for (const auto& [name, card] : v.get_object()) {
                // Whatever conversion error a card raises, callers see the same validation error
                // for known_agents; the text does not say which agent's card failed.
                try {
                    c.known_agents[std::string(name)] = json::value_to<velk::a2a::AgentCard>(card);
                } catch (const velk::Error&) {
                    invalid(rec, "known_agents", "Input should be a mapping of valid agent cards");
                } catch (const std::exception&) {
                    invalid(rec, "known_agents", "Input should be a mapping of valid agent cards");
                }
            }
        } else if (k == "httpx_client_options") {
            if (v.is_null()) c.httpx_client_options.reset();
            else if (!v.is_object()) invalid(rec, "httpx_client_options", "Input should be a valid dictionary");
            else c.httpx_client_options = HttpxClientOptions::model_validate(v.get_object());
        }
        // A closed record drops what it does not declare.
    }
    return c;
}

json::object A2AClientConfig::model_dump(const DumpOptions& options) const {
    json::object out;
    if (keep(options, "discovery_urls", !discovery_urls)) {
        if (discovery_urls) {
            json::array a;
            for (const auto& u : *discovery_urls) a.emplace_back(u);
            out["discovery_urls"] = std::move(a);
        } else {
            out["discovery_urls"] = nullptr;
        }
    }
    // Passing false for is_none means that an empty map is still dumped as an empty object under
    // exclude_none; only naming the field in exclude removes it.
    if (keep(options, "known_agents", false)) {
        json::object agents;
        for (const auto& [name, card] : known_agents) agents[name] = json::value_from(card);
        out["known_agents"] = std::move(agents);
    }
    if (keep(options, "httpx_client_options", !httpx_client_options)) {
        if (httpx_client_options) {
            // Only exclude_none carries over to the nested record. Names in exclude apply to this
            // level, so excluding "timeout" here does not remove the timeout inside
            // httpx_client_options.
            DumpOptions inner;
            inner.exclude_none = options.exclude_none;
            out["httpx_client_options"] = httpx_client_options->model_dump(inner);
        } else {
            out["httpx_client_options"] = nullptr;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------

bool BaseAgentConfig::read_base_field(std::string_view record, std::string_view key, const json::value& v) {
    // Returns true when the key was a shared field and has been dealt with, false when the caller
    // must place it itself. The record name is passed in so that errors carry the name of the
    // record being validated. Tool objects cannot come from JSON, so null is the only value
    // accepted for tools.
    if (key == "tools") {
        if (!v.is_null()) invalid(record, "tools", "Input should be a list of tool objects, not a JSON value");
        tools.reset();
        return true;
    }
    if (key == "default_hyperparameters") {
        default_hyperparameters = read_mapping(record, key, v);
        return true;
    }
    return false;
}

BaseAgentConfig BaseAgentConfig::model_validate(const json::object& values) {
    BaseAgentConfig c;
    for (const auto& [k, v] : values)
        if (!c.read_base_field("BaseAgentConfig", k, v)) c.extra[k] = v;
    return c;
}

void BaseAgentConfig::dump_base_fields(ConfigMapping& out, const DumpOptions& options) const {
    if (keep(options, "tools", !tools)) {
        // The tools go into the mapping as they are, not as JSON, which is why the result is a
        // ConfigMapping and not a json::object.
        if (tools) out.set("tools", *tools);
        else out.set("tools", json::value(nullptr));
    }
    if (keep(options, "default_hyperparameters", !default_hyperparameters)) {
        if (default_hyperparameters) out.set("default_hyperparameters", json::value(*default_hyperparameters));
        else out.set("default_hyperparameters", json::value(nullptr));
    }
}

void BaseAgentConfig::dump_extra(ConfigMapping& out, const DumpOptions& options) const {
    for (const auto& [k, v] : extra)
        if (keep(options, k, v.is_null())) out.set(std::string(k), v);
}

ConfigMapping BaseAgentConfig::model_dump(const DumpOptions& options) const {
    ConfigMapping out;
    dump_base_fields(out, options);
    dump_extra(out, options);
    return out;
}

// ---------------------------------------------------------------------------------------

AgentConfig AgentConfig::model_validate(const json::object& values) {
    constexpr std::string_view rec = "AgentConfig";
    AgentConfig c;
    for (const auto& [k, v] : values) {
        // Shared fields are tried first; a key reaches extra only after both the shared and the
        // AgentConfig names have failed to match.
        if (c.read_base_field(rec, k, v)) continue;
        if (k == "lm_name") c.lm_name = read_text(rec, k, v);
        else if (k == "lm_hyperparameters") c.lm_hyperparameters = read_mapping(rec, k, v);
        else if (k == "lm_provider") c.lm_provider = read_text(rec, k, v);
        else if (k == "lm_base_url") c.lm_base_url = read_text(rec, k, v);
        else if (k == "lm_api_key") c.lm_api_key = read_text(rec, k, v);
        else if (k == "lm_retry_config") {
            if (v.is_null()) {
                c.lm_retry_config.reset();
            } else if (!v.is_object()) {
                invalid(rec, k, "Input should be a valid dictionary or instance of RetryConfig");
            } else {
                try {
                    // The configuration is held as a shared pointer to const, so holders of the
                    // record's copies can share it but not alter it through this pointer.
                    c.lm_retry_config = std::make_shared<const velk_core::utils::RetryConfig>(
                        velk_core::utils::RetryConfig::from_mapping(v.get_object()));
                } catch (const velk::ValidationError& e) {
                    // The retry configuration's own text names its field and rule only.
                    std::string rule = e.what();
                    invalid(rec, k, rule);
                }
            }
        } else {
            c.extra[k] = v;
        }
    }
    return c;
}

ConfigMapping AgentConfig::model_dump(const DumpOptions& options) const {
    ConfigMapping out;
    dump_base_fields(out, options);
    // Writes one optional text field, as its string or as null, under the same keep rule as the
    // other fields.
    auto text = [&](std::string_view name, const std::optional<std::string>& v) {
        if (!keep(options, name, !v)) return;
        out.set(std::string(name), v ? json::value(*v) : json::value(nullptr));
    };
    text("lm_name", lm_name);
    if (keep(options, "lm_hyperparameters", !lm_hyperparameters))
        out.set("lm_hyperparameters", lm_hyperparameters ? json::value(*lm_hyperparameters) : json::value(nullptr));
    text("lm_provider", lm_provider);
    text("lm_base_url", lm_base_url);
    text("lm_api_key", lm_api_key);
    if (keep(options, "lm_retry_config", !lm_retry_config)) {
        // Hands over the shared pointer itself rather than a mapping, so the dump refers to the
        // same RetryConfig object as the record.
        if (lm_retry_config) out.set("lm_retry_config", lm_retry_config);
        else out.set("lm_retry_config", json::value(nullptr));
    }
    dump_extra(out, options);
    return out;
}

}  // namespace velk_agents::agent
