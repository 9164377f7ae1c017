#pragma once
// Running the client programs in tests: a scripted model server that every model of the
// process reaches, servers of served agents on free ports, free ports with nothing behind
// them, and the records of the clients' module logger.

#include "clients/common.hpp"
#include "clients/programs.hpp"
#include "scripted_model/scripted_model.hpp"

#include "velk_agents/agent/base_agent.hpp"

#include <adk/models.hpp>
#include <logging/logging.hpp>
#include <velk/env.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace clients_test {

namespace json = boost::json;
namespace clients = velk_agents::examples::clients;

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

class CaptureHandler : public velk::logging::Handler {
public:
    void emit(velk::logging::LogRecord& record) override {
        std::lock_guard g(mutex_);
        messages_.push_back(record.get_message());
    }
    std::vector<std::string> messages() const {
        std::lock_guard g(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// What one client run left behind.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> records;  // of the "__main__" logger
};

using Entry = int (*)(clients::ClientContext);

inline Run run_client(Entry entry, std::optional<int> port, std::optional<int> mcp_port = std::nullopt) {
    auto handler = std::make_shared<CaptureHandler>();
    auto& logger = clients::module_logger();
    logger.add_handler(handler);
    std::ostringstream out, err;
    Run r;
    r.status = entry(clients::ClientContext{out, err, port, mcp_port});
    logger.remove_handler(handler);
    r.out = out.str();
    r.err = err.str();
    r.records = handler->messages();
    return r;
}

// Every model of the process answers from one scripted server: the OpenAI-style chat
// models and invokers, and the Gemini models of the ADK agents. Server-side models named
// "fast-..." do not retry, so a scripted failure fails at once.
class ClientTest : public ::testing::Test {
protected:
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
        for (auto& s : servers_) s->stop();
        velk::adk::LLMRegistry::unregister_prefix("fast-");
        model_server_.stop();
    }

    void script(const std::string& text) { model_server_.load_script_json(json::parse(text)); }

    // Serves the agent on a free port under a card of that name; the card advertises
    // `advertised` when given (to send the client's requests elsewhere).
    template <class Agent>
    int serve(std::shared_ptr<Agent> agent, std::string card_name, std::optional<std::string> advertised = {}) {
        velk::a2a::AgentCard card;
        card.name = std::move(card_name);
        card.description = "A test agent";
        card.version = "1.0.0";
        card.capabilities.streaming = true;
        card.default_input_modes = {"text"};
        card.default_output_modes = {"text"};
        card.skills.push_back(velk::a2a::AgentSkill{.id = "weather", .name = "Weather Lookup",
                                                    .description = "Weather of cities", .tags = {"weather"}});
        const int port = closed_port();
        card.url = advertised ? *advertised : clients::base_address(port) + "/";
        auto app = std::make_shared<velk_agents::agent::A2AWebApplication>(agent->to_a2a(card));
        velk::http::ServerOptions options;
        options.port = static_cast<unsigned short>(port);
        auto server = app->build(options);
        server->start();
        apps_.push_back(app);
        servers_.push_back(std::move(server));
        return port;
    }

    velk::testing::ScriptedModelServer model_server_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
    std::vector<std::shared_ptr<velk_agents::agent::A2AWebApplication>> apps_;
    std::vector<std::unique_ptr<velk::http::Server>> servers_;
};

}  // namespace clients_test
