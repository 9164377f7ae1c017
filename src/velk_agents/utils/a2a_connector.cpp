/*
 * Sends a message to a remote A2A agent and turns the events it streams back into A2AClientChunk
 * values. astream_to_agent builds the request and the per-call trackers,
 * _stream_and_process_messages reads the events, and _process_stream_chunk picks a handler by
 * event type; a handler returns a chunk, or nullopt when the event has nothing to report. Artifact
 * events fill the ArtifactTracker, which later events in the same call read back. asend_to_agent
 * folds the chunks into one result, and send_to_agent blocks until that result is there. A failure
 * inside the stream becomes one last error chunk, while a cancellation is rethrown.
 */
#include "velk_agents/utils/a2a_connector.hpp"

// metadata_helper first: it names `detail::StrEnum`, which logger_manager's own
// `utils::detail` would otherwise hide.
#include "velk_agents/utils/metadata_helper.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>
#include <velk/text.hpp>
#include <velk/truthy.hpp>
#include <velk/utf8.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <algorithm>
#include <cmath>

namespace velk_agents::utils {

namespace json = boost::json;
namespace a2a = velk::a2a;

namespace {

// The lookup through LoggerManager runs once, on the first call; later calls reuse the stored
// reference.
velk::logging::Logger& logger() {
    static auto& l = LoggerManager().get_logger("velk_agents.utils.a2a_connector");
    return l;
}

// Stays in the text to the end: a stream that fails with "timed out" yields the message "An
// unexpected error occurred: timed out", and asend_to_agent returns that same text as its content.
constexpr std::string_view kErrorPrefix = "An unexpected error occurred: ";
// The folded result keeps this text when the stream ends without yielding a single chunk.
constexpr std::string_view kNoResponse = "No response received";

// The separator goes between items only: {"a", "b"} with ", " gives "a, b", and an empty list
// gives "". Empty items still count, so {"", "x"} with a line break starts with that break.
std::string join(const std::vector<std::string>& texts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.append(sep);
        out.append(texts[i]);
    }
    return out;
}


// An unset optional becomes JSON null instead of dropping the key, so the objects built with it
// have the same keys whatever the input holds. An empty string stays a string and does not turn
// into null.
json::value opt_text(const std::optional<std::string>& s) {
    return s ? json::value(std::string_view(*s)) : json::value(nullptr);
}

/// "None" for a null, the text otherwise, as the artifact texts show a missing name.
std::string name_text(const json::value* v) {
    if (!v || v->is_null()) return "None";
    return velk::py_str(*v);
}

// Status updates and whole tasks share this set of states, so both paths agree on when a task is
// over. A change here alters which completion messages are filtered and which tasks are reported
// without text.
bool is_final_task_state(a2a::TaskState s) {
    return s == a2a::TaskState::completed || s == a2a::TaskState::failed || s == a2a::TaskState::canceled;
}

/// A stream whose reader was cancelled may answer "no more values" rather than fail;
/// the coroutine's own cancellation state tells the two apart.
boost::asio::awaitable<void> throw_if_cancelled() {
    // Call this whenever next() comes back empty and before treating that as the normal end.
    // Otherwise a cancelled call would look like a finished one, and asend_to_agent would return a
    // partial result as if it were complete.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Serves the AttributeError text in _detect_tool_processing_in_status only; a part that is neither
// file nor data is named as text.
std::string part_class_name(const a2a::Part& p) {
    if (std::holds_alternative<a2a::FilePart>(p)) return "FilePart";
    if (std::holds_alternative<a2a::DataPart>(p)) return "DataPart";
    return "TextPart";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ArtifactInfo and chunks

json::object ArtifactInfo::model_dump() const {
    // Writes the full set of keys even for unset fields, as null, so model_validate can read the
    // object back into an equal ArtifactInfo.
    json::object o;
    // Matches the number of keys written below; raise it together with them to keep the single
    // allocation.
    o.reserve(11);
    o["artifact_id"] = opt_text(artifact_id);
    o["name"] = opt_text(name);
    o["content_type"] = opt_text(content_type);
    o["mime_type"] = opt_text(mime_type);
    o["file_name"] = opt_text(file_name);
    o["has_file_data"] = has_file_data;
    o["has_file_uri"] = has_file_uri;
    o["file_data"] = opt_text(file_data);
    o["file_uri"] = opt_text(file_uri);
    o["description"] = opt_text(description);
    if (parts) o["parts"] = *parts;
    else o["parts"] = nullptr;
    return o;
}

// Strict about types but lenient about gaps: a text that is absent or null becomes nullopt,
// unknown keys are ignored, and a value of the wrong type throws ValidationError naming the field.
ArtifactInfo ArtifactInfo::model_validate(const json::value& v) {
    if (!v.is_object()) throw velk::ValidationError("ArtifactInfo: input should be a mapping");
    auto& o = v.get_object();
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto* f = o.if_contains(key);
        if (!f || f->is_null()) return std::nullopt;
        if (!f->is_string())
            throw velk::ValidationError("ArtifactInfo: field '" + std::string(key) + "' should be a valid string");
        return std::string(f->get_string());
    };
    auto flag = [&](std::string_view key) {
        auto* f = o.if_contains(key);
        // An absent flag reads as false, but an explicit null is not a boolean and throws below.
        if (!f) return false;
        if (!f->is_bool())
            throw velk::ValidationError("ArtifactInfo: field '" + std::string(key) + "' should be a valid boolean");
        return f->get_bool();
    };
    ArtifactInfo a;
    a.artifact_id = text("artifact_id");
    a.name = text("name");
    a.content_type = text("content_type");
    a.mime_type = text("mime_type");
    a.file_name = text("file_name");
    a.has_file_data = flag("has_file_data");
    a.has_file_uri = flag("has_file_uri");
    a.file_data = text("file_data");
    a.file_uri = text("file_uri");
    a.description = text("description");
    if (auto* p = o.if_contains("parts"); p && !p->is_null()) {
        // Boost.JSON keeps integers as int64 or uint64, so a small count may arrive in either
        // form. Both are accepted up to INT64_MAX; a larger uint64 throws, and so does a double
        // such as 3.0.
        if (p->is_int64()) a.parts = p->get_int64();
        else if (p->is_uint64() && p->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            a.parts = static_cast<std::int64_t>(p->get_uint64());
        else throw velk::ValidationError("ArtifactInfo: field 'parts' should be a valid integer");
    }
    return a;
}

// Boost.JSON finds these hooks by argument-dependent lookup when value_from or value_to meets the
// type, so they must stay in the namespace of ArtifactInfo and A2AClientChunk.
void tag_invoke(const json::value_from_tag&, json::value& jv, const ArtifactInfo& x) { jv = x.model_dump(); }

ArtifactInfo tag_invoke(const json::value_to_tag<ArtifactInfo>&, const json::value& jv) {
    return ArtifactInfo::model_validate(jv);
}

// Unset fields are left out here, unlike in ArtifactInfo::model_dump, which writes them as null.
// An error chunk from _create_error_response therefore comes out with just "status", "error_type"
// and "message".
void tag_invoke(const json::value_from_tag&, json::value& jv, const A2AClientChunk& x) {
    auto& o = jv.emplace_object();
    auto put_text = [&](std::string_view k, const std::optional<std::string>& v) {
        if (v) o[k] = std::string_view(*v);
    };
    // The ids have three states: an empty outer optional leaves the key out, an empty inner one
    // writes null, and a text is written as it is.
    auto put_id = [&](std::string_view k, const std::optional<std::optional<std::string>>& v) {
        if (!v) return;
        if (*v) o[k] = std::string_view(**v);
        else o[k] = nullptr;
    };
    put_text("status", x.status);
    put_text("task_state", x.task_state);
    put_text("content", x.content);
    put_id("task_id", x.task_id);
    put_id("context_id", x.context_id);
    if (x.final) o["final"] = *x.final;
    if (x.artifacts) {
        json::array a;
        a.reserve(x.artifacts->size());
        for (auto& e : *x.artifacts) a.push_back(e.model_dump());
        o["artifacts"] = std::move(a);
    }
    if (x.metadata) o["metadata"] = *x.metadata;
    put_text("error_type", x.error_type);
    put_text("message", x.message);
}

// Reads back what the hook above writes. A text field or id of the wrong type throws TypeError,
// while "final", "artifacts" and "metadata" of the wrong type are passed over and stay unset. The
// entries of "artifacts" go through ArtifactInfo::model_validate, so a bad one throws
// ValidationError instead.
A2AClientChunk tag_invoke(const json::value_to_tag<A2AClientChunk>&, const json::value& jv) {
    if (!jv.is_object()) throw velk::TypeError("A2AClientChunk: expected a mapping");
    auto& o = jv.get_object();
    A2AClientChunk c;
    auto text = [&](std::string_view k) -> std::optional<std::string> {
        auto* v = o.if_contains(k);
        // For plain text fields null and absent mean the same, so a null is not kept through a
        // round trip; the id reader below does keep it.
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) throw velk::TypeError("A2AClientChunk: '" + std::string(k) + "' must be text");
        return std::string(v->get_string());
    };
    auto id = [&](std::string_view k) -> std::optional<std::optional<std::string>> {
        auto* v = o.if_contains(k);
        if (!v) return std::nullopt;
        // Yields a filled outer optional around an empty inner one, which means "present but
        // null". Returning std::nullopt here would turn it into "key absent".
        if (v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) throw velk::TypeError("A2AClientChunk: '" + std::string(k) + "' must be text or null");
        return std::optional<std::string>{std::string(v->get_string())};
    };
    c.status = text("status");
    c.task_state = text("task_state");
    c.content = text("content");
    c.task_id = id("task_id");
    c.context_id = id("context_id");
    if (auto* f = o.if_contains("final"); f && f->is_bool()) c.final = f->get_bool();
    if (auto* a = o.if_contains("artifacts"); a && a->is_array()) {
        std::vector<ArtifactInfo> list;
        for (auto& e : a->get_array()) list.push_back(ArtifactInfo::model_validate(e));
        c.artifacts = std::move(list);
    }
    if (auto* m = o.if_contains("metadata"); m && m->is_object()) c.metadata = m->get_object();
    c.error_type = text("error_type");
    c.message = text("message");
    return c;
}

// ---------------------------------------------------------------------------------------
// Requests and chunks

json::object A2AConnector::_create_message_payload(const json::value& message, const json::value& task_id,
                                                   const json::value& context_id) {
    // A string goes out as it is, without quotes; other JSON is sent as its serialised text.
    // Either way the agent receives one text part.
    std::string text = message.is_string() ? std::string(message.get_string()) : velk::json_dumps(message);
    json::object part;
    part["type"] = "text";
    part["text"] = std::move(text);
    json::object msg;
    msg["role"] = "user";
    msg["parts"] = json::array{std::move(part)};
    // Each payload gets its own message id, so sending the same text twice gives two distinct
    // messages.
    msg["messageId"] = velk::uuid4();
    // A falsy id, such as the null passed for an absent keyword, leaves the key out altogether
    // instead of sending a null id to the agent.
    if (velk::is_truthy(task_id)) msg["taskId"] = task_id;
    if (velk::is_truthy(context_id)) msg["contextId"] = context_id;
    json::object payload;
    payload["message"] = std::move(msg);
    return payload;
}

// Takes "task_id", "context_id" and "metadata" from kwargs and ignores the other keys, among them
// "http_kwargs", which the stream loop reads later. It runs inside the try block of
// astream_to_agent, so a failure here reaches the reader as an error chunk.
a2a::SendStreamingMessageRequest A2AConnector::_create_streaming_request(const json::value& message,
                                                                        const json::object& kwargs) {
    // Lets the conditionals below yield a reference in both branches, without copying the id.
    static const json::value null_value;
    auto* task_id = kwargs.if_contains("task_id");
    auto* context_id = kwargs.if_contains("context_id");
    auto payload = _create_message_payload(message, task_id ? *task_id : null_value,
                                           context_id ? *context_id : null_value);
    json::object params;
    params["message"] = std::move(payload["message"]);
    // A "metadata" key is passed on with whatever value it has, even null; an empty mapping stands
    // in only when the key is absent.
    if (auto* m = kwargs.if_contains("metadata")) params["metadata"] = *m;
    else params["metadata"] = json::object();
    a2a::SendStreamingMessageRequest request;
    request.id = velk::uuid4();
    // The parameters are built as JSON and then converted, so it is this conversion that checks
    // their shape; value_to throws if they do not fit MessageSendParams.
    request.params = json::value_to<a2a::MessageSendParams>(json::value(std::move(params)));
    return request;
}

// astream_to_agent asks for a fresh tracker on each run, so duplicates are recognised within one
// call and not across calls.
ArtifactTracker A2AConnector::_create_artifact_tracker() { return ArtifactTracker{}; }

// Sets neither content, ids nor "final". A reader has to take the text from message, as
// asend_to_agent does, and supply its own defaults for the rest.
A2AClientChunk A2AConnector::_create_error_response(std::string_view error_type, std::string_view message) {
    A2AClientChunk c;
    c.status = "error";
    c.error_type = std::string(error_type);
    std::string text(kErrorPrefix);
    text.append(message);
    c.message = std::move(text);
    return c;
}

// ---------------------------------------------------------------------------------------
// Status updates

std::optional<A2AClientChunk> A2AConnector::_handle_task_state_update(a2a::TaskStatusUpdateEvent& event) {
    // Takes the event by mutable reference, because a positive detection also writes a "status"
    // entry into the event's own metadata. The answer decides the path: a tool update gets its own
    // response, and the checks below apply only to the others.
    auto detection = _detect_tool_processing_in_status(event);
    if (detection.at("is_tool_processing").as_bool()) return _create_tool_processing_response(event, detection);
    auto texts = _extract_status_message_texts(event);
    // A remote failure or cancellation always reaches the caller, with or without text,
    // so it is never folded into a success.
    auto state = event.status.state;
    if (state == a2a::TaskState::failed || state == a2a::TaskState::canceled)
        return _create_status_response(event, texts);
    if (_should_filter_completion_message(event, texts)) return std::nullopt;
    // Drops updates that carry nothing to show, for instance a bare "working" status without a
    // message.
    if (texts.empty()) return std::nullopt;
    return _create_status_response(event, texts);
}

// Looks for "tool_info" in the metadata of the status message. The result holds
// "is_tool_processing"; when that is true it also holds the keys added by
// _create_tool_processing_result, so a caller must test the flag before reading them.
json::object A2AConnector::_detect_tool_processing_in_status(a2a::TaskStatusUpdateEvent& event) {
    auto negative = [] {
        json::object o;
        o["is_tool_processing"] = false;
        return o;
    };
    if (!event.status.message) return negative();
    auto& msg = *event.status.message;
    json::object local;
    // The empty local object stands in for absent metadata, so the lookup needs no null check. It
    // holds no "tool_info", so the method returns before anything could be written to it.
    json::object& metadata = (msg.metadata && !msg.metadata->empty()) ? *msg.metadata : local;
    auto* info_value = metadata.if_contains("tool_info");
    // A "tool_info" that is empty or not a mapping counts as no tool activity and raises no error.
    if (!info_value || !velk::is_truthy(*info_value) || !info_value->is_object()) return negative();
    auto& tool_info = info_value->get_object();

    std::optional<std::string> message_text;
    // Only the first part supplies the text. A file or data part in that place raises
    // AttributeError; a message without parts leaves the text unset, and a generated one is used
    // below.
    if (!msg.parts.empty()) {
        auto* text = std::get_if<a2a::TextPart>(&msg.parts.front());
        if (!text)
            throw velk::AttributeError("'" + part_class_name(msg.parts.front()) + "' object has no attribute 'text'");
        message_text = text->text;
    }

    // Checked before "output", so an entry with both keys is reported as a call in progress. Calls
    // named "search" and one without a name give "Processing with tools: search, unknown".
    if (auto* calls = tool_info.if_contains("tool_calls")) {
        if (!calls->is_array()) throw velk::TypeError("tool_info 'tool_calls' must be a list of mappings");
        std::vector<std::string> names;
        for (auto& entry : calls->get_array()) {
            if (!entry.is_object()) throw velk::TypeError("tool_info 'tool_calls' must be a list of mappings");
            auto* name = entry.get_object().if_contains("name");
            if (!name) names.emplace_back("unknown");
            else if (name->is_string()) names.emplace_back(name->get_string());
            else throw velk::TypeError("tool_info tool call 'name' must be text");
        }
        std::string text = "Processing with tools: " + join(names, ", ");
        // Must come before the copy below, so that the copy handed on as "original_metadata"
        // carries the status. The reference points into the event, hence the event changes as
        // well.
        metadata["status"] = Status::RUNNING.value();
        // The agent's own words win; the generated text serves only when the first part is absent
        // or empty.
        std::string status_message = message_text && !message_text->empty() ? *message_text : text;
        // Copied, not moved, because the mapping still belongs to the event.
        json::object meta_copy = metadata;
        return _create_tool_processing_result(std::move(names), std::move(status_message), std::move(meta_copy));
    }
    // Tests for the key and not its value: a tool that returned null has still finished.
    if (tool_info.contains("output")) {
        auto* name = tool_info.if_contains("name");
        // "name" is required here, unlike in the list of calls above, where an absent name reads
        // as "unknown".
        if (!name) throw velk::KeyError("'name'");
        std::string name_str = velk::py_str(*name);
        std::string text = "Completed " + name_str;
        metadata["status"] = Status::FINISHED.value();
        std::string status_message = message_text && !message_text->empty() ? *message_text : text;
        json::object meta_copy = metadata;
        return _create_tool_processing_result({name_str}, std::move(status_message), std::move(meta_copy));
    }
    return negative();
}

// The keys written here are the ones _create_tool_processing_response fetches with at(), which
// throws on an absent key; rename them in both places together.
json::object A2AConnector::_create_tool_processing_result(std::vector<std::string> tool_names,
                                                          std::string status_message, json::object metadata) {
    json::object o;
    o["is_tool_processing"] = true;
    json::array names;
    for (auto& n : tool_names) names.emplace_back(std::string_view(n));
    o["tool_names"] = std::move(names);
    o["status_message"] = std::move(status_message);
    o["original_metadata"] = std::move(metadata);
    return o;
}

// Call it only with a positive detection: a negative one lacks the three keys read below, and at()
// would throw.
A2AClientChunk A2AConnector::_create_tool_processing_response(const a2a::TaskStatusUpdateEvent& event,
                                                              const json::object& tool_detection) {
    std::string status_message(tool_detection.at("status_message").as_string());
    std::vector<std::string> names;
    for (auto& n : tool_detection.at("tool_names").as_array()) names.emplace_back(n.as_string());
    CreateMetadataOptions opts;
    // Copied here because the same string is moved into the chunk further down.
    opts.content = status_message;
    opts.tool_calls = std::move(names);
    opts.is_final = false;
    opts.status = Status::RUNNING.str();
    opts.existing_metadata = tool_detection.at("original_metadata");
    A2AClientChunk c;
    c.status = "success";
    c.task_state = "working";
    c.content = std::move(status_message);
    // The explicit inner optional fills both levels, so the id counts as present text.
    c.task_id = std::optional<std::string>(event.task_id);
    c.context_id = std::optional<std::string>(event.context_id);
    c.final = false;
    c.metadata = create_metadata(opts);
    return c;
}

// An event without a message gives an empty list, which the callers treat like a message without
// text.
std::vector<std::string> A2AConnector::_extract_status_message_texts(const a2a::TaskStatusUpdateEvent& event) {
    if (!event.status.message) return {};
    return a2a::get_text_parts(event.status.message->parts);
}

// Picks out closing events that tell the reader nothing new: the state is final, the event is
// marked final, and the text is empty or just the stock success sentence. "Task completed
// successfully." with spaces or line breaks around it is dropped, while "Task completed
// successfully: 3 files" is kept. Failed and canceled states are answered by
// _handle_task_state_update before it asks here.
bool A2AConnector::_should_filter_completion_message(const a2a::TaskStatusUpdateEvent& event,
                                                     const std::vector<std::string>& extracted_texts) {
    if (!is_final_task_state(event.status.state) || !event.final) return false;
    if (extracted_texts.empty()) return true;
    auto joined = join(extracted_texts, "\n");
    auto s = velk::py_strip(joined);
    return s == "Task completed successfully." || s == "Task completed successfully";
}

// "success" means that the update was received and read; the outcome of the task is in task_state.
// A canceled task without text thus gives status "success", the canceled state and empty content.
A2AClientChunk A2AConnector::_create_status_response(const a2a::TaskStatusUpdateEvent& event,
                                                     const std::vector<std::string>& extracted_texts) {
    std::string content = join(extracted_texts, "\n");
    auto custom = _extract_custom_metadata_from_status_message(event);
    CreateMetadataOptions opts;
    opts.content = content;
    opts.is_final = false;
    opts.status = Status::RUNNING.str();
    // Without metadata on the message the option keeps its default, and create_metadata builds on
    // nothing from the agent.
    if (custom) opts.existing_metadata = std::move(*custom);
    A2AClientChunk c;
    c.status = "success";
    c.task_state = std::string(a2a::to_string(event.status.state));
    c.content = std::move(content);
    c.task_id = std::optional<std::string>(event.task_id);
    c.context_id = std::optional<std::string>(event.context_id);
    c.final = false;
    c.metadata = create_metadata(opts);
    return c;
}

// nullopt covers both a status without a message and a message without metadata.
std::optional<json::object> A2AConnector::_extract_custom_metadata_from_status_message(
    const a2a::TaskStatusUpdateEvent& event) {
    if (!event.status.message) return std::nullopt;
    return event.status.message->metadata;
}

// ---------------------------------------------------------------------------------------
// Artifact updates

std::optional<A2AClientChunk> A2AConnector::_handle_artifact_update_event(const a2a::TaskArtifactUpdateEvent& event,
                                                                           ArtifactTracker& artifact_tracker) {
    // The steps depend on each other: the event becomes a JSON object, the tracker records it, and
    // only then can the response content be worked out, because that step looks up the entry just
    // recorded.
    auto response = _handle_artifact_update(event);
    if (!response) return std::nullopt;
    // An absent last_chunk flag means that more is to come.
    bool is_final_response = event.last_chunk.value_or(false);
    // False means a repeat that is not the last chunk; it is swallowed here and the reader sees
    // nothing.
    if (!_process_artifact_collection(*response, artifact_tracker, is_final_response)) return std::nullopt;
    auto [content, task_state, artifacts] =
        _determine_artifact_response_content(*response, artifact_tracker, is_final_response);
    return _create_artifact_response(event, std::move(content), std::move(task_state), std::move(artifacts),
                                     is_final_response);
}

// Text wins over files: an artifact with both kinds of part is reported as text and its files are
// not looked at. An artifact with neither, such as one made of data parts alone, gives nullopt and
// no chunk.
std::optional<json::object> A2AConnector::_handle_artifact_update(const a2a::TaskArtifactUpdateEvent& event) {
    if (event.artifact.parts.empty()) return std::nullopt;
    auto response = _create_base_artifact_response(event);
    auto texts = a2a::get_text_parts(event.artifact.parts);
    // The helper returns a reference to the local response, so without std::move the whole object,
    // content included, would be copied into the result.
    if (!texts.empty()) return std::move(_create_text_artifact_response(response, texts));
    if (auto* r = _create_file_artifact_response(event, response)) return std::move(*r);
    return std::nullopt;
}

// Lays down the id and the name under the keys that _create_artifact_hash and
// _process_artifact_collection read later.
json::object A2AConnector::_create_base_artifact_response(const a2a::TaskArtifactUpdateEvent& event) {
    json::object r;
    r["artifact_id"] = event.artifact.artifact_id;
    r["artifact_name"] = opt_text(event.artifact.name);
    return r;
}

// Fills the caller's object in place and returns the same object, not a copy.
json::object& A2AConnector::_create_text_artifact_response(json::object& artifact_response,
                                                           const std::vector<std::string>& texts) {
    artifact_response["content_type"] = "text";
    artifact_response["content"] = join(texts, "\n");
    return artifact_response;
}

// Uses the first file part and ignores later ones. Without a file part it returns nullptr and
// leaves the object untouched; otherwise the pointer refers to the caller's own object and lives
// no longer than that.
json::object* A2AConnector::_create_file_artifact_response(const a2a::TaskArtifactUpdateEvent& event,
                                                           json::object& artifact_response) {
    const a2a::FileContent* file_info = nullptr;
    for (auto& p : event.artifact.parts) {
        if (auto* f = std::get_if<a2a::FilePart>(&p)) {
            file_info = &*f->file;
            break;
        }
    }
    if (!file_info) return nullptr;
    artifact_response["content_type"] = "file";
    // Without a MIME type the general type for binary data is used; without a file name the
    // artifact's name takes its place, and that may be null.
    if (file_info->mime_type) artifact_response["mime_type"] = opt_text(*file_info->mime_type);
    else artifact_response["mime_type"] = "application/octet-stream";
    if (file_info->name) artifact_response["file_name"] = opt_text(*file_info->name);
    else artifact_response["file_name"] = opt_text(event.artifact.name);
    // Has to follow the lines above, because it reads "file_name" back for its description.
    _extract_file_content(*file_info, artifact_response);
    return &artifact_response;
}

// Inline bytes win over a URI, and empty strings count as absent. The size in the text is the
// length of the base64 form, not of the decoded file: "a.txt" with the bytes "aGk=" reads "File
// artifact: a.txt (4 bytes base64 data)", though it decodes to two bytes.
void A2AConnector::_extract_file_content(const a2a::FileContent& file_info, json::object& artifact_response) {
    std::string file_name = name_text(artifact_response.if_contains("file_name"));
    if (file_info.bytes && !file_info.bytes->empty()) {
        // Set only for non-empty bytes. _create_artifact_info derives has_file_data from the mere
        // presence of this key, so an empty value must not be stored; the same holds for
        // "file_uri" below.
        artifact_response["file_data"] = *file_info.bytes;
        artifact_response["content"] = "File artifact: " + file_name + " (" +
                                       std::to_string(velk::utf8_length(*file_info.bytes)) + " bytes base64 data)";
    } else if (file_info.uri && !file_info.uri->empty()) {
        artifact_response["file_uri"] = *file_info.uri;
        artifact_response["content"] = "File artifact: " + file_name + " (URI: " + *file_info.uri + ")";
    } else {
        artifact_response["content"] = "File artifact: " + file_name + " (no content available)";
    }
}

// Records a new artifact and tells the caller whether to answer with a chunk. The answer is false
// only for a repeat that is not the last chunk.
bool A2AConnector::_process_artifact_collection(const json::object& artifact_dict, ArtifactTracker& artifact_tracker,
                                                bool is_final_response) {
    auto* name = artifact_dict.if_contains("artifact_name");
    // The agent's final answer is neither hashed nor collected, so it passes through however often
    // it arrives and does not show up in the artifact lists.
    if (name && name->is_string() && name->get_string() == "final_response") return true;
    auto key = _create_artifact_hash(artifact_dict);
    if (artifact_tracker.seen_artifact_hashes.contains(key)) {
        // Checked first, so that the text is not built when debug logging is off.
        if (logger().is_enabled_for(velk::logging::DEBUG))
            logger().debug("Skipping duplicate artifact: " + name_text(name));
        // A repeat that closes the artifact still gets a response, since otherwise the reader
        // would miss the final flag; it adds no second entry.
        return is_final_response;
    }
    artifact_tracker.seen_artifact_hashes.insert(key);
    static const json::value null_value;
    artifact_tracker.collected_artifacts.push_back(_create_artifact_info(artifact_dict, name ? *name : null_value));
    // Taken after the push, so the first artifact gets index 0. An index stays valid when the
    // vector grows, where a pointer to the entry would not.
    artifact_tracker.entry_by_hash[key] = artifact_tracker.collected_artifacts.size() - 1;
    return true;
}

// The key covers type, id, MIME type and name, and leaves out the content: two chunks of one
// artifact that differ in their text alone share a key. Recording and lookup both go through this
// method and must keep doing so.
std::string A2AConnector::_create_artifact_hash(const json::object& artifact_response) {
    // Sorted (key, value) pairs as one JSON array: equal values write alike, a null
    // unlike any text.
    static const json::value null_value;
    // The spelled-out return type avoids a copy, and the static null gives an absent key something
    // lasting to refer to.
    auto get = [&](std::string_view k) -> const json::value& {
        auto* v = artifact_response.if_contains(k);
        return v ? *v : null_value;
    };
    // The order is part of the key. A text artifact "a1" named "report" is hashed as
    // [["content_type","text"],["id","a1"],["mime_type",null],["name","report"]].
    json::array pairs;
    pairs.reserve(4);
    pairs.push_back(json::array{"content_type", get("content_type")});
    pairs.push_back(json::array{"id", get("artifact_id")});
    pairs.push_back(json::array{"mime_type", get("mime_type")});
    pairs.push_back(json::array{"name", get("artifact_name")});
    return velk::sha256_hex(json::serialize(pairs));
}

// The name comes in separately because the object stores it under "artifact_name", not under the
// field's own name. Description and parts stay unset, as streamed artifacts do not bring them into
// the object.
ArtifactInfo A2AConnector::_create_artifact_info(const json::object& artifact_dict, const json::value& artifact_name) {
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto* v = artifact_dict.if_contains(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string())
            throw velk::ValidationError("ArtifactInfo: field '" + std::string(key) + "' should be a valid string");
        return std::string(v->get_string());
    };
    ArtifactInfo info;
    info.artifact_id = text("artifact_id");
    if (!artifact_name.is_null()) {
        if (!artifact_name.is_string()) throw velk::ValidationError("ArtifactInfo: field 'name' should be a valid string");
        info.name = std::string(artifact_name.get_string());
    }
    info.content_type = text("content_type");
    info.mime_type = text("mime_type");
    info.file_name = text("file_name");
    info.file_data = text("file_data");
    info.file_uri = text("file_uri");
    // Relies on _extract_file_content adding the key only when there is data.
    info.has_file_data = artifact_dict.contains("file_data");
    info.has_file_uri = artifact_dict.contains("file_uri");
    return info;
}

// Three outcomes. The last chunk of "final_response" gives "completed" with everything collected
// so far: after a report and a chart, both are listed. An earlier chunk of "final_response" gives
// "working" and an empty list. Another artifact gives "working" with its own entry alone, even on
// its last chunk.
std::tuple<std::string, std::string, std::vector<ArtifactInfo>> A2AConnector::_determine_artifact_response_content(
    const json::object& artifact_dict, const ArtifactTracker& artifact_tracker, bool is_final_response) {
    auto* name = artifact_dict.if_contains("artifact_name");
    bool is_final_artifact = name && name->is_string() && name->get_string() == "final_response";
    std::string content;
    if (auto* c = artifact_dict.if_contains("content"); c && c->is_string()) content = std::string(c->get_string());
    if (is_final_response && is_final_artifact)
        return {std::move(content), "completed", artifact_tracker.collected_artifacts};
    std::vector<ArtifactInfo> list;
    if (!is_final_artifact) {
        // The entry recorded under this artifact's own key, not the first one that merely
        // shares its name.
        auto it = artifact_tracker.entry_by_hash.find(_create_artifact_hash(artifact_dict));
        if (it != artifact_tracker.entry_by_hash.end() && it->second < artifact_tracker.collected_artifacts.size())
            list.push_back(artifact_tracker.collected_artifacts[it->second]);
    }
    return {std::move(content), "working", std::move(list)};
}

A2AClientChunk A2AConnector::_create_artifact_response(const a2a::TaskArtifactUpdateEvent& event, std::string content,
                                                       std::string task_state,
                                                       std::vector<ArtifactInfo> response_artifacts,
                                                       bool is_final_response) {
    A2AClientChunk c;
    c.status = "success";
    c.task_state = std::move(task_state);
    // Must run before content is moved into the chunk on the next line, since it still reads the
    // text.
    c.metadata = _extract_artifact_metadata(event, content, is_final_response);
    c.content = std::move(content);
    c.artifacts = std::move(response_artifacts);
    c.final = is_final_response;
    c.task_id = std::optional<std::string>(event.task_id);
    c.context_id = std::optional<std::string>(event.context_id);
    return c;
}

// Builds the metadata from the content and the final flag. The agent's own event metadata is added
// on the last chunk only.
json::object A2AConnector::_extract_artifact_metadata(const a2a::TaskArtifactUpdateEvent& event,
                                                      std::string_view content, bool is_final_response) {
    CreateMetadataOptions opts;
    opts.content = std::string(content);
    opts.is_final = is_final_response;
    opts.status = is_final_response ? Status::FINISHED.str() : Status::RUNNING.str();
    auto base = create_metadata(opts);
    if (is_final_response && event.metadata && !event.metadata->empty()) {
        json::object merged = base;
        // On equal keys the agent's value replaces the generated one.
        for (auto& kv : *event.metadata) merged[kv.key()] = kv.value();
        return merged;
    }
    return base;
}

// ---------------------------------------------------------------------------------------
// Tasks and messages

std::optional<A2AClientChunk> A2AConnector::_process_task_object(const a2a::Task& res_data,
                                                                 const std::vector<ArtifactInfo>& collected_artifacts) {
    auto texts = _extract_text_content(res_data);
    bool is_final = _is_task_final_state(res_data.status.state);
    // A finished task is reported even without text, so its outcome and artifacts are
    // never lost.
    if (texts.empty() && !is_final) return std::nullopt;
    // Artifacts streamed earlier in the call are joined with those the task lists itself, so the
    // reader gets both in one list.
    auto all_artifacts = _convert_and_merge_task_artifacts(res_data, collected_artifacts);
    return _create_task_response(res_data, join(texts, "\n"), std::move(all_artifacts), is_final);
}

// Artifact texts come first; the status message is a fallback for when they give no text at all. A
// task with the artifact text "42" and the status "Done" therefore yields "42" alone.
std::vector<std::string> A2AConnector::_extract_text_content(const a2a::Task& res_data) {
    std::vector<std::string> texts;
    if (res_data.artifacts)
        for (auto& a : *res_data.artifacts)
            for (auto& t : a2a::get_text_parts(a.parts)) texts.push_back(std::move(t));
    if (texts.empty() && res_data.status.message && !res_data.status.message->parts.empty())
        texts = a2a::get_text_parts(res_data.status.message->parts);
    return texts;
}

std::vector<std::string> A2AConnector::_extract_text_content(const a2a::Message& res_data) {
    return a2a::get_text_parts(res_data.parts);
}

// Merges by artifact id, and the first entry with an id wins. Streamed entries lead the list and
// so keep their file data and types. If "a1" was streamed and the task lists "a1" and "a2", the
// result is the streamed "a1" followed by a new "a2".
std::vector<ArtifactInfo> A2AConnector::_convert_and_merge_task_artifacts(
    const a2a::Task& res_data, const std::vector<ArtifactInfo>& collected_artifacts) {
    std::vector<ArtifactInfo> all = collected_artifacts;
    if (!res_data.artifacts) return all;
    for (auto& a : *res_data.artifacts) {
        ArtifactInfo info;
        info.artifact_id = a.artifact_id;
        info.name = a.name;
        info.description = a.description;
        // Holds the number of parts, not their content.
        info.parts = static_cast<std::int64_t>(a.parts.size());
        bool known = std::any_of(all.begin(), all.end(),
                                 [&](const ArtifactInfo& e) { return e.artifact_id == info.artifact_id; });
        if (!known) all.push_back(std::move(info));
    }
    return all;
}

bool A2AConnector::_is_task_final_state(a2a::TaskState state) noexcept { return is_final_task_state(state); }

// The options leave status at its default, unlike those for status and artifact updates; the
// outcome is carried by is_final and task_state.
A2AClientChunk A2AConnector::_create_task_response(const a2a::Task& res_data, std::string content,
                                                   std::vector<ArtifactInfo> all_artifacts, bool is_final) {
    CreateMetadataOptions opts;
    opts.content = content;
    opts.is_final = is_final;
    A2AClientChunk c;
    c.status = "success";
    c.task_state = std::string(a2a::to_string(res_data.status.state));
    c.content = std::move(content);
    c.task_id = std::optional<std::string>(res_data.id);
    c.context_id = std::optional<std::string>(res_data.context_id);
    c.artifacts = std::move(all_artifacts);
    c.final = is_final;
    c.metadata = create_metadata(opts);
    return c;
}

// A plain message carries no task state, so it is reported as "working" and not final. One without
// text gives no chunk.
std::optional<A2AClientChunk> A2AConnector::_process_message_object(const a2a::Message& res_data) {
    if (res_data.parts.empty()) return std::nullopt;
    auto texts = a2a::get_text_parts(res_data.parts);
    if (texts.empty()) return std::nullopt;
    std::string content = join(texts, "\n");
    CreateMetadataOptions opts;
    opts.content = content;
    opts.is_final = false;
    A2AClientChunk c;
    c.status = "success";
    c.task_state = "working";
    c.content = std::move(content);
    // A message may lack these ids. The assignment still fills the outer optional, so the chunk
    // says null instead of leaving the key out.
    c.task_id = res_data.task_id;
    c.context_id = res_data.context_id;
    c.final = false;
    c.metadata = create_metadata(opts);
    return c;
}

json::object A2AConnector::_extract_task_info(const a2a::Task& res_data) {
    json::object o;
    o["task_id"] = res_data.id;
    o["task_state"] = a2a::to_string(res_data.status.state);
    o["context_id"] = res_data.context_id;
    return o;
}

// Differs from the task overload in two ways: the ids may be null, and there is no "task_state",
// because a message has none.
json::object A2AConnector::_extract_task_info(const a2a::Message& res_data) {
    json::object o;
    o["context_id"] = opt_text(res_data.context_id);
    o["task_id"] = opt_text(res_data.task_id);
    return o;
}

// ---------------------------------------------------------------------------------------
// Stream loop

std::optional<A2AClientChunk> A2AConnector::_process_stream_chunk(a2a::StreamResult& res_data,
                                                                  ArtifactTracker& artifact_tracker) {
    // The result holds one alternative at a time, so the order of these tests does not change the
    // outcome. It is taken by mutable reference because the status handler may write into the
    // event.
    if (auto* e = std::get_if<a2a::TaskArtifactUpdateEvent>(&res_data))
        return _handle_artifact_update_event(*e, artifact_tracker);
    if (auto* e = std::get_if<a2a::TaskStatusUpdateEvent>(&res_data)) return _handle_task_state_update(*e);
    if (auto* t = std::get_if<a2a::Task>(&res_data))
        return _process_task_object(*t, artifact_tracker.collected_artifacts);
    if (auto* m = std::get_if<a2a::Message>(&res_data)) return _process_message_object(*m);
    return std::nullopt;
}

namespace {

// A remote agent may think for as long as it needs before its next event: the connector adds
// no idle time-out of its own, only one given as "timeout" in the HTTP options bounds a call.
velk::http::ClientOptions connector_client_options() {
    // Zero stands for "no time-out"; _http_options uses the same value for a null "timeout".
    velk::http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(0);
    return options;
}

}  // namespace

// Starts from the connector's defaults and overwrites only what is given. Unknown keys are
// ignored, and so is "headers" when the caller passes no place to put them. A value of the wrong
// type throws TypeError, an impossible time-out ValueError.
velk::http::ClientOptions A2AConnector::_http_options(const json::value& http_kwargs, velk::http::Headers* headers) {
    velk::http::ClientOptions options = connector_client_options();
    if (!http_kwargs.is_object())
        throw velk::TypeError(std::string("http_kwargs must be a mapping, not ") +
                              (http_kwargs.is_null() ? "null" : "a non-mapping value"));
    for (auto& kv : http_kwargs.get_object()) {
        std::string_view key = kv.key();
        auto& v = kv.value();
        if (key == "timeout") {
            if (v.is_null()) {
                options.timeout = std::chrono::milliseconds(0);
            } else if (v.is_number()) {
                // Seconds become whole milliseconds, rounded up: 2.5 gives 2500 and 0.0004 gives
                // 1, not 0, which would mean no limit. The cap of 1e12 seconds keeps the product
                // at 1e15, well within an int64, so the cast cannot overflow.
                double seconds = v.to_number<double>();
                if (!std::isfinite(seconds) || seconds < 0) throw velk::ValueError("http_kwargs 'timeout' must be a non-negative number");
                // A positive time-out below one millisecond still bounds the call.
                auto ms = static_cast<std::int64_t>(std::ceil(std::min(seconds, 1e12) * 1000.0));
                options.timeout = std::chrono::milliseconds(ms);
            } else {
                throw velk::TypeError("http_kwargs 'timeout' must be a number or null");
            }
        } else if (key == "follow_redirects") {
            if (!v.is_bool()) throw velk::TypeError("http_kwargs 'follow_redirects' must be a boolean");
            options.follow_redirects = v.get_bool();
        } else if (key == "ca_file") {
            if (!v.is_string()) throw velk::TypeError("http_kwargs 'ca_file' must be text");
            options.ca_file = std::string(v.get_string());
        } else if (key == "headers" && headers) {
            if (!v.is_object()) throw velk::TypeError("http_kwargs 'headers' must be a mapping");
            for (auto& h : v.get_object()) {
                if (!h.value().is_string()) throw velk::TypeError("http_kwargs header values must be text");
                headers->set(h.key(), h.value().get_string());
            }
        }
    }
    return options;
}

std::pair<velk::http::ClientOptions, a2a::A2AClient> A2AConnector::_create_a2a_client(
    const a2a::AgentCard& agent_card, const json::value& http_kwargs) {
    velk::http::Headers headers;
    velk::http::ClientOptions options = connector_client_options();
    // Forgiving about its input: a null, an empty mapping or a value that is no mapping keeps the
    // defaults. The stream loop, by contrast, hands a present "http_kwargs" straight to
    // _http_options, where null throws.
    if (http_kwargs.is_object() && !http_kwargs.get_object().empty()) options = _http_options(http_kwargs, &headers);
    a2a::A2AClient client(agent_card, options, std::move(headers));
    // The options are returned beside the client, which is why the client is given them above
    // without a move.
    return {std::move(options), std::move(client)};
}

// Runs one request and yields a chunk for each event that a handler answers. Exceptions pass
// through to the consumer; astream_to_agent is the one that turns them into an error chunk.
velk::AsyncStream<A2AClientChunk> A2AConnector::_stream_and_process_messages(
    a2a::AgentCard agent_card, a2a::SendStreamingMessageRequest request, std::shared_ptr<ArtifactTracker> artifact_tracker,
    std::shared_ptr<MetadataTimeTracker> metadata_time_tracker, json::object kwargs) {
    using Stream = velk::AsyncStream<A2AClientChunk>;
    // The body runs after this function has returned, so it owns its inputs by value and shares
    // the trackers through their pointers.
    return Stream([agent_card = std::move(agent_card), request = std::move(request), artifact_tracker,
                   metadata_time_tracker, kwargs = std::move(kwargs)](Stream::Writer out) mutable
                  -> boost::asio::awaitable<void> {
        velk::http::Headers headers;
        velk::http::ClientOptions options = connector_client_options();
        if (auto* http_kwargs = kwargs.if_contains("http_kwargs")) options = _http_options(*http_kwargs, &headers);
        a2a::A2AClient client(agent_card, options, std::move(headers));
        // Moves the request out of the closure, so the body is good for one run.
        auto items = client.send_message_streaming(std::move(request));
        while (true) {
            auto item = co_await items.next();
            if (!item) {
                co_await throw_if_cancelled();
                break;
            }
            auto* success = std::get_if<a2a::SendStreamingMessageSuccessResponse>(&*item);
            if (!success) {
                // The server's JSON-RPC error gives no chunk, but its code and message reach
                // the log, so a failed run is not silent. The message is the peer's text:
                // cut, so that one event cannot flood the log.
                const auto& error = std::get<a2a::JsonRpcErrorResponse>(*item).error;
                logger().warning("Skipping a JSON-RPC error event from the agent: code " +
                                 std::to_string(error.code) + ", message " +
                                 velk::py_repr_str(velk::utf8_cut(error.message, 1000)));
                // The error event is skipped and reading goes on, so later events still reach the
                // reader.
                continue;
            }
            auto chunk = _process_stream_chunk(success->result, *artifact_tracker);
            if (!chunk) continue;
            if (chunk->metadata) {
                // The tracker works on the chunk's mapping form: "final" and "metadata".
                json::object view;
                // A chunk without the flag counts as not final.
                view["final"] = chunk->final.value_or(false);
                // The metadata is moved into the view and back out below, which picks up the
                // tracker's changes without copying the mapping.
                view["metadata"] = std::move(*chunk->metadata);
                metadata_time_tracker->update_response_metadata(view);
                if (auto* m = view.if_contains("metadata"); m && m->is_object()) chunk->metadata = std::move(m->get_object());
            }
            A2AClientChunk value = std::move(*chunk);
            co_await out.yield(std::move(value));
        }
    });
}

// Wraps the stream loop so that a reader gets failures as data: the chunks that came before, then
// one error chunk. The request is built inside the body, so a bad argument is reported in the same
// way when the stream is read, not when this method is called.
velk::AsyncStream<A2AClientChunk> A2AConnector::astream_to_agent(a2a::AgentCard agent_card, json::value message,
                                                                 json::object kwargs) {
    using Stream = velk::AsyncStream<A2AClientChunk>;
    return Stream([agent_card = std::move(agent_card), message = std::move(message),
                   kwargs = std::move(kwargs)](Stream::Writer out) mutable -> boost::asio::awaitable<void> {
        // C++ forbids co_await inside a catch handler. The exception is therefore kept here and
        // handled after the block, where the error chunk can be yielded.
        std::exception_ptr failure;
        try {
            auto request = _create_streaming_request(message, kwargs);
            auto artifact_tracker = std::make_shared<ArtifactTracker>(_create_artifact_tracker());
            auto metadata_time_tracker = std::make_shared<MetadataTimeTracker>();
            auto chunks = _stream_and_process_messages(agent_card, std::move(request), artifact_tracker,
                                                       metadata_time_tracker, kwargs);
            while (true) {
                auto chunk = co_await chunks.next();
                if (!chunk) {
                    // Thrown inside the try block on purpose: the catch below stores it, and the
                    // cancellation test further down rethrows it.
                    co_await throw_if_cancelled();
                    break;
                }
                A2AClientChunk value = std::move(*chunk);
                co_await out.yield(std::move(value));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        // A cancelled call must end as cancelled, and once the reader has closed the stream an
        // error chunk would have no one to receive it. In both cases the original exception goes
        // on.
        if (velk::is_cancellation(failure) || out.closed()) std::rethrow_exception(failure);
        auto error = _create_error_response("client_side_exception", velk::error_text(failure));
        co_await out.yield(std::move(error));
    });
}

namespace {

// The starting value of the fold in asend_to_agent. It describes a failed call, so a stream
// without chunks comes out as an error and not as an empty success.
A2AClientChunk default_fold_result() {
    CreateMetadataOptions opts;
    opts.content = std::string(kNoResponse);
    opts.kind = Kind::AGENT_STEP.str();
    opts.status = Status::STOPPED.str();
    opts.is_final = true;
    A2AClientChunk r;
    r.status = "error";
    r.task_state = "failed";
    r.content = std::string(kNoResponse);
    r.task_id = std::optional<std::string>("");
    r.context_id = std::optional<std::string>("");
    r.final = true;
    r.artifacts = std::vector<ArtifactInfo>{};
    r.metadata = create_metadata(opts);
    return r;
}

A2AClientChunk error_result(std::string content, std::string task_id, std::string context_id) {
    CreateMetadataOptions opts;
    // Copied into the options first, because the string is moved into the result below.
    opts.content = content;
    opts.kind = Kind::AGENT_STEP.str();
    opts.status = Status::STOPPED.str();
    opts.is_final = true;
    A2AClientChunk r;
    r.status = "error";
    r.task_state = "failed";
    r.content = std::move(content);
    r.task_id = std::optional<std::string>(std::move(task_id));
    r.context_id = std::optional<std::string>(std::move(context_id));
    r.final = true;
    r.artifacts = std::vector<ArtifactInfo>{};
    r.metadata = create_metadata(opts);
    return r;
}

// An id that is unset and one that is null both read as empty text.
std::string id_or_empty(const std::optional<std::optional<std::string>>& id) {
    return id && *id ? **id : std::string();
}

}  // namespace

// Folds the stream into one chunk in which the latest values win; contents are not joined. "Step
// 1" in state "working", followed by a final "Done" in state "completed", returns "Done" and
// "completed". Failures come back as an error result, and only a cancellation leaves as an
// exception.
boost::asio::awaitable<A2AClientChunk> A2AConnector::asend_to_agent(a2a::AgentCard agent_card, json::value message,
                                                                    json::object kwargs) {
    // Kept for use after the catch block, so that logging and the rethrow happen outside the
    // handler.
    std::exception_ptr failure;
    try {
        auto result = default_fold_result();
        auto chunks = astream_to_agent(std::move(agent_card), std::move(message), std::move(kwargs));
        while (true) {
            auto item = co_await chunks.next();
            if (!item) {
                co_await throw_if_cancelled();
                break;
            }
            auto& chunk = *item;
            // The first error chunk ends the fold at once, and what earlier chunks had set is
            // given up. Its message already carries the prefix from _create_error_response.
            if (chunk.is_error()) {
                co_return error_result(chunk.message.value_or("Unknown error"), id_or_empty(chunk.task_id),
                                       id_or_empty(chunk.context_id));
            }
            result.status = chunk.status.value_or("success");
            result.task_state = chunk.task_state.value_or("working");
            result.content = chunk.content.value_or("");
            // A chunk's null id stays null; only a missing one reads as the empty text.
            result.task_id = chunk.task_id.value_or(std::optional<std::string>(""));
            result.context_id = chunk.context_id.value_or(std::optional<std::string>(""));
            result.final = chunk.final.value_or(false);
            // Artifacts are taken from final chunks alone; lists on intermediate chunks are passed
            // over, and without a final chunk the list stays empty.
            if (*result.final) result.artifacts = chunk.artifacts ? std::move(*chunk.artifacts) : std::vector<ArtifactInfo>{};
            // A chunk without metadata leaves that of an earlier chunk in place, or the starting
            // value's if none had any.
            if (chunk.metadata && !chunk.metadata->empty()) result.metadata = std::move(*chunk.metadata);
        }
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before the logging, so that a cancelled call is neither logged as an error nor
    // turned into a result.
    if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
    auto text = velk::error_text(failure);
    {
        velk::logging::LogOptions log_options;
        log_options.exception = failure;
        logger().log(velk::logging::ERROR, "Error in asend_to_agent: " + text, std::move(log_options));
    }
    co_return error_result("Error during message sending: " + text, "", "");
}

A2AClientChunk A2AConnector::send_to_agent(a2a::AgentCard agent_card, json::value message, json::object kwargs) {
    // Capturing by reference works because both branches wait for the result before returning. The
    // arguments are copied into the coroutine, which keeps them alive while it runs.
    auto make = [&]() { return asend_to_agent(agent_card, message, kwargs); };
    // On a thread that already runs a loop, driving the coroutine here would block that same loop,
    // so the work goes to another thread. The caller still waits for the result in both cases.
    if (!velk::loop_running()) {
        logger().info("No running loop, safe to use asyncio.run()");
        return velk::run_sync(make);
    }
    logger().info("Running loop: <io_context running=True closed=False debug=False>");
    logger().info("There's a running loop, need to handle differently");
    return velk::run_sync_in_thread(make);
}

}  // namespace velk_agents::utils
