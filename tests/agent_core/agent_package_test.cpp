// The agent package header alone offers every agent class of the package.
#include "velk_agents/agent.hpp"

#include <chat/fake_chat_model.hpp>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

namespace agent = velk_agents::agent;

TEST(AgentPackage, OffersTheAgentClassesAndTheirBases) {
    // is_base_of_v also holds for indirect ancestors, so these lines pin who descends from whom
    // rather than direct parentage, and a broken chain stops the build instead of failing at run
    // time.
    static_assert(std::is_base_of_v<agent::AgentInterface, agent::BaseAgent>);
    static_assert(std::is_base_of_v<agent::BaseAgent, agent::BaseLangGraphAgent>);
    static_assert(std::is_base_of_v<agent::BaseLangGraphAgent, agent::LangGraphReactAgent>);
    static_assert(std::is_base_of_v<agent::LangGraphReactAgent, agent::LangGraphAgent>);
    static_assert(std::is_base_of_v<agent::LangGraphReactAgent, agent::LangChainAgent>);
    static_assert(std::is_base_of_v<agent::BaseAgent, agent::GoogleADKAgent>);

    agent::LangGraphReactAgent::Options o;
    // An empty list of turns is enough because the agents are only constructed here, not run.
    o.model = agent::ChatModelPtr(std::make_shared<velk::chat::FakeChatModel>(std::vector<velk::chat::FakeTurn>{}));
    std::vector<std::shared_ptr<agent::AgentInterface>> made{
        agent::LangGraphReactAgent::make("react", "x", o), agent::LangGraphAgent::make("graph", "x", o),
        agent::LangChainAgent::make("chain", "x", o), agent::GoogleADKAgent::create("adk", "x", "gemini-2.0-flash")};
    // Entries pair with made by index, so both lists need the same order and length; the loop runs
    // to made.size() and would read past this array if only made grew.
    const char* names[] = {"LangGraphReactAgent", "LangGraphAgent", "LangChainAgent", "GoogleADKAgent"};
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(made[i]->class_name(), names[i]);
        EXPECT_TRUE(made[i]->is_instance_of("BaseAgent"));
        EXPECT_TRUE(made[i]->offers_a2a_stream());
    }
}

}  // namespace
