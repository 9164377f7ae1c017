/*
 * Wraps an agent as a tool, so that another agent can hand it a query. The constructor takes the
 * name and description from the options or from the agent itself. _arun separates the query from
 * the other arguments, finds an event emitter in the run context, awaits the agent and reduces its
 * result to a tool output, adding reported steps to the nested agent's own list. Synchronous use
 * is refused.
 */
#include "velk_agents/tools/nested_agent_tool.hpp"

#include "logging/logger.hpp"
#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk/truthy.hpp"
#include "velk/utf8.hpp"
#include "velk_core/event/event_emitter.hpp"

namespace velk_agents::tools {

namespace asio = boost::asio;
namespace json = boost::json;
using velk::chat::ToolOutput;

namespace {

// The emitter the caller put into the run context, if any.
std::shared_ptr<velk_core::EventEmitter> context_emitter(const velk::chat::RunKwargs& context) {
    auto it = context.find("event_emitter");
    if (it == context.end()) return nullptr;
    // The pointer form of any_cast gives null on a type mismatch, so an emitter stored under
    // another type, even a shared_ptr to a derived class, is ignored.
    if (auto* p = std::any_cast<std::shared_ptr<velk_core::EventEmitter>>(&it->second)) return *p;
    return nullptr;
}

// The elements a Python loop would visit: list items, mapping keys, or characters.
std::vector<json::value> iterate(const json::value& v) {
    std::vector<json::value> out;
    if (const auto* a = v.if_array()) {
        out.assign(a->begin(), a->end());
    } else if (const auto* o = v.if_object()) {
        for (const auto& [k, _] : *o) out.emplace_back(json::string(k));
    } else if (const auto* s = v.if_string()) {
        std::string_view text(*s);
        // Goes one code point at a time: utf8_decode moves i past it, so "né" gives "n" and the
        // two-byte "é".
        for (std::size_t i = 0; i < text.size();) {
            std::size_t start = i;
            velk::utf8_decode(text, i);
            out.emplace_back(json::string(text.substr(start, i - start)));
        }
    } else {
        throw velk::TypeError("'" + std::string(v.is_bool() ? "bool" : v.is_double() ? "float" : "int") +
                              "' object is not iterable");
    }
    return out;
}

}  // namespace

// Lowercases the name, turns each run of other characters into one underscore and trims
// underscores at the ends. "My Agent (v2)!" first gives "my_agent_v2_" and then "my_agent_v2".
// Underscores already in the name are not merged: "a _b" gives "a__b".
std::string NestedAgentTool::derive_name(const std::string& agent_name) {
    // Non-ASCII characters vanish (no transliteration); every UTF-8 byte of one is >= 0x80.
    std::string ascii;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
    // the test.
    for (unsigned char c : agent_name)
        if (c < 0x80) ascii.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    std::string out;
    bool in_run = false;
    for (char c : ascii) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    // A name with nothing to keep, such as one made up of non-ASCII letters, ends as an empty
    // string.
    std::size_t b = out.find_first_not_of('_');
    if (b == std::string::npos) return "";
    std::size_t e = out.find_last_not_of('_');
    return out.substr(b, e - b + 1);
}

velk::chat::SchemaPtr NestedAgentTool::args_schema_type() {
    static const velk::chat::SchemaPtr schema = [] {
        velk::chat::FieldSpec query;
        query.name = "query";
        query.type = velk::chat::FieldType::String;
        query.description = "User query to delegate to the nested agent.";
        return std::make_shared<const velk::chat::Schema>("ArgsSchema", "", std::vector<velk::chat::FieldSpec>{query});
    }();
    return schema;
}

std::shared_ptr<NestedAgentTool> NestedAgentTool::create(std::shared_ptr<types::AgentProtocol> nested_agent,
                                                         Options options) {
    return std::make_shared<NestedAgentTool>(std::move(nested_agent), std::move(options));
}

NestedAgentTool::NestedAgentTool(std::shared_ptr<types::AgentProtocol> nested_agent, Options options)
    : nested_agent_(std::move(nested_agent)) {
    // Must come before the first use of the agent. The parameter has been moved from, so the
    // member is tested.
    if (!nested_agent_) throw velk::ValueError("nested_agent: Field required");
    std::string agent_name = nested_agent_->name();
    // A given name is used as it is; derive_name is applied just to the agent's own name.
    name = options.name ? *options.name : derive_name(agent_name);
    // The agent's description is read even when the caller gives one.
    std::string agent_description = nested_agent_->description();
    description = options.description ? *options.description : agent_description;
    return_direct = options.return_direct;
    args_schema = args_schema_type();
    // Needs the name to be set already, since the logger is named after the tool.
    logger = &velk::logging::get_logger("NestedAgentTool." + name);
    if (logger) logger->debug("Created nested agent tool wrapping agent: " + name);
}

bool NestedAgentTool::_has_cached_components() const {
    return cached_llm_ && cached_llm_->has_value() && cached_tools_ && cached_tools_->has_value();
}

// A null from the agent leaves the earlier cache entry as it was.
void NestedAgentTool::_cache_components_from_agent() {
    if (const std::any* llm = nested_agent_->llm()) cached_llm_ = *llm;
    if (const std::any* t = nested_agent_->tools()) cached_tools_ = *t;
}

ToolOutput NestedAgentTool::_process_agent_result(const json::value& result) {
    const auto* o = result.if_object();
    if (!o) return velk::py_str(result);
    json::value response;
    // Presence of the key decides, not its value: {"response": null, "output": "x"} answers null.
    // Without either key the whole object is turned into text.
    if (const auto* r = o->if_contains("response")) response = *r;
    else if (const auto* out = o->if_contains("output")) response = *out;
    else response = json::string(velk::py_str(result));
    json::value steps = json::array{};
    if (const auto* s = o->if_contains("steps")) steps = *s;
    if (velk::is_truthy(steps)) {
        if (std::vector<std::string>* agent_steps = nested_agent_->steps()) {
            // Collected first, so steps that cannot be iterated, such as the number 5, throw
            // before the agent's list changes.
            std::vector<std::string> texts;
            for (const auto& step : iterate(steps)) texts.push_back("[" + nested_agent_->name() + "] " + velk::py_str(step));
            agent_steps->insert(agent_steps->end(), texts.begin(), texts.end());
        }
    }
    return velk::chat::make_tool_output(std::move(response));
}

// Bad arguments throw out of this method, while failures of the agent come back as text. A
// positional value wins over a named query.
asio::awaitable<ToolOutput> NestedAgentTool::_arun(ToolArgs args) {
    json::value query_value;
    if (args.positional) {
        query_value = std::move(*args.positional);
    } else if (auto* q = args.named.if_contains("query")) {
        query_value = *q;
    } else {
        throw velk::TypeError("NestedAgentTool._arun() missing 1 required positional argument: 'query'");
    }
    if (!query_value.is_string())
        throw velk::TypeError("query: Input should be a valid string");
    std::string query(query_value.get_string());
    std::shared_ptr<velk_core::EventEmitter> emitter = context_emitter(args.context);
    json::object kwargs;
    // The query is passed on its own and the emitter comes from the run context, so neither name
    // is repeated among the extra arguments.
    for (const auto& [k, v] : args.named)
        if (k != "query" && k != "event_emitter") kwargs[k] = v;

    if (logger)
        logger->debug("Running nested agent '" + name + "' asynchronously with query: " + velk::utf8_cut(query, 50) + "...");
    std::exception_ptr failure;
    try {
        json::value result = co_await nested_agent_->arun(std::move(query), std::move(emitter), std::move(kwargs));
        ToolOutput output = _process_agent_result(result);
        if (logger) logger->debug("Nested agent '" + name + "' execution successful");
        co_return output;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation must travel on; turned into text, a cancelled run would look like an ordinary
    // answer.
    if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
    std::string text = velk::error_text(failure);
    if (logger) {
        velk::logging::LogOptions opts;
        opts.exception = failure;
        logger->log(velk::logging::ERROR, "Error running nested agent '" + name + "' asynchronously: " + text,
                    std::move(opts));
    }
    // The failure becomes a normal tool output, for example "Error in my_agent: timeout", so the
    // caller can carry on.
    co_return "Error in " + name + ": " + text;
}

ToolOutput NestedAgentTool::_run(ToolArgs) {
    if (logger)
        logger->warning("NestedAgentTool '" + name +
                        "' synchronous '_run' method was called but is not implemented. Use '_arun' instead.");
    throw velk::NotImplementedError("Tool " + name + " does not support sync execution. Please use the '_arun' method.");
}

}  // namespace velk_agents::tools
