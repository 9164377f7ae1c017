/*
 * Translates between chat messages and the inference library's prompt and output types. On the way
 * in, a message history and an optional instruction become a prompt tagged by role; on the way
 * out, a model's reply becomes an assistant message with tool calls, token usage and a finish
 * reason. Tool calls cross in both directions with id, name and arguments unchanged. The functions
 * keep no state between calls.
 */
#include "velk_agents/utils/langgraph/converter.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"

namespace velk_agents::utils::langgraph {

namespace json = boost::json;
namespace vi = velk_inference;
using velk::chat::AIMessage;
using velk::chat::as;

vi::ToolCall convert_langchain_tool_call_to_velk_tool_call(const velk::chat::ToolCall& lc_tool_call) {
    return vi::ToolCall{lc_tool_call.id, lc_tool_call.name, lc_tool_call.args};
}

namespace {
// Returns a reference into o, so o must outlive its use. A missing key throws KeyError naming that
// key.
const json::value& required_key(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) throw velk::KeyError(velk::py_repr_str(key));
    return it->value();
}
}  // namespace

// All three keys are looked up before any type is checked, so an object holding just a numeric id
// fails with KeyError for "name", not with TypeError for "id".
vi::ToolCall convert_langchain_tool_call_to_velk_tool_call(const json::object& lc_tool_call) {
    const json::value& id = required_key(lc_tool_call, "id");
    const json::value& name = required_key(lc_tool_call, "name");
    const json::value& args = required_key(lc_tool_call, "args");
    if (!id.is_string()) throw velk::TypeError("tool call 'id' must be a string");
    if (!name.is_string()) throw velk::TypeError("tool call 'name' must be a string");
    if (!args.is_object()) throw velk::TypeError("tool call 'args' must be a dictionary");
    return vi::ToolCall{std::string(id.get_string()), std::string(name.get_string()), args.get_object()};
}

velk::chat::ToolCall convert_velk_tool_call_to_langchain_tool_call(const vi::ToolCall& velk_tool_call) {
    velk::chat::ToolCall out;
    out.id = velk_tool_call.id;
    out.name = velk_tool_call.name;
    out.args = velk_tool_call.args;
    return out;
}

// A reply that is a plain string has no calls or usage to carry over, so it is marked as finished
// at once.
std::shared_ptr<AIMessage> convert_lm_output_to_langchain_message(const vi::MultimodalOutput& response) {
    const auto* output = std::get_if<vi::LMOutput>(&response);
    if (!output) {
        auto msg = std::make_shared<AIMessage>(json::value(std::get<std::string>(response)));
        msg->response_metadata["finish_reason"] = "stop";
        return msg;
    }
    auto msg = std::make_shared<AIMessage>(json::value(output->response));
    for (const auto& call : output->tool_calls) msg->tool_calls.push_back(convert_velk_tool_call_to_langchain_tool_call(call));
    // Without usage in the reply, usage_metadata is not set here, which keeps unknown apart from
    // zero. With 12 input and 5 output tokens the total is 17.
    if (output->token_usage) {
        const auto& u = *output->token_usage;
        // The total is always input plus output; a provider's own total is not read.
        msg->usage_metadata = json::object{{"input_tokens", u.input_tokens},
                                           {"output_tokens", u.output_tokens},
                                           {"total_tokens", u.input_tokens + u.output_tokens}};
    }
    // A reply with tool calls gets no finish reason, because the calls still have to be run.
    if (msg->tool_calls.empty()) msg->response_metadata["finish_reason"] = "stop";
    return msg;
}

namespace {
// Plain text takes the prompt's string form; anything else, such as a list of parts, stays JSON.
vi::PromptContent content_item(const json::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    return content;
}
}  // namespace

// Keeps the message order and puts the instruction in front. With instruction "Be brief" and a
// history of system "Be brief" and human "Hi", the prompt has two entries, one SYSTEM and one
// USER. A message of a type not handled below is left out without an error.
vi::MultimodalPrompt convert_langchain_messages_to_multimodal_prompt(const velk::chat::Messages& messages,
                                                                    const std::optional<std::string>& instruction) {
    vi::MultimodalPrompt prompt;
    const bool has_instruction = instruction && !instruction->empty();
    if (has_instruction) prompt.emplace_back(vi::PromptRole::SYSTEM, std::vector<vi::PromptContent>{*instruction});
    for (const auto& m : messages) {
        if (!m) continue;
        if (auto sys = as<velk::chat::SystemMessage>(m)) {
            // A list of parts never equals the instruction's text.
            const bool repeats = has_instruction && sys->content.is_string() && sys->content.get_string() == *instruction;
            if (!repeats) prompt.emplace_back(vi::PromptRole::SYSTEM, std::vector<vi::PromptContent>{content_item(sys->content)});
        } else if (auto human = as<velk::chat::HumanMessage>(m)) {
            prompt.emplace_back(vi::PromptRole::USER, std::vector<vi::PromptContent>{content_item(human->content)});
        } else if (auto ai = as<AIMessage>(m)) {
            std::vector<vi::PromptContent> items;
            // An assistant turn becomes either its tool calls or its content: when there are
            // calls, the content is not added.
            if (!ai->tool_calls.empty()) {
                for (const auto& c : ai->tool_calls) items.emplace_back(convert_langchain_tool_call_to_velk_tool_call(c));
            } else {
                items.push_back(content_item(ai->content));
            }
            prompt.emplace_back(vi::PromptRole::ASSISTANT, std::move(items));
        } else if (auto tool = as<velk::chat::ToolMessage>(m)) {
            // Tool results travel under the USER role, and the id in them is what pairs a result
            // with the earlier call.
            prompt.emplace_back(vi::PromptRole::USER,
                                std::vector<vi::PromptContent>{vi::ToolResult{tool->tool_call_id, tool->content}});
        }
    }
    return prompt;
}

}  // namespace velk_agents::utils::langgraph
