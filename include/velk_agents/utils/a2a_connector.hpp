#pragma once
/// @file
/// @brief `A2AConnector`: one user message to a remote A2A agent, its streamed answer
/// decoded into flat result chunks.
///
/// Each call sends one `message/stream` request to the agent an `AgentCard` describes and
/// turns every stream item (status updates, artifact updates, whole tasks and messages)
/// into an `A2AClientChunk` with response metadata and de-duplicated artifact records.
/// The answer is offered as a stream (`astream_to_agent`), as one awaited result
/// (`asend_to_agent`) and as a blocking call (`send_to_agent`).
///
/// Keyword arguments of the calls travel as one `boost::json::object`; the keys read are
/// "task_id", "context_id", "metadata" and "http_kwargs". The HTTP options under
/// "http_kwargs" are a mapping: "timeout" (seconds, a number or null for none; bounds
/// connecting and each read of the stream), "follow_redirects" (boolean), "headers"
/// (mapping of text values sent with the request) and "ca_file" (text); other keys are
/// ignored. Without "timeout" no time-out: a remote agent may stay silent while it works.

#include <a2a/client.hpp>
#include <a2a/types.hpp>

#include <http/client.hpp>

#include <velk/async_stream.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/conversion.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk_agents::utils {

class MetadataTimeTracker;

/// @brief Structured artifact information for A2A communication.
///
/// Reported as a mapping with all eleven fields in declaration order, nulls and false
/// values included (`model_dump`, or `boost::json::value_from`).
struct ArtifactInfo {
    static constexpr std::string_view DESCRIPTION = "Structured artifact information for A2A communication.";

    std::optional<std::string> artifact_id;
    std::optional<std::string> name;
    std::optional<std::string> content_type;  ///< "text" or "file"
    std::optional<std::string> mime_type;
    std::optional<std::string> file_name;
    bool has_file_data = false;
    bool has_file_uri = false;
    std::optional<std::string> file_data;  ///< base64 text as received, never decoded
    std::optional<std::string> file_uri;
    std::optional<std::string> description;
    std::optional<std::int64_t> parts;

    /// The eleven-key mapping.
    boost::json::object model_dump() const;
    /// Builds a record from a mapping, checking each value against its field's type.
    /// @throws velk::ValidationError naming the field (never its value) on a mismatch.
    static ArtifactInfo model_validate(const boost::json::value& v);

    friend bool operator==(const ArtifactInfo&, const ArtifactInfo&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ArtifactInfo& x);
ArtifactInfo tag_invoke(const boost::json::value_to_tag<ArtifactInfo>&, const boost::json::value& jv);

/// @brief One result item of a client call. Keys that a kind of chunk does not carry are
/// absent (and left out of its JSON form).
///
/// A decoded item has "status" "success" (also when the remote task failed; the remote
/// outcome is "task_state"), "task_state", "content", "task_id", "context_id" (null when
/// the item carries none), "final", "metadata" (response metadata) and, on artifact and
/// task chunks, "artifacts". An error chunk has only "status" "error", "error_type" and
/// "message". The one-result calls return all eight decoded keys.
struct A2AClientChunk {
    std::optional<std::string> status;
    std::optional<std::string> task_state;
    std::optional<std::string> content;
    /// Present with no value: the item carried no task id (null in JSON).
    std::optional<std::optional<std::string>> task_id;
    std::optional<std::optional<std::string>> context_id;
    std::optional<bool> final;
    std::optional<std::vector<ArtifactInfo>> artifacts;
    std::optional<boost::json::object> metadata;
    std::optional<std::string> error_type;
    std::optional<std::string> message;

    bool is_error() const noexcept { return status && *status == "error"; }

    friend bool operator==(const A2AClientChunk&, const A2AClientChunk&) = default;
};

/// JSON form, keys in the order status, task_state, content, task_id, context_id, final,
/// artifacts, metadata, error_type, message (absent ones left out).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const A2AClientChunk& x);
A2AClientChunk tag_invoke(const boost::json::value_to_tag<A2AClientChunk>&, const boost::json::value& jv);

/// @brief The per-call store of artifacts reported so far and their de-duplication keys.
struct ArtifactTracker {
    /// Entries in order of arrival; read back for task objects.
    std::vector<ArtifactInfo> collected_artifacts;
    /// De-duplication keys of the artifacts already reported.
    std::unordered_set<std::string> seen_artifact_hashes;
    /// Position in `collected_artifacts` of the entry recorded under each key, so that an
    /// artifact is always reported with its own entry.
    std::unordered_map<std::string, std::size_t> entry_by_hash;
};

/// @brief The A2A client connector. Stateless; every operation is static.
///
/// @par Errors
/// The three public calls never let an ordinary failure escape: a failed stream ends with
/// one error chunk, the one-result calls return an error result. Cancellation of the
/// caller (and closing the stream) passes through as `operation_aborted`.
///
/// @par Thread safety
/// Calls share nothing; concurrent calls (also to the same agent) are independent.
class A2AConnector {
public:
    A2AConnector() = delete;

    // ---- calls

    /// One result chunk per decoded stream item, as each arrives; a failure ends the
    /// stream with one error chunk {"status": "error", "error_type":
    /// "client_side_exception", "message": "An unexpected error occurred: <text>"}.
    ///
    /// @par Cancellation
    /// Closing the stream or cancelling its reader closes the connection and is not
    /// turned into an error chunk.
    static velk::AsyncStream<A2AClientChunk> astream_to_agent(velk::a2a::AgentCard agent_card,
                                                              boost::json::value message,
                                                              boost::json::object kwargs = {});

    /// Reads the whole stream and folds it into one result with the eight chunk keys; the
    /// first error chunk ends the call with an error result.
    static boost::asio::awaitable<A2AClientChunk> asend_to_agent(velk::a2a::AgentCard agent_card,
                                                                 boost::json::value message,
                                                                 boost::json::object kwargs = {});

    /// Blocking `asend_to_agent`: on a new event loop in this thread, or, when this thread
    /// already runs one, on a new loop in one worker thread that is joined before
    /// returning (the caller's loop makes no progress meanwhile).
    static A2AClientChunk send_to_agent(velk::a2a::AgentCard agent_card, boost::json::value message,
                                        boost::json::object kwargs = {});

    // ---- requests and chunks

    /// {"message": {"role": "user", "parts": [{"type": "text", "text"}], "messageId",
    /// "taskId"?, "contextId"?}}. A message that is not text is sent as its JSON text
    /// (", " and ": " separators, non-ASCII escaped). Ids are added when truthy.
    static boost::json::object _create_message_payload(const boost::json::value& message,
                                                       const boost::json::value& task_id = nullptr,
                                                       const boost::json::value& context_id = nullptr);

    /// The `message/stream` request with a new UUID4 id. Request metadata: kwargs
    /// "metadata" when present (null sends none), else an empty mapping.
    /// @throws velk::a2a::InvalidData when the message or metadata is refused.
    static velk::a2a::SendStreamingMessageRequest _create_streaming_request(const boost::json::value& message,
                                                                            const boost::json::object& kwargs);

    static ArtifactTracker _create_artifact_tracker();

    static A2AClientChunk _create_error_response(std::string_view error_type, std::string_view message);

    // ---- status updates

    static std::optional<A2AClientChunk> _handle_task_state_update(velk::a2a::TaskStatusUpdateEvent& event);
    /// {"is_tool_processing": false} or the positive result of `_create_tool_processing_result`.
    /// Writes "status" into the status message's own metadata when tool activity is found.
    static boost::json::object _detect_tool_processing_in_status(velk::a2a::TaskStatusUpdateEvent& event);
    static boost::json::object _create_tool_processing_result(std::vector<std::string> tool_names,
                                                              std::string status_message,
                                                              boost::json::object metadata);
    static A2AClientChunk _create_tool_processing_response(const velk::a2a::TaskStatusUpdateEvent& event,
                                                           const boost::json::object& tool_detection);
    static std::vector<std::string> _extract_status_message_texts(const velk::a2a::TaskStatusUpdateEvent& event);
    static bool _should_filter_completion_message(const velk::a2a::TaskStatusUpdateEvent& event,
                                                  const std::vector<std::string>& extracted_texts);
    static A2AClientChunk _create_status_response(const velk::a2a::TaskStatusUpdateEvent& event,
                                                  const std::vector<std::string>& extracted_texts);
    static std::optional<boost::json::object> _extract_custom_metadata_from_status_message(
        const velk::a2a::TaskStatusUpdateEvent& event);

    // ---- artifact updates

    static std::optional<A2AClientChunk> _handle_artifact_update_event(const velk::a2a::TaskArtifactUpdateEvent& event,
                                                                       ArtifactTracker& artifact_tracker);
    /// The flattened artifact ("artifact_id", "artifact_name", "content_type", "content",
    /// and for files "mime_type", "file_name", "file_data" or "file_uri"), or none.
    static std::optional<boost::json::object> _handle_artifact_update(const velk::a2a::TaskArtifactUpdateEvent& event);
    static boost::json::object _create_base_artifact_response(const velk::a2a::TaskArtifactUpdateEvent& event);
    static boost::json::object& _create_text_artifact_response(boost::json::object& artifact_response,
                                                               const std::vector<std::string>& texts);
    /// Completes `artifact_response` from the first file part; null when there is none.
    static boost::json::object* _create_file_artifact_response(const velk::a2a::TaskArtifactUpdateEvent& event,
                                                               boost::json::object& artifact_response);
    static void _extract_file_content(const velk::a2a::FileContent& file_info, boost::json::object& artifact_response);
    static bool _process_artifact_collection(const boost::json::object& artifact_dict,
                                             ArtifactTracker& artifact_tracker, bool is_final_response);
    static std::string _create_artifact_hash(const boost::json::object& artifact_response);
    static ArtifactInfo _create_artifact_info(const boost::json::object& artifact_dict,
                                              const boost::json::value& artifact_name);
    /// (content, task_state, artifacts).
    static std::tuple<std::string, std::string, std::vector<ArtifactInfo>> _determine_artifact_response_content(
        const boost::json::object& artifact_dict, const ArtifactTracker& artifact_tracker, bool is_final_response);
    static A2AClientChunk _create_artifact_response(const velk::a2a::TaskArtifactUpdateEvent& event,
                                                    std::string content, std::string task_state,
                                                    std::vector<ArtifactInfo> response_artifacts,
                                                    bool is_final_response);
    static boost::json::object _extract_artifact_metadata(const velk::a2a::TaskArtifactUpdateEvent& event,
                                                          std::string_view content, bool is_final_response);

    // ---- tasks and messages

    static std::optional<A2AClientChunk> _process_task_object(const velk::a2a::Task& res_data,
                                                              const std::vector<ArtifactInfo>& collected_artifacts);
    static std::vector<std::string> _extract_text_content(const velk::a2a::Task& res_data);
    static std::vector<std::string> _extract_text_content(const velk::a2a::Message& res_data);
    static std::vector<ArtifactInfo> _convert_and_merge_task_artifacts(
        const velk::a2a::Task& res_data, const std::vector<ArtifactInfo>& collected_artifacts);
    static bool _is_task_final_state(velk::a2a::TaskState state) noexcept;
    static A2AClientChunk _create_task_response(const velk::a2a::Task& res_data, std::string content,
                                                std::vector<ArtifactInfo> all_artifacts, bool is_final);
    static std::optional<A2AClientChunk> _process_message_object(const velk::a2a::Message& res_data);
    static boost::json::object _extract_task_info(const velk::a2a::Task& res_data);
    static boost::json::object _extract_task_info(const velk::a2a::Message& res_data);

    // ---- stream loop

    /// Chunks of one call; failures propagate.
    static velk::AsyncStream<A2AClientChunk> _stream_and_process_messages(
        velk::a2a::AgentCard agent_card, velk::a2a::SendStreamingMessageRequest request,
        std::shared_ptr<ArtifactTracker> artifact_tracker,
        std::shared_ptr<MetadataTimeTracker> metadata_time_tracker, boost::json::object kwargs);

    /// Dispatch of one successful stream result by its kind; none when nothing is reported.
    static std::optional<A2AClientChunk> _process_stream_chunk(velk::a2a::StreamResult& res_data,
                                                               ArtifactTracker& artifact_tracker);

    /// The HTTP settings and the kit client of one call. `http_kwargs` must be a mapping
    /// (or null for none); anything else raises `velk::TypeError`.
    static std::pair<velk::http::ClientOptions, velk::a2a::A2AClient> _create_a2a_client(
        const velk::a2a::AgentCard& agent_card, const boost::json::value& http_kwargs = nullptr);

    /// The HTTP settings of an "http_kwargs" mapping (see the file comment).
    /// @throws velk::TypeError when it is not a mapping or a value has the wrong type.
    static velk::http::ClientOptions _http_options(const boost::json::value& http_kwargs, velk::http::Headers* headers = nullptr);
};

}  // namespace velk_agents::utils
