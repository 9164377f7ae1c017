/*
 * Turns text or raw bytes into base64 artifact payloads and wraps them, with a result text, as
 * JSON objects or graph command updates. Every builder of a single artifact ends in
 * create_artifact, which settles the MIME type first, because that decides whether string data
 * still has to be encoded, and then builds and validates the payload. The free functions share one
 * handler with de-duplication off, while a caller's own handler may cache responses by a hash of
 * the content. Older entry points log a notice once and then do their work. The reverse path pulls
 * answer text and artifacts out of an agent's response.
 */
#include "velk_agents/utils/artifact_helpers.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include "velk_core/schema/chunk.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"
#include "velk/text.hpp"

#include <boost/json/value_to.hpp>

#include <atomic>
#include <exception>

namespace velk_agents::utils {

namespace {

// The lookup runs once, on first use, and later calls reuse the reference.
velk::logging::Logger& logger() {
    static auto& l = LoggerManager().get_logger("velk_agents.utils.artifact_helpers");
    return l;
}

// The deprecation notice of one operation, logged the first time it runs.
void warn_deprecated(std::atomic<bool>& warned, std::string_view kind, std::string_view name,
                     std::string_view reason) {
    // exchange returns the old value in the same atomic step that sets the flag, so when two
    // threads arrive together just one sees false and logs. Each caller passes its own static
    // flag, which gives one notice per operation, not one in total.
    if (warned.exchange(true)) return;
    logger().warning("Call to deprecated " + std::string(kind) + " " + std::string(name) + ". (" +
                     std::string(reason) + ") -- Deprecated since version 0.4.0.");
}

// One handler for the module's builders; they never de-duplicate, so its cache stays empty.
ArtifactHandler& default_handler() {
    static ArtifactHandler handler;
    return handler;
}

// Options for the shared handler. De-duplication has to stay off here: that handler lives until
// the process ends, nothing in this code evicts cache entries, and a cache hit would replace the
// caller's result text.
ArtifactOptions no_dedup(std::string description, std::optional<std::string> mime_type) {
    return ArtifactOptions{.artifact_description = std::move(description),
                           .mime_type = std::move(mime_type),
                           .enable_deduplication = false};
}

// Borrows the bytes without copying them, so the view is valid only while b lives and keeps its
// size.
std::string_view bytes_view(const Bytes& b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Only the update field is filled; the rest of the command keeps its defaults.
velk::graph::Command command_with(velk::graph::State update) {
    velk::graph::Command c;
    c.update = std::move(update);
    return c;
}

}  // namespace

// The options are forwarded unchanged, so a caller with de-duplication on can get a cached
// artifact from here too.
boost::json::object ArtifactHandler::create_file_artifact(std::string result,
                                                          const ArtifactData& artifact_data,
                                                          std::string artifact_name,
                                                          const ArtifactOptions& options) {
    static std::atomic<bool> warned{false};
    warn_deprecated(warned, "method", "create_file_artifact",
                    "Use create_artifact(...) which handles text and binary.");
    return create_artifact(std::move(result), artifact_data, std::move(artifact_name), options);
}

// Nothing forces a text MIME type: it still comes from the options or the artifact name, so a
// string under a binary type is taken as ready-made base64.
boost::json::object ArtifactHandler::create_text_artifact(std::string result,
                                                          const ArtifactData& artifact_text,
                                                          std::string artifact_name,
                                                          const ArtifactOptions& options) {
    static std::atomic<bool> warned{false};
    warn_deprecated(warned, "method", "create_text_artifact",
                    "Use create_artifact(...) which handles text and binary.");
    return create_artifact(std::move(result), artifact_text, std::move(artifact_name), options);
}

// The steps depend on each other: the MIME type decides how the data is encoded, and the hash
// needs the encoded data, the name and the type before they are moved into the payload. With
// de-duplication off the cache is neither read nor written.
boost::json::object ArtifactHandler::create_artifact(std::string result, const ArtifactData& data,
                                                     std::string artifact_name,
                                                     const ArtifactOptions& options) {
    std::string mime = _infer_mime_type(artifact_name, options.mime_type);
    std::string b64 = _encode_to_base64(data, _is_text_mime(mime));

    std::string hash;
    if (options.enable_deduplication) {
        // The description is not part of the key, so the same data, name and type with a new
        // description still finds the payload stored first.
        hash = generate_artifact_hash(b64, artifact_name, mime);
        if (auto it = artifact_cache_.find(hash); it != artifact_cache_.end()) {
            // On a hit the caller's result text is dropped: a second, identical report.csv yields
            // "Using cached artifact: report.csv". The payload is copied into the answer, so later
            // changes to it do not reach the cache.
            const auto& payload = it->second.at("artifact").as_object();
            std::string name(payload.at("name").as_string());
            return boost::json::object{{"result", "Using cached artifact: " + name},
                                       {"artifact", payload}};
        }
    }

    // If validation throws in this call, nothing has been cached yet.
    auto payload = _build_artifact_payload(std::move(b64), std::move(artifact_name),
                                           options.artifact_description, std::move(mime));
    boost::json::object out{{"result", std::move(result)}, {"artifact", std::move(payload)}};
    // The cache gets its own copy of the response, because out is still returned; the hash is not
    // needed again and is moved.
    if (options.enable_deduplication) artifact_cache_.emplace(std::move(hash), out);
    return out;
}

// An override that is present but empty counts as absent, and the type then comes from the
// artifact name.
std::string ArtifactHandler::_infer_mime_type(std::string_view artifact_name,
                                              const std::optional<std::string>& override_mime_type) {
    if (override_mime_type && !override_mime_type->empty()) return *override_mime_type;
    return a2a::get_mime_type_from_filename(artifact_name).str();
}

// JSON must match exactly, while text types match by prefix, so text/csv and "text/html;
// charset=utf-8" both count as text. The answer decides whether a string is encoded or passed
// through, so adding a type here would encode strings of that type that are base64 already.
bool ArtifactHandler::_is_text_mime(std::string_view mime) noexcept {
    return mime.starts_with("text/") || mime == a2a::MimeType::APPLICATION_JSON;
}

// Bytes are encoded whatever the MIME type. A string depends on treat_as_text: "hi" as text/plain
// becomes "aGk=", while a string under image/png is returned as given.
std::string ArtifactHandler::_encode_to_base64(const ArtifactData& data, bool treat_as_text) {
    if (const auto* bytes = std::get_if<Bytes>(&data)) return velk::base64_encode(bytes_view(*bytes));
    const auto& text = std::get<std::string>(data);
    // Binary data given as text is base64 the caller already made.
    return treat_as_text ? velk::base64_encode(text) : text;
}

// Expects data that is already base64, and marks text and binary content alike as FILE. validate
// has to run before model_dump, so that bad data throws instead of being returned as a payload.
boost::json::object ArtifactHandler::_build_artifact_payload(std::string b64_data, std::string name,
                                                             std::string description,
                                                             std::string mime) {
    a2a::Artifact artifact{.artifact_type = a2a::ArtifactType::FILE,
                           .data = std::move(b64_data),
                           .name = std::move(name),
                           .description = std::move(description),
                           .mime_type = std::move(mime),
                           .metadata = std::nullopt};
    artifact.validate();
    return artifact.model_dump();
}

std::string ArtifactHandler::create_error_response(std::string_view error_message) {
    return "Error: " + std::string(error_message);
}

// The colons mark the borders between the fields: without them, name "ab" with type "c" would hash
// like name "a" with type "bc".
std::string ArtifactHandler::generate_artifact_hash(std::string_view artifact_data,
                                                    std::string_view name,
                                                    std::string_view mime_type) {
    std::string text;
    // The extra 2 is for the two colons: 4 characters of data, 5 of name and 10 of type reserve
    // 21.
    text.reserve(artifact_data.size() + name.size() + mime_type.size() + 2);
    text.append(artifact_data).append(":").append(name).append(":").append(mime_type);
    return velk::sha256_hex(text);
}

// Puts the artifact in a one-element list under "artifacts", whereas create_text_artifact_response
// leaves it bare under "artifact". Readers must use the key that matches the function called.
boost::json::object create_artifact_response(std::string result, const ArtifactData& artifact_data,
                                             std::string artifact_name,
                                             const ArtifactResponseOptions& options) {
    static std::atomic<bool> warned{false};
    warn_deprecated(warned, "function (or staticmethod)", "create_artifact_response",
                    "Use create_artifact_command(...) which returns a Command update.");
    auto single = default_handler().create_artifact(
        std::move(result), artifact_data, std::move(artifact_name),
        no_dedup(options.artifact_description, options.mime_type));
    // Both values can be moved out because single is a local that is not read again.
    return boost::json::object{{"result", std::move(single.at("result"))},
                               {"artifacts", boost::json::array{std::move(single.at("artifact"))}}};
}

// Returns the handler's object as it is. Bytes are accepted as well as text, since the data goes
// through the same encoding step.
boost::json::object create_text_artifact_response(std::string result,
                                                  const ArtifactData& artifact_text,
                                                  std::string artifact_name,
                                                  const ArtifactResponseOptions& options) {
    static std::atomic<bool> warned{false};
    warn_deprecated(warned, "function (or staticmethod)", "create_text_artifact_response",
                    "Use create_artifact_command(...) which handles text and binary.");
    return default_handler().create_artifact(std::move(result), artifact_text,
                                             std::move(artifact_name),
                                             no_dedup(options.artifact_description, options.mime_type));
}

// Entries are passed on as given: unlike create_multiple_artifacts_command, this neither checks
// their shape nor rejects an empty list.
boost::json::object create_multiple_artifacts_response(std::string result,
                                                       boost::json::array artifacts) {
    static std::atomic<bool> warned{false};
    warn_deprecated(warned, "function (or staticmethod)", "create_multiple_artifacts_response",
                    "Use create_artifact_command(...) and compose updates instead of dict responses.");
    return boost::json::object{{"result", std::move(result)}, {"artifacts", std::move(artifacts)}};
}

// Uses a list even for one artifact, so the update has the same shape as the one from
// create_multiple_artifacts_command.
velk::graph::Command create_artifact_command(std::string result, const ArtifactData& artifact_data,
                                             std::string artifact_name,
                                             const ArtifactCommandOptions& options) {
    auto single = default_handler().create_artifact(
        std::move(result), artifact_data, std::move(artifact_name),
        no_dedup(options.artifact_description, options.mime_type));
    velk::graph::State update;
    update.set("result", std::move(single.at("result")));
    update.set("artifacts", boost::json::value(boost::json::array{std::move(single.at("artifact"))}));
    // An empty metadata object is treated like a missing one, and the update then has no
    // "metadata" key at all.
    if (options.metadata_update && !options.metadata_update->empty())
        update.set("metadata", boost::json::value(*options.metadata_update));
    return command_with(std::move(update));
}

// Accepts records and JSON objects mixed in one list and keeps their order. One bad item throws
// and abandons the whole call, so a command holding only part of the artifacts is never returned.
velk::graph::Command create_multiple_artifacts_command(
    std::string result, const std::optional<std::vector<ArtifactItem>>& artifacts,
    const std::optional<boost::json::object>& metadata_update) {
    if (!artifacts || artifacts->empty())
        throw velk::ValueError("At least one of 'artifacts' must be provided and non-empty");
    boost::json::array payloads;
    for (const auto& item : *artifacts) {
        if (const auto* record = std::get_if<a2a::Artifact>(&item)) {
            // A record built in code skipped the checks a parsed one passes: run them, so a
            // payload with data that is not base64 never reaches a client.
            record->validate();
            payloads.emplace_back(record->model_dump());
            continue;
        }
        const auto& value = std::get<boost::json::value>(item);
        // The kind of error tells the caller what was wrong: a JSON item that is not an object
        // gives TypeError, an object with invalid fields gives ValueError below.
        if (!value.is_object()) throw velk::TypeError("artifacts items must be Artifact or dict");
        try {
            // Parsing into a record and dumping it again gives the payload the same form as one
            // that came from an Artifact.
            payloads.emplace_back(boost::json::value_to<a2a::Artifact>(value).model_dump());
        } catch (const velk::ValidationError& e) {
            // Only validation failures are translated; other exceptions pass through as they are.
            // The original exception is handed over along with the message.
            throw velk::ValueError(std::string("Invalid artifact dict: ") + e.what(),
                                   std::current_exception());
        }
    }
    velk::graph::State update;
    update.set("result", boost::json::value(result));
    update.set("artifacts", boost::json::value(std::move(payloads)));
    if (metadata_update && !metadata_update->empty())
        update.set("metadata", boost::json::value(*metadata_update));
    return command_with(std::move(update));
}

std::string create_error_response(std::string_view error_message) {
    return default_handler().create_error_response(error_message);
}

// Splits a response into answer text and artifacts. A value that is not an object is all answer,
// and an object without "output" is turned into text whole. The artifacts are copied, so the
// response stays unchanged.
std::pair<std::string, boost::json::array> extract_artifacts_from_agent_response(
    const boost::json::value& result) {
    const auto* o = result.if_object();
    if (!o) return {velk::py_str(result), {}};
    std::string answer = o->contains("output") ? velk::py_str(o->at("output")) : velk::py_str(result);
    boost::json::array artifacts;
    if (const auto* state = o->if_contains("full_final_state")) {
        const auto* so = state->if_object();
        // A missing "full_final_state" just means no artifacts, but one that is present and not an
        // object, null included, throws.
        if (!so) {
            throw velk::AttributeError("'" + std::string(velk::py_type_name(*state)) +
                                       "' object has no attribute 'get'");
        }
        // An "artifacts" entry that is absent or not an array leaves the list empty without an
        // error.
        if (const auto* a = so->if_contains("artifacts"); a && a->is_array()) artifacts = a->get_array();
    }
    return {std::move(answer), std::move(artifacts)};
}

// Agent "math" with result "42" gives "[math] 42"; an empty agent name leaves the result without a
// prefix.
velk::graph::Command create_delegation_response_with_artifacts(std::string result,
                                                               boost::json::array artifacts,
                                                               std::string_view agent_name) {
    std::string text =
        agent_name.empty() ? std::move(result) : "[" + std::string(agent_name) + "] " + result;
    velk::graph::State update;
    update.set("result", boost::json::value(text));
    // An empty list leaves the key out, so readers of the update must cope with its absence.
    if (!artifacts.empty()) update.set("artifacts", boost::json::value(std::move(artifacts)));
    return command_with(std::move(update));
}

}  // namespace velk_agents::utils
