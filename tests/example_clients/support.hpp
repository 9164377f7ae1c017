#pragma once
// Running the client programs in tests: each client is its program, run as a child process
// on its own fixed port, against the agents this test serves on that port (holding the
// port's lock) or against nothing at all. Every model of both processes answers from one
// scripted model server: the test's served agents through this process's environment, the
// client's through the environment handed to the child.

#include "clients/common.hpp"
#include "example_programs/port_lock.hpp"
#include "example_programs/program_runner.hpp"
#include "scripted_model/scripted_model.hpp"

#include "velk_agents/agent/base_agent.hpp"

#include <adk/models.hpp>
#include <velk/env.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace clients_test {

namespace json = boost::json;
namespace clients = velk_agents::examples::clients;

// The fixed ports of the servers the client programs reach.
inline constexpr int WEATHER_PORT = 8001;
inline constexpr int GOOGLE_ADK_PORT = 8002;
inline constexpr int METADATA_PORT = 8885;
inline constexpr int HIERARCHY_PORT = 8888;
inline constexpr int ARTIFACT_PORT = 8999;
inline constexpr int MCP_SSE_PORT = 8000;

inline constexpr const char* kStandardKeyVariable = "CURRENCY_TENANT_KEY_STANDARD_BUSINESS";

class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(velk::getenv(name_)) {
        if (value) velk::setenv(name_, *value);
        else velk::unsetenv(name_);
    }
    ~ScopedEnv() {
        if (old_) velk::setenv(name_, *old_);
        else velk::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A port that nothing listens on (bound once, then released).
inline int closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int port = a.local_endpoint().port();
    a.close();
    return port;
}

// What one client run left behind.
struct ClientRun {
    int status = -1;
    std::string out;
    // Standard error without the log records: the client's reports of failures and errors.
    std::string err;
    // The messages of the client's own log records (its "__main__" logger), in order.
    std::vector<std::string> records;
    // All of standard error, the library's log records among it.
    std::string stderr_text;
};

// The client's own records begin so; the library's records (discovery, registration, the
// agents' runs) carry other texts.
inline bool client_record(const std::string& message) {
    for (const char* prefix :
         {"Processing Query: ", "Raw response: ", "Agent Response: ", "Assistant Agent Response: ", "Event Working: "})
        if (message.starts_with(prefix)) return true;
    return false;
}

// The message of a log record line (one JSON object a line, with colour codes around it and
// its message), if the line is one.
inline std::optional<std::string> record_message(std::string line) {
    for (auto at = line.find('\x1b'); at != std::string::npos; at = line.find('\x1b', at)) {
        const auto m = line.find('m', at);
        line.erase(at, m == std::string::npos ? std::string::npos : m - at + 1);
    }
    if (!line.starts_with("{")) return std::nullopt;
    boost::system::error_code ec;
    json::value record = json::parse(line, ec);
    if (ec || !record.is_object()) return std::nullopt;
    const auto* message = record.as_object().if_contains("message");
    const auto* level = record.as_object().if_contains("level");
    if (!message || !message->is_string() || !level) return std::nullopt;
    return std::string(message->as_string());
}

inline ClientRun read_run(example_programs_test::Result result) {
    ClientRun r;
    r.status = result.exit_code;
    r.out = std::move(result.out);
    r.stderr_text = std::move(result.err);
    std::size_t at = 0;
    while (at < r.stderr_text.size()) {
        auto end = r.stderr_text.find('\n', at);
        const bool whole = end != std::string::npos;
        if (!whole) end = r.stderr_text.size();
        const std::string line = r.stderr_text.substr(at, end - at);
        if (auto message = record_message(line)) {
            if (client_record(*message)) r.records.push_back(*message);
        } else {
            r.err += line;
            if (whole) r.err += "\n";
        }
        at = end + 1;
    }
    return r;
}

// Every model of both processes answers from one scripted server: the OpenAI-style chat
// models and invokers, and the Gemini models of the ADK agents. The test's served models
// named "fast-..." do not retry, so a scripted failure fails at once. The fixture holds the
// locks of the ports its clients use for the whole test.
class ClientTest : public ::testing::Test {
protected:
    explicit ClientTest(std::vector<int> ports) {
        std::sort(ports.begin(), ports.end(), std::greater<>());
        for (int port : ports) locks_.push_back(std::make_unique<example_programs_test::PortLock>(port));
    }

    void SetUp() override {
        model_server_.start();
        envs_.push_back(std::make_unique<ScopedEnv>("GOOGLE_GEMINI_BASE_URL", model_server_.base_url()));
        envs_.push_back(std::make_unique<ScopedEnv>("GOOGLE_API_KEY", "g-test-key"));
        envs_.push_back(std::make_unique<ScopedEnv>("GEMINI_API_KEY", std::nullopt));
        envs_.push_back(std::make_unique<ScopedEnv>("OPENAI_BASE_URL", model_server_.base_url() + "/v1"));
        envs_.push_back(std::make_unique<ScopedEnv>("OPENAI_API_KEY", "sk-test"));
        velk::adk::LLMRegistry::register_prefix("fast-", [](const std::string& model) {
            velk::adk::Gemini::Options o;
            o.retry_config = json::object{{"max_retries", 0}, {"timeout", 10.0}};
            return std::make_shared<velk::adk::Gemini>(model, o);
        });
    }
    void TearDown() override {
        for (auto& [port, s] : servers_) s->stop();
        velk::adk::LLMRegistry::unregister_prefix("fast-");
        model_server_.stop();
    }

    void script(const std::string& text) { model_server_.load_script_json(json::parse(text)); }

    // The client program, run to its end with the scripted model server's settings and the
    // given changes to its environment (a value set, none removed).
    ClientRun run_client(const std::string& program, std::map<std::string, std::optional<std::string>> env = {}) {
        example_programs_test::RunOptions options;
        options.env = {{"GOOGLE_GEMINI_BASE_URL", model_server_.base_url()},
                       {"GOOGLE_API_KEY", "g-test-key"},
                       {"GEMINI_API_KEY", std::nullopt},
                       {"OPENAI_BASE_URL", model_server_.base_url() + "/v1"},
                       {"OPENAI_API_KEY", "sk-test"},
                       {kStandardKeyVariable, std::nullopt}};
        for (auto& [name, value] : env) options.env[name] = value;
        options.timeout = std::chrono::seconds(60);
        auto result = example_programs_test::run_program(program, std::move(options));
        EXPECT_FALSE(result.timed_out) << program;
        return read_run(std::move(result));
    }

    // Serves the agent on the port under a card of that name, in place of an agent served
    // there before; the card advertises `advertised` when given (to send the client's
    // requests elsewhere).
    template <class Agent>
    void serve(std::shared_ptr<Agent> agent, std::string card_name, int port,
               std::optional<std::string> advertised = {}) {
        if (auto it = servers_.find(port); it != servers_.end()) {
            it->second->stop();
            servers_.erase(it);
        }
        velk::a2a::AgentCard card;
        card.name = std::move(card_name);
        card.description = "A test agent";
        card.version = "1.0.0";
        card.capabilities.streaming = true;
        card.default_input_modes = {"text"};
        card.default_output_modes = {"text"};
        card.skills.push_back(velk::a2a::AgentSkill{.id = "weather", .name = "Weather Lookup",
                                                    .description = "Weather of cities", .tags = {"weather"}});
        card.url = advertised ? *advertised : clients::base_address(port) + "/";
        auto app = std::make_shared<velk_agents::agent::A2AWebApplication>(agent->to_a2a(card));
        velk::http::ServerOptions options;
        options.port = static_cast<unsigned short>(port);
        auto server = app->build(options);
        server->start();
        apps_.push_back(app);
        servers_[port] = std::move(server);
    }

    std::vector<std::unique_ptr<example_programs_test::PortLock>> locks_;
    velk::testing::ScriptedModelServer model_server_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
    std::vector<std::shared_ptr<velk_agents::agent::A2AWebApplication>> apps_;
    std::map<int, std::unique_ptr<velk::http::Server>> servers_;
};

}  // namespace clients_test
