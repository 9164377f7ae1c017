// hello_world_model_switch_cli: a console chat with one agent whose language model the user changes
// in the middle of the conversation, the history kept across every change. The menu holds eight
// model identifiers of different providers (OpenAI, Google, three models of DeepInfra's
// OpenAI-compatible API, a self-hosted OpenAI-compatible server, an OpenAI-compatible model without
// a base address, an Azure OpenAI deployment), each handed to a tool-less LangChainAgent together
// with the AgentConfig it needs (base address, key, hyperparameters). Lines come from standard
// input: "/help" shows the commands, "/switch" opens the menu dialogue (every way through it builds
// a fresh agent), "/exit" (or the end of input) says "Goodbye!" and ends; commands count in any
// letter case with blanks around them. Every other non-empty line is a chat turn: the agent's
// synchronous `run` gets the line and the whole history before it, and the reply is written as
// "Agent (<model>): <reply>"; an error is written as "Error: <error>" and the chat goes on.
//
// It loads `.env` first (values already set win). The addresses are settings: DEEPINFRA_BASE_URL,
// SELF_HOSTED_BASE_URL, AZURE_OPENAI_ENDPOINT, AZURE_OPENAI_DEPLOYMENT, and DEEPINFRA_API_KEY the
// DeepInfra key. Without an OpenAI key the scripted model server answers every menu entry
// (offline).
#include "offline_model.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"
#include "velk_agents/agent/types.hpp"

#include <velk/env.hpp>
#include <velk/text.hpp>
#include <velk/truthy.hpp>
#include <velk/utf8.hpp>

#include <boost/json/array.hpp>

#include <charconv>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace velk_examples;

namespace json = boost::json;
using velk_agents::agent::AgentConfig;
using velk_agents::agent::LangChainAgent;

constexpr const char* INSTRUCTION = "You are a helpful assistant.";

std::string setting(const char* name, const char* fallback) {
    auto v = velk::getenv(name);
    return v && !v->empty() ? *v : std::string(fallback);
}

std::string deepinfra_url() {
    return setting("DEEPINFRA_BASE_URL", "https://api.deepinfra.com/v1/openai");
}
std::string self_hosted_url() {
    return setting("SELF_HOSTED_BASE_URL", "http://127.0.0.1:8001/v1");
}
std::string azure_endpoint() {
    return setting("AZURE_OPENAI_ENDPOINT", "https://example-resource.openai.azure.com");
}
std::string azure_deployment() {
    return setting("AZURE_OPENAI_DEPLOYMENT", "gpt-4o");
}

json::object temperature_one() {
    return json::object{{"temperature", 1.0}};
}

// Offline answers: each model names itself, so a switch shows in the reply.
constexpr const char* CHAT_SCRIPT = R"({"models": {
  "gpt-4.1": {"turns": [{"text": "Hello! I am gpt-4.1."}], "loop": true},
  "gemini-2.5-flash": {"turns": [{"text": "Hello! I am gemini-2.5-flash."}], "loop": true},
  "*": {"turns": [{"text": "Hello from an OpenAI-compatible model."}], "loop": true}
}})";

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool read_line(std::istream& in, std::string& line) {
    return static_cast<bool>(std::getline(in, line));
}

// A whole number in decimal notation: an optional sign, then decimal digits only.
std::optional<long long> parse_int(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
    long long v = 0;
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(begin, text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) {
        // Too large for 64 bits: certainly outside the menu.
        return text[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    }
    return v;
}

std::string message_text(const json::value& content) {
    return velk::py_str(content);
}

// The menu: eight model identifiers of different providers, in menu order.
const std::vector<std::string>& MODEL_IDS() {
    static const std::vector<std::string> ids = [] {
        const std::string deepinfra = "openai-compatible/" + deepinfra_url() + ":";
        return std::vector<std::string>{
            "openai/gpt-4.1",
            "google/gemini-2.5-flash",
            deepinfra + "Qwen/Qwen3-30B-A3B",
            deepinfra + "deepseek-ai/DeepSeek-V3",
            deepinfra + "deepseek-ai/DeepSeek-R1-0528",
            "openai-compatible/" + self_hosted_url() + ":Qwen/Qwen3-32B-AWQ",
            "openai-compatible/Qwen/Qwen3-30B-A3B",
            "azure-openai/" + azure_endpoint() + ":" + azure_deployment(),
        };
    }();
    return ids;
}

// Identifier to the configuration it needs; identifiers without one are absent. Built on
// first use from the environment, after the `.env` load of `chat`.
const std::map<std::string, std::shared_ptr<AgentConfig>>& MODEL_CONFIGS() {
    static const std::map<std::string, std::shared_ptr<AgentConfig>> configs = [] {
        const auto& ids = MODEL_IDS();
        const std::optional<std::string> deepinfra_key = velk::getenv("DEEPINFRA_API_KEY");
        auto with = [](auto fill) {
            auto c = std::make_shared<AgentConfig>();
            fill(*c);
            return c;
        };
        auto deepinfra = [&] {
            return with([&](AgentConfig& c) {
                c.lm_base_url = deepinfra_url();
                c.lm_api_key = deepinfra_key;
            });
        };
        std::map<std::string, std::shared_ptr<AgentConfig>> m;
        m[ids[0]] = with([](AgentConfig& c) { c.lm_hyperparameters = temperature_one(); });
        m[ids[2]] = deepinfra();
        m[ids[3]] = deepinfra();
        m[ids[4]] = deepinfra();
        m[ids[5]] = with([](AgentConfig& c) {
            c.lm_base_url = self_hosted_url();
            c.lm_hyperparameters = temperature_one();
        });
        m[ids[6]] = deepinfra();
        m[ids[7]] = with([](AgentConfig& c) { c.lm_base_url = azure_endpoint(); });
        return m;
    }();
    return configs;
}

// Makes an agent with the given model id.
std::shared_ptr<LangChainAgent> make_agent(const std::string& model_id) {
    LangChainAgent::Options options;
    options.model = model_id;
    if (auto it = MODEL_CONFIGS().find(model_id); it != MODEL_CONFIGS().end())
        options.config = std::static_pointer_cast<velk_agents::agent::BaseAgentConfig>(it->second);
    return LangChainAgent::make("HelloWorldAgent-" + model_id, INSTRUCTION, std::move(options));
}

// Prints available commands and their descriptions.
void print_help(std::ostream& out) {
    out << "\n"
           "Available commands:\n"
           "  /help    Show this help message\n"
           "  /switch  Switch to another model\n"
           "  /exit    Quit the chat\n"
           "Type anything else to chat with the assistant.\n"
           "\n";
}

// Handles model switching. Returns (new_model, new_agent).
//
// A selection outside the menu, or input that is no whole number (end of input
// included), keeps the current model with a freshly built agent. When building the agent
// for the new or kept model fails, "Error: <error>" is written and the current model and
// agent stay.
std::pair<std::string, std::shared_ptr<LangChainAgent>> handle_switch_model(
    const std::string& current_model, std::shared_ptr<LangChainAgent> current_agent, std::istream& in,
    std::ostream& out) {
    const auto& ids = MODEL_IDS();
    out << "Current model: " << current_model << "\n";
    out << "Available models:\n";
    for (std::size_t i = 0; i < ids.size(); ++i) out << "  [" << i + 1 << "] " << ids[i] << "\n";
    out << "Select model number: " << std::flush;

    // A failed build keeps what the chat had, so it can go on.
    auto rebuild = [&](const std::string& model) -> std::pair<std::string, std::shared_ptr<LangChainAgent>> {
        try {
            return {model, make_agent(model)};
        } catch (const std::exception& e) {
            out << "Error: " << e.what() << "\n";
            return {current_model, current_agent};
        }
    };

    std::string line;
    std::optional<long long> number;
    if (read_line(in, line)) number = parse_int(velk::py_strip(line));
    if (!number) {
        out << "Invalid input. No switch performed.\n";
        return rebuild(current_model);
    }
    const long long index = *number - 1;
    if (index < 0 || index >= static_cast<long long>(ids.size())) {
        out << "Invalid selection. No switch performed.\n";
        return rebuild(current_model);
    }
    const std::string& chosen = ids[static_cast<std::size_t>(index)];
    out << "Switched to model: " << chosen << "\n";
    return rebuild(chosen);
}

// Runs the Hello World Model Switch CLI on `in` and `out`: 0 after "/exit" or the end of
// input at the prompt; 1 when the first agent cannot be built (the error on `err`).
int chat(std::istream& in, std::ostream& out, std::ostream& err) {
    velk::load_dotenv();
    // Offline unless a key is set: every menu entry then reaches the scripted server.
    auto offline = OfflineModel::start(Provider::openai, CHAT_SCRIPT);
    if (offline.offline()) {
        offline.serve(Provider::google);
        for (const char* setting_name :
             {"DEEPINFRA_BASE_URL", "SELF_HOSTED_BASE_URL", "AZURE_OPENAI_ENDPOINT"})
            if (!velk::getenv(setting_name)) velk::setenv(setting_name, offline.openai_base_url());
    }

    out << "Welcome to the Hello World Model Switch CLI!\n";
    json::array menu;
    for (const auto& id : MODEL_IDS()) menu.push_back(json::value(id));
    out << "Available models: " << velk::py_repr(menu) << "\n";

    std::string current_model = MODEL_IDS().front();
    std::shared_ptr<LangChainAgent> agent;
    try {
        agent = make_agent(current_model);
    } catch (const std::exception& e) {
        out.flush();
        err << e.what() << "\n";
        return 1;
    }
    out << "Loaded model: " << current_model << "\n";
    out << "Type your message, or type /switch to change model, or /exit to quit or /help to show available "
           "commands.\n";

    velk::graph::Messages messages{std::make_shared<velk::chat::SystemMessage>(json::value(INSTRUCTION))};
    while (true) {
        out << "You: " << std::flush;
        std::string line;
        if (!read_line(in, line)) {
            // The end of input ends the chat as "/exit" does.
            out << "Goodbye!\n";
            return 0;
        }
        const std::string input = velk::py_strip(line);
        const std::string command = lower(input);
        if (command == "/help") {
            print_help(out);
            continue;
        }
        if (command == "/exit") {
            out << "Goodbye!\n";
            return 0;
        }
        if (command == "/switch") {
            std::tie(current_model, agent) = handle_switch_model(current_model, agent, in, out);
            continue;
        }
        if (input.empty()) continue;

        messages.push_back(std::make_shared<velk::chat::HumanMessage>(json::value(input)));
        try {
            velk_agents::agent::RunKwargs kwargs;
            kwargs.messages = velk::graph::Messages(messages.begin(), messages.end() - 1);
            const json::object result = agent->run(json::value(input), std::move(kwargs));
            const json::value* output = result.if_contains("output");
            json::value content =
                output && velk::is_truthy(*output) ? *output : json::value(velk::py_str(result));
            auto reply = std::make_shared<velk::chat::AIMessage>(content);
            messages.push_back(reply);
            out << "Agent (" << current_model << "): " << message_text(reply->content) << "\n";
        } catch (const std::exception& e) {
            out << "Error: " << e.what() << "\n";
        }
    }
}

}  // namespace

int main() {
    return chat(std::cin, std::cout, std::cerr);
}
