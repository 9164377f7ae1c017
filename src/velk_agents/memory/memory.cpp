/*
 * Keeps chat messages and turns them into prompt input: the base class builds its helpers on
 * add_message and get_messages, while SimpleMemory appends to its message list.
 */
#include "velk_agents/memory/base.hpp"
#include "velk_agents/memory/simple_memory.hpp"

namespace velk_agents::memory {

void BaseMemory::add_messages(const std::vector<ChatMessage>& messages) {
    // A copy first: `messages` may be the memory's own list, which each add_message grows.
    const std::vector<ChatMessage> copy = messages;
    for (const auto& m : copy) add_message(m);
}

std::map<std::string, MessageList> BaseMemory::get_memory_variables() { return {{"chat_history", get_messages()}}; }

velk_inference::MultimodalPrompt as_prompt_memory(const std::vector<ChatMessage>& messages) {
    using velk_inference::PromptRole;
    velk_inference::MultimodalPrompt out;
    for (const auto& m : messages) {
        // USER is the fallback, so a role such as "tool" becomes USER; the comparison is
        // case-sensitive, so "System" does too.
        PromptRole role = PromptRole::USER;
        if (m.role == "system") role = PromptRole::SYSTEM;
        else if (m.role == "assistant" || m.role == "ai") role = PromptRole::ASSISTANT;
        out.emplace_back(role, std::vector<velk_inference::PromptContent>{m.content});
    }
    return out;
}

void SimpleMemory::add_message(ChatMessage message) { messages->push_back(std::move(message)); }

void SimpleMemory::add_message(std::string role, std::string content) {
    messages->push_back(ChatMessage{std::move(role), std::move(content)});
}

}  // namespace velk_agents::memory
