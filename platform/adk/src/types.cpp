/*
 * Builds the parts, events and sessions of an agent run and turns content into JSON. Parts form a
 * content, `Event::make` stamps a content with an id and a time, and `append_event` merges the
 * event and its state changes into a session. The session service hands out shared pointers to the
 * sessions it stores, so a holder sees later appends without another lookup.
 */
#include "adk/events.hpp"
#include "adk/sessions.hpp"
#include "adk/types.hpp"

#include <velk/encoding.hpp>

#include <chrono>

namespace velk::adk {

namespace json = boost::json;

Part Part::from_text(std::string text) {
    Part p;
    p.text = std::move(text);
    return p;
}

Part Part::from_bytes(std::string data, std::optional<std::string> mime_type) {
    Part p;
    p.inline_data = Blob{std::move(data), std::move(mime_type)};
    return p;
}

// Leaves the id unset, as `from_function_response` does. `to_prompt` then uses the name as the id
// for both, so the names must match for a call and its response to pair up.
Part Part::from_function_call(std::string name, json::object args) {
    Part p;
    p.function_call = FunctionCall{std::nullopt, std::move(name), std::move(args)};
    return p;
}

Part Part::from_function_response(std::string name, json::object response) {
    Part p;
    p.function_response = FunctionResponse{std::nullopt, std::move(name), std::move(response)};
    return p;
}

// Unset fields are left out rather than written as null. Presence is tested, not the value, so a
// temperature of 0 is still passed on.
json::object GenerateContentConfig::to_hyperparameters() const {
    json::object out;
    if (temperature) out["temperature"] = *temperature;
    if (max_output_tokens) out["max_output_tokens"] = *max_output_tokens;
    if (top_p) out["top_p"] = *top_p;
    return out;
}

json::object to_json(const Part& part) {
    json::object o;
    if (part.text) o["text"] = *part.text;
    if (part.function_call) {
        json::object fc;
        if (part.function_call->id) fc["id"] = *part.function_call->id;
        fc["name"] = part.function_call->name;
        // Missing arguments are written as an explicit null, whereas a missing id drops its key.
        // An empty argument object stays {} and so can be told apart from none.
        fc["args"] = part.function_call->args ? json::value(*part.function_call->args) : json::value(nullptr);
        o["function_call"] = std::move(fc);
    }
    if (part.function_response) {
        json::object fr;
        if (part.function_response->id) fr["id"] = *part.function_response->id;
        fr["name"] = part.function_response->name;
        fr["response"] = part.function_response->response;
        o["function_response"] = std::move(fr);
    }
    if (part.inline_data) {
        // JSON strings hold text, so the raw bytes are encoded as base64.
        json::object b{{"data", velk::base64_encode(part.inline_data->data)}};
        if (part.inline_data->mime_type) b["mime_type"] = *part.inline_data->mime_type;
        o["inline_data"] = std::move(b);
    }
    if (part.thought) o["thought"] = *part.thought;
    return o;
}

json::object to_json(const Content& content) {
    json::object o;
    if (content.role) o["role"] = *content.role;
    // No parts list means no "parts" key, while an empty list is written as [].
    if (content.parts) {
        json::array parts;
        for (const auto& p : *content.parts) parts.push_back(to_json(p));
        o["parts"] = std::move(parts);
    }
    return o;
}

// ---- events

std::string new_event_id() { return "e-" + velk::uuid4(); }

// Wall-clock seconds since the epoch with the fraction kept: 1500 ms gives 1.5. The system clock
// can be set back, so later events may carry smaller values.
double now_seconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

Event Event::make(std::string invocation_id, std::string author, std::optional<Content> content) {
    Event e;
    e.id = new_event_id();
    e.invocation_id = std::move(invocation_id);
    e.author = std::move(author);
    e.content = std::move(content);
    e.timestamp = now_seconds();
    return e;
}

std::vector<FunctionCall> Event::get_function_calls() const {
    std::vector<FunctionCall> out;
    if (content && content->parts)
        for (const auto& p : *content->parts)
            if (p.function_call) out.push_back(*p.function_call);
    return out;
}

std::vector<FunctionResponse> Event::get_function_responses() const {
    std::vector<FunctionResponse> out;
    if (content && content->parts)
        for (const auto& p : *content->parts)
            if (p.function_response) out.push_back(*p.function_response);
    return out;
}

// The order of the tests matters. Skipped summarization or a long-running tool id makes the event
// final even if it is partial or holds a call. So a call listed as long-running ends the turn,
// while the same call without that id does not.
bool Event::is_final_response() const {
    if (actions.skip_summarization || (long_running_tool_ids && !long_running_tool_ids->empty())) return true;
    if (partial.value_or(false)) return false;
    if (content && content->parts)
        for (const auto& p : *content->parts)
            if (p.function_call || p.function_response) return false;
    return true;
}

// ---- sessions

json::object State::to_dict() const {
    // Works on a copy and lets the delta win: value {a:1, b:2} with delta {b:3} gives {a:1, b:3},
    // and the state itself is unchanged.
    json::object out = value;
    for (const auto& [k, v] : delta) out[k] = v;
    return out;
}

SessionPtr InMemorySessionService::create_session(CreateOptions options) {
    // An empty id counts as none and gets a generated one.
    std::string id = options.session_id && !options.session_id->empty() ? *options.session_id : velk::uuid4();
    // Copies the names into the key, which has to happen before they are moved into the session
    // below.
    auto key = std::make_tuple(options.app_name, options.user_id, id);
    std::lock_guard lock(mutex_);
    // Creating a session that exists returns the stored one as it is; the state passed in the
    // options is then ignored.
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    auto s = std::make_shared<Session>();
    s->id = std::move(id);
    s->app_name = std::move(options.app_name);
    s->user_id = std::move(options.user_id);
    if (options.state) s->state = std::move(*options.state);
    s->last_update_time = now_seconds();
    sessions_.emplace(std::move(key), s);
    return s;
}

SessionPtr InMemorySessionService::get_session(const std::string& app_name, const std::string& user_id,
                                               const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::make_tuple(app_name, user_id, session_id));
    // An unknown combination of app, user and session gives null, not an error.
    return it == sessions_.end() ? nullptr : it->second;
}

void InMemorySessionService::append_event(const SessionPtr& session, const Event& event) {
    // Partial events are not stored, so a streamed answer enters the history only through its
    // whole event. A null session is ignored as well.
    if (!session || event.partial.value_or(false)) return;
    std::lock_guard lock(mutex_);
    // Writes key by key, so keys absent from the delta keep their values. The session passed in is
    // changed directly, without checking that this service holds it.
    for (const auto& [k, v] : event.actions.state_delta) session->state[k] = v;
    session->events.push_back(event);
    // Uses the event's own creation time, so the session's time follows the last appended event,
    // not the moment of appending.
    session->last_update_time = event.timestamp;
}

}  // namespace velk::adk
