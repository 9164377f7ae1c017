#pragma once
/// @file
/// @brief The A2A protocol 0.2.x records with their camelCase JSON forms.
///
/// Every record converts to and from `boost::json::value` through `tag_invoke`
/// (`boost::json::value_from(x)`, `boost::json::value_to<T>(v)`). Writing leaves absent
/// optional fields out and writes the `kind` discriminator; a free `metadata` mapping goes
/// out exactly as held, nulls inside included. Reading accepts what peers send (unknown
/// fields are ignored, a missing `kind` on a message or part is inferred) and reports
/// malformed input as `InvalidData`, naming the field: never a crash, never a half-built
/// record.
///
/// @par Thread safety
/// Plain values: distinct objects may be used from different threads.

#include <velk/boxed.hpp>
#include <velk/errors.hpp>
#include <velk/json_text.hpp>

#include <boost/json/conversion.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::a2a {

/// Protocol version that our cards announce.
inline constexpr std::string_view PROTOCOL_VERSION = "0.2.5";

/// A field that may be missing, present as null, or present with a value. Used where a
/// reader must tell "no such member" from "member holding null" (a file's `mimeType`).
template <class T>
using Nullable = std::optional<std::optional<T>>;

// ---------------------------------------------------------------------------------------
// Errors

/// @brief Malformed protocol data: not JSON, a missing or mistyped field, an unknown
/// discriminator. The text names the record and the field, e.g.
/// "invalid Task: field 'status' is missing".
class InvalidData : public velk::ValidationError {
public:
    using velk::ValidationError::ValidationError;
    const char* kind() const noexcept override { return "InvalidData"; }
};

/// JSON-RPC and A2A error codes.
enum class ErrorCode : std::int32_t {
    parse_error = -32700,
    invalid_request = -32600,
    method_not_found = -32601,
    invalid_params = -32602,
    internal_error = -32603,
    task_not_found = -32001,
    task_not_cancelable = -32002,
    push_notification_not_supported = -32003,
    unsupported_operation = -32004,
    content_type_not_supported = -32005,
    invalid_agent_response = -32006,
};

/// The standard message text of a code ("Task not found", "Invalid parameters", ...).
std::string_view default_message(ErrorCode code) noexcept;

// ---------------------------------------------------------------------------------------
// Enumerations

/// Lifecycle state of a task. The wire text is `to_string`.
enum class TaskState {
    submitted,
    working,
    input_required,  ///< "input-required"
    completed,
    canceled,
    failed,
    rejected,
    auth_required,  ///< "auth-required"
    unknown,
};

/// "submitted", "working", "input-required", ... as the protocol writes them.
std::string_view to_string(TaskState state) noexcept;
/// The state of a protocol text; no value for any other text.
std::optional<TaskState> parse_task_state(std::string_view text) noexcept;
/// completed, canceled, failed and rejected: no later update changes such a task.
bool is_terminal(TaskState state) noexcept;

enum class Role { user, agent };
std::string_view to_string(Role role) noexcept;
std::optional<Role> parse_role(std::string_view text) noexcept;

// ---------------------------------------------------------------------------------------
// Parts

/// {kind "text", text, metadata?}
struct TextPart {
    std::string text;
    std::optional<boost::json::object> metadata;
};

/// The `file` of a file part: inline base64 `bytes` or a `uri`. `mime_type` and `name`
/// keep apart a missing member and a member holding null.
struct FileContent {
    std::optional<std::string> bytes;  ///< base64 text, as received (never decoded here)
    std::optional<std::string> uri;
    Nullable<std::string> mime_type;   ///< `mimeType`
    Nullable<std::string> name;
};

/// {kind "file", file, metadata?}. Its file is held on the heap: every part has the size
/// of the largest alternative, and most parts are text.
struct FilePart {
    velk::Held<FileContent> file;
    std::optional<boost::json::object> metadata;
};

/// {kind "data", data {...}, metadata?}
struct DataPart {
    boost::json::object data;
    std::optional<boost::json::object> metadata;
};

/// One part of a message or artifact; the alternative is the `kind`.
using Part = std::variant<TextPart, FilePart, DataPart>;

/// The texts of the text parts, in order; empty when there are none.
std::vector<std::string> get_text_parts(const std::vector<Part>& parts);

// ---------------------------------------------------------------------------------------
// Messages, tasks, artifacts, events

/// {kind "message", messageId, role, parts, taskId?, contextId?, referenceTaskIds?,
/// extensions?, metadata?}
struct Message {
    std::string message_id;
    Role role = Role::user;
    std::vector<Part> parts;
    std::optional<std::string> task_id;
    std::optional<std::string> context_id;
    /// Boxed, as the extensions: few messages carry them, and a task keeps its messages.
    velk::Boxed<std::vector<std::string>> reference_task_ids;
    velk::Boxed<std::vector<std::string>> extensions;
    std::optional<boost::json::object> metadata;
};

/// {state, message?, timestamp?}
struct TaskStatus {
    TaskState state = TaskState::unknown;
    /// Boxed: most statuses carry none, and a task, a status update and every queued
    /// event would otherwise hold the room of a whole message.
    velk::Boxed<Message> message;
    std::optional<std::string> timestamp;  ///< ISO 8601
};

/// {artifactId, name?, description?, parts, extensions?, metadata?}
struct Artifact {
    std::string artifact_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::vector<Part> parts;
    std::optional<std::vector<std::string>> extensions;
    std::optional<boost::json::object> metadata;
};

/// {kind "task", id, contextId, status, history?, artifacts?, metadata?}
struct Task {
    std::string id;
    std::string context_id;
    TaskStatus status;
    std::optional<std::vector<Message>> history;
    std::optional<std::vector<Artifact>> artifacts;
    std::optional<boost::json::object> metadata;
};

/// {kind "status-update", taskId, contextId, status, final, metadata?}
struct TaskStatusUpdateEvent {
    std::string task_id;
    std::string context_id;
    TaskStatus status;
    bool final = false;  ///< a missing `final` reads as false
    std::optional<boost::json::object> metadata;
};

/// {kind "artifact-update", taskId, contextId, artifact, append?, lastChunk?, metadata?}
struct TaskArtifactUpdateEvent {
    std::string task_id;
    std::string context_id;
    Artifact artifact;
    std::optional<bool> append;
    std::optional<bool> last_chunk;  ///< `lastChunk`
    std::optional<boost::json::object> metadata;
};

/// A stream result whose `kind` is none of the four known ones; kept as received so a
/// reader can skip it.
struct UnknownResult {
    boost::json::value raw;
};

/// The result of a `message/send` answer.
using SendMessageResult = std::variant<Task, Message>;

/// The result of one streamed event; the alternative is the `kind`.
using StreamResult = std::variant<Task, Message, TaskStatusUpdateEvent, TaskArtifactUpdateEvent, UnknownResult>;

// ---------------------------------------------------------------------------------------
// Agent card

/// {uri, description?, required?, params?}
struct AgentExtension {
    std::string uri;
    std::optional<std::string> description;
    std::optional<bool> required;
    std::optional<boost::json::object> params;
};

/// {streaming?, pushNotifications?, stateTransitionHistory?, extensions?}
struct AgentCapabilities {
    std::optional<bool> streaming;
    std::optional<bool> push_notifications;
    std::optional<bool> state_transition_history;
    std::optional<std::vector<AgentExtension>> extensions;
    /// Accepted from cards of our own agents; never written (strict peers refuse it).
    std::optional<boost::json::value> tools;
};

/// {id, name, description, tags, examples?, inputModes?, outputModes?}
struct AgentSkill {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::optional<std::vector<std::string>> examples;
    std::optional<std::vector<std::string>> input_modes;
    std::optional<std::vector<std::string>> output_modes;
    /// Accepted (`input_schema` or `inputSchema`); never written.
    std::optional<boost::json::value> input_schema;
};

/// {organization, url}
struct AgentProvider {
    std::string organization;
    std::string url;
};

/// The card a remote agent serves at "/.well-known/agent.json".
struct AgentCard {
    std::string name;
    std::string description;
    std::string url;  ///< where JSON-RPC requests are POSTed
    std::string version;
    std::string protocol_version{PROTOCOL_VERSION};
    AgentCapabilities capabilities;
    std::vector<std::string> default_input_modes;
    std::vector<std::string> default_output_modes;
    std::vector<AgentSkill> skills;
    std::optional<AgentProvider> provider;
    std::optional<std::string> documentation_url;
    std::optional<std::string> icon_url;
    std::optional<std::string> preferred_transport;
    std::optional<boost::json::array> security;            ///< kept as given
    std::optional<boost::json::object> security_schemes;   ///< kept as given
    std::optional<boost::json::array> additional_interfaces;
    std::optional<bool> supports_authenticated_extended_card;
    /// A card-level `tags` list: accepted, never written.
    std::optional<boost::json::value> tags;
};

// ---------------------------------------------------------------------------------------
// Request parameters

/// {acceptedOutputModes, historyLength?, blocking?, pushNotificationConfig?}
struct MessageSendConfiguration {
    std::vector<std::string> accepted_output_modes;
    std::optional<std::int64_t> history_length;
    std::optional<bool> blocking;
    std::optional<boost::json::object> push_notification_config;  ///< kept as given
};

/// Params of `message/send` and `message/stream`: {message, configuration?, metadata?}
struct MessageSendParams {
    Message message;
    /// Boxed: a run keeps its request's parameters as long as it lasts, and most requests
    /// carry no configuration.
    velk::Boxed<MessageSendConfiguration> configuration;
    velk::Boxed<boost::json::object> metadata;
};

/// Params of `tasks/get`: {id, historyLength?, metadata?}
struct TaskQueryParams {
    std::string id;
    std::optional<std::int64_t> history_length;
    std::optional<boost::json::object> metadata;
};

/// Params of `tasks/cancel` and `tasks/resubscribe`: {id, metadata?}
struct TaskIdParams {
    std::string id;
    std::optional<boost::json::object> metadata;
};

// ---------------------------------------------------------------------------------------
// JSON-RPC envelopes

/// {code, message, data?}
struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<boost::json::value> data;

    /// The error with the code's standard text.
    static JsonRpcError make(ErrorCode code, std::optional<boost::json::value> data = std::nullopt);
};

/// {"jsonrpc": "2.0", "id", "method", "params"?}. `id` is a string, a number or null;
/// a request without an `id` member is a notification (`id` then stays absent).
struct JsonRpcRequest {
    std::optional<boost::json::value> id;
    std::string method;
    std::optional<boost::json::value> params;
};

/// {"jsonrpc": "2.0", "id", "result"}
struct JsonRpcSuccessResponse {
    boost::json::value id;
    boost::json::value result;
};

/// {"jsonrpc": "2.0", "id", "error"}. `id` is null when the request's id was unreadable.
struct JsonRpcErrorResponse {
    boost::json::value id;
    JsonRpcError error;
};

/// The `message/stream` request.
struct SendStreamingMessageRequest {
    boost::json::value id;  ///< string or number
    MessageSendParams params;
    static constexpr std::string_view method = "message/stream";
};

/// The `message/send` request.
struct SendMessageRequest {
    boost::json::value id;
    MessageSendParams params;
    static constexpr std::string_view method = "message/send";
};

/// One successful streamed event.
struct SendStreamingMessageSuccessResponse {
    boost::json::value id;
    StreamResult result;
};

/// One item of a `message/stream` answer: a success or the server's error response.
using SendStreamingMessageResponse = std::variant<SendStreamingMessageSuccessResponse, JsonRpcErrorResponse>;

/// The answer to `message/send`.
struct SendMessageSuccessResponse {
    boost::json::value id;
    SendMessageResult result;
};
using SendMessageResponse = std::variant<SendMessageSuccessResponse, JsonRpcErrorResponse>;

// ---------------------------------------------------------------------------------------
// Decoding helpers (sans-io)

/// Parses JSON text; malformed text raises `InvalidData` ("invalid JSON: ...").
boost::json::value parse_json(std::string_view text);

/// Decodes one streamed event's data (a JSON-RPC response). Raises `InvalidData` for
/// text that is not JSON, not a JSON-RPC response, or whose result is malformed. A result
/// whose `kind` is unknown decodes as `UnknownResult`.
SendStreamingMessageResponse decode_streaming_response(std::string_view data);
SendStreamingMessageResponse decode_streaming_response(const boost::json::value& v);

/// Decodes a `message/send` answer.
SendMessageResponse decode_send_response(const boost::json::value& v);

/// Decodes a stream result by its `kind`.
StreamResult decode_stream_result(const boost::json::value& v);

// ---------------------------------------------------------------------------------------
// JSON conversions

#define VELK_A2A_CONVERSION(T)                                                             \
    void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const T& x); \
    T tag_invoke(const boost::json::value_to_tag<T>&, const boost::json::value& jv);

VELK_A2A_CONVERSION(TextPart)
VELK_A2A_CONVERSION(FileContent)
VELK_A2A_CONVERSION(FilePart)
VELK_A2A_CONVERSION(DataPart)
VELK_A2A_CONVERSION(Part)
VELK_A2A_CONVERSION(Message)
VELK_A2A_CONVERSION(TaskStatus)
VELK_A2A_CONVERSION(Artifact)
VELK_A2A_CONVERSION(Task)
VELK_A2A_CONVERSION(TaskStatusUpdateEvent)
VELK_A2A_CONVERSION(TaskArtifactUpdateEvent)
VELK_A2A_CONVERSION(StreamResult)
VELK_A2A_CONVERSION(SendMessageResult)
VELK_A2A_CONVERSION(AgentExtension)
VELK_A2A_CONVERSION(AgentCapabilities)
VELK_A2A_CONVERSION(AgentSkill)
VELK_A2A_CONVERSION(AgentProvider)
VELK_A2A_CONVERSION(AgentCard)
VELK_A2A_CONVERSION(MessageSendConfiguration)
VELK_A2A_CONVERSION(MessageSendParams)
VELK_A2A_CONVERSION(TaskQueryParams)
VELK_A2A_CONVERSION(TaskIdParams)
VELK_A2A_CONVERSION(JsonRpcError)
VELK_A2A_CONVERSION(JsonRpcRequest)
VELK_A2A_CONVERSION(JsonRpcSuccessResponse)
VELK_A2A_CONVERSION(JsonRpcErrorResponse)
VELK_A2A_CONVERSION(SendStreamingMessageRequest)
VELK_A2A_CONVERSION(SendMessageRequest)

#undef VELK_A2A_CONVERSION

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, TaskState x);
TaskState tag_invoke(const boost::json::value_to_tag<TaskState>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, Role x);
Role tag_invoke(const boost::json::value_to_tag<Role>&, const boost::json::value& jv);

/// Appends the compact JSON text of a record, byte for byte what
/// `boost::json::serialize(boost::json::value_from(x))` gives, without building the value
/// (the records that stream: parts, messages, artifacts, tasks and their events).
void write_json(std::string& out, const TextPart& x);
void write_json(std::string& out, const FileContent& x);
void write_json(std::string& out, const FilePart& x);
void write_json(std::string& out, const DataPart& x);
void write_json(std::string& out, const Part& x);
void write_json(std::string& out, const Message& x);
void write_json(std::string& out, const TaskStatus& x);
void write_json(std::string& out, const Artifact& x);
void write_json(std::string& out, const Task& x);
void write_json(std::string& out, const TaskStatusUpdateEvent& x);
void write_json(std::string& out, const TaskArtifactUpdateEvent& x);

/// @brief Writes the artifact updates of one stream as `write_json` does, faster.
///
/// The members that repeat from one update to the next (the task and context ids, the
/// artifact's id, name and description) are kept as text and copied whenever they match
/// the last update's; only the parts and flags are written each time. A writer made with
/// a prefix and a suffix (an SSE frame's, say) writes each update between them; it views
/// both, which must outlive it.
class ArtifactUpdateWriter {
public:
    ArtifactUpdateWriter() = default;
    ArtifactUpdateWriter(std::string_view prefix, std::string_view suffix) : prefix_(prefix), suffix_(suffix) {}

    void write(std::string& out, const TaskArtifactUpdateEvent& x);

private:
    bool same_head(const TaskArtifactUpdateEvent& x) const;
    std::string_view prefix_, suffix_;
    std::string task_id_, context_id_, artifact_id_;
    std::optional<std::string> name_, description_;
    // The prefix and the text up to the parts, then the opening of a plain text part;
    // empty until the first update.
    std::string head_;
    std::size_t parts_at_ = 0;  // where the parts begin in head_
    // What follows a plain text part: the part's close, the flags, the metadata and the
    // suffix, for the flags in tail_key_.
    std::string tail_;
    int tail_key_ = -1;
};

/// Appends `s` as a JSON string, escaped as `boost::json::serialize` does.
using velk::append_json_string;

/// The compact wire text of a record.
template <class T>
std::string to_json_text(const T& x) {
    return boost::json::serialize(boost::json::value_from(x));
}

}  // namespace velk::a2a
