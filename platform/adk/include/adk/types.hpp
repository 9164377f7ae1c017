#pragma once
/// @file
/// @brief Content types of the agent-development kit: parts, contents, generation settings.
///
/// Optional members keep "absent" apart from "empty": a content without a part list is not
/// a content with an empty one.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::adk {

/// @brief A function call the model asked for.
struct FunctionCall {
    /// Call id; the flow fills one in when the model sent none.
    std::optional<std::string> id;
    std::string name;
    /// Absent when the model gave no arguments.
    std::optional<boost::json::object> args;
};

/// @brief The answer of one function call, handed back to the model.
struct FunctionResponse {
    std::optional<std::string> id;
    std::string name;
    boost::json::object response;
};

/// @brief Inline binary data.
struct Blob {
    std::string data;  ///< the bytes
    std::optional<std::string> mime_type;
};

/// @brief One part of a content.
struct Part {
    std::optional<std::string> text;
    std::optional<FunctionCall> function_call;
    std::optional<FunctionResponse> function_response;
    std::optional<Blob> inline_data;
    /// True for a model's thought (never shown as an answer).
    std::optional<bool> thought;

    static Part from_text(std::string text);
    static Part from_bytes(std::string data, std::optional<std::string> mime_type);
    static Part from_function_call(std::string name, boost::json::object args);
    static Part from_function_response(std::string name, boost::json::object response);
};

/// @brief A message: a role ("user" or "model") and its parts.
struct Content {
    std::optional<std::string> role;
    std::optional<std::vector<Part>> parts;
};

/// @brief Generation settings of one agent.
struct GenerateContentConfig {
    std::optional<double> temperature;
    std::optional<int> max_output_tokens;
    std::optional<double> top_p;

    /// The settings as model hyperparameters ({"temperature": 0.2}); absent ones are left out.
    boost::json::object to_hyperparameters() const;
};

/// {"role"?, "parts"?: [{"text"?, "function_call"?, "function_response"?, ...}]}: for logs
/// and tests.
boost::json::object to_json(const Content& content);
boost::json::object to_json(const Part& part);

}  // namespace velk::adk
