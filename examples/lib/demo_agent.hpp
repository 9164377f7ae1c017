#pragma once
/// @file
/// @brief `DemoAgent`: a minimal agent that answers each query with one model call, and
/// `DemoA2AExecutor`, which serves it over A2A.

#include "velk_agents/agent/base_agent.hpp"

#include <a2a/server/agent_executor.hpp>

#include <memory>
#include <string>

namespace velk_demo {

/// @brief One model call per query: the instruction as the system entry, the query as the
/// user entry. Its A2A stream yields one final response, or one error event when the
/// model call fails.
class DemoAgent : public velk_agents::agent::BaseAgent {
public:
    std::string class_name() const override { return "DemoAgent"; }
    bool is_instance_of(std::string_view n) const override { return n == "DemoAgent" || BaseAgent::is_instance_of(n); }

    boost::json::object run(std::string query, boost::json::object kwargs = {}) override;
    boost::asio::awaitable<boost::json::object> arun(std::string query, boost::json::object kwargs = {}) override;
    velk::AsyncStream<boost::json::value> arun_stream(std::string query, boost::json::object kwargs = {}) override;
    void register_a2a_agents(std::vector<velk::a2a::AgentCard> agents) override;

    bool offers_a2a_stream() const noexcept override { return true; }
    velk::AsyncStream<velk_agents::agent::A2AStreamItem> arun_a2a_stream(
        std::string query, velk_agents::agent::A2AStreamOptions options = {}) override;

protected:
    using BaseAgent::BaseAgent;
};

/// @brief Serves a `DemoAgent`: submitted, working, then the answer as an artifact and the
/// completed status (or failed with the error event's text).
class DemoA2AExecutor : public velk::a2a::server::AgentExecutor {
public:
    explicit DemoA2AExecutor(std::shared_ptr<DemoAgent> agent) : agent_(std::move(agent)) {}
    boost::asio::awaitable<void> execute(velk::a2a::server::RequestContext& context,
                                         velk::a2a::server::EventQueue& event_queue) override;
    boost::asio::awaitable<void> cancel(velk::a2a::server::RequestContext& context,
                                        velk::a2a::server::EventQueue& event_queue) override;

private:
    std::shared_ptr<DemoAgent> agent_;
};

}  // namespace velk_demo
