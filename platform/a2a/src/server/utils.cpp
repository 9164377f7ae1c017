/*
 * Builds agent messages, artifacts and new tasks for server code, and joins the text of a request.
 * The text variants wrap their string in one TextPart and hand over to the parts variants, which
 * fill the record and make a UUID where an id is needed.
 */
#include "a2a/server/utils.hpp"
#include "velk/clock.hpp"
#include "a2a/server/request_context.hpp"

#include <velk/encoding.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace velk::a2a::server {

Message new_agent_text_message(std::string text, std::optional<std::string> context_id,
                               std::optional<std::string> task_id) {
    std::vector<Part> parts;
    parts.emplace_back(TextPart{std::move(text), std::nullopt});
    return new_agent_parts_message(std::move(parts), std::move(context_id), std::move(task_id));
}

Message new_agent_parts_message(std::vector<Part> parts, std::optional<std::string> context_id,
                                std::optional<std::string> task_id) {
    Message m;
    m.message_id = velk::uuid4();
    m.role = Role::agent;
    m.parts = std::move(parts);
    m.task_id = std::move(task_id);
    m.context_id = std::move(context_id);
    return m;
}

Artifact new_text_artifact(std::string name, std::string text, std::optional<std::string> description,
                           std::optional<std::string> artifact_id) {
    std::vector<Part> parts;
    parts.emplace_back(TextPart{std::move(text), std::nullopt});
    return new_artifact(std::move(parts), std::move(name), std::move(description), std::move(artifact_id));
}

Artifact new_artifact(std::vector<Part> parts, std::string name, std::optional<std::string> description,
                      std::optional<std::string> artifact_id) {
    Artifact a;
    // A given id is kept even when it is an empty string; just an absent one is replaced.
    a.artifact_id = artifact_id ? std::move(*artifact_id) : velk::uuid4();
    a.name = std::move(name);
    a.description = std::move(description);
    a.parts = std::move(parts);
    return a;
}

Task new_task(const Message& request) {
    Task t;
    // value_or evaluates its argument first, so a UUID is made even when the request brings its
    // own id.
    t.id = request.task_id.value_or(velk::uuid4());
    t.context_id = request.context_id.value_or(velk::uuid4());
    t.status.state = TaskState::submitted;
    // The copy keeps the request as received: ids generated above are set on the task, not on this
    // message.
    t.history = std::vector<Message>{request};
    return t;
}

std::string utc_timestamp() { return velk::utc_now_iso(); }

std::string RequestContext::get_user_input(std::string_view delimiter) const {
    std::string out;
    if (auto* m = message()) {
        bool first = true;
        for (auto& text : get_text_parts(m->parts)) {
            // A flag, not `out.empty()`, decides on the delimiter, so an empty first text still
            // counts: "" and "a" joined by "," give ",a".
            if (!first) out += delimiter;
            out += text;
            first = false;
        }
    }
    return out;
}

}  // namespace velk::a2a::server
