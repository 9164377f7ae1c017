/*
 * Builds a ReAct agent that answers from a fixed table of protocol facts. make_demo_agent puts the
 * one tool into the agent's options, and the model calls that tool's lambda with a JSON object of
 * arguments.
 */
#include "demo_agent.hpp"

#include <chat/schema.hpp>

#include <string_view>

namespace velk_demo {

namespace json = boost::json;

velk::chat::ToolPtr make_protocol_facts_tool() {
    velk::chat::Schema args{"ProtocolFactsInput", "", {velk::chat::FieldSpec{.name = "name", .description = "The protocol: A2A or MCP"}}};
    return velk::chat::StructuredTool::from_function({
        .name = "protocol_facts",
        .description = "Looks up short facts about an agent protocol (A2A or MCP).",
        .args_schema = std::move(args),
        .func = [](const json::object& a, const velk::chat::RunnableConfig&) -> velk::chat::ToolOutput {
            // Throws if "name" is absent or not a string. The view points into the argument
            // object, so it must not outlive this call.
            const std::string_view name = a.at("name").as_string();
            // Exact, case-sensitive match: "a2a" falls through to the last return.
            if (name == "A2A")
                return std::string("A2A: agent-to-agent protocol; JSON-RPC 2.0 over HTTP, streamed with server-sent events; "
                                   "agents publish an agent card.");
            if (name == "MCP")
                return std::string("MCP: model context protocol; gives models tools and resources over stdio or HTTP.");
            // An unknown name yields ordinary text instead of an exception, so the model has a
            // result to answer from.
            return "No facts about " + std::string(name) + ".";
        },
    });
}

std::shared_ptr<velk_agents::agent::LangGraphReactAgent> make_demo_agent(std::string model, json::object config) {
    velk_agents::agent::LangGraphReactAgent::Options options;
    options.description = "Answers questions about agents.";
    options.model = std::move(model);
    options.config = json::value(std::move(config));
    options.tools = std::vector<velk::chat::ToolPtr>{make_protocol_facts_tool()};
    return velk_agents::agent::LangGraphReactAgent::make(
        "demo_agent", "You are a concise assistant. Look facts up with your tool, then answer in one sentence.",
        std::move(options));
}

}  // namespace velk_demo
