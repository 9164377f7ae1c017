#pragma once
/// @file
/// @brief `BaseMemory`: the contract of a chat memory; `ChatMessage` offered beside it.

#include "velk_agents/types/chat_message.hpp"

#include "velk_inference/schema/prompt.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velk_agents::memory {

using types::ChatMessage;

/// The stored messages, shared with whoever asked for them: appending to the list adds to
/// the memory.
using MessageList = std::shared_ptr<std::vector<ChatMessage>>;

/// @brief A chat memory: the messages of one conversation.
class BaseMemory {
public:
    virtual ~BaseMemory() = default;

    virtual MessageList get_messages() = 0;
    virtual void add_message(ChatMessage message) = 0;
    virtual void clear() = 0;

    /// One `add_message` per element, in order.
    virtual void add_messages(const std::vector<ChatMessage>& messages);
    /// {"chat_history": get_messages()}
    virtual std::map<std::string, MessageList> get_memory_variables();
};

/// @brief The messages as prompt memory of the planning agent: "system" entries as system,
/// "assistant" and "ai" as assistant, every other role as user, the content as one text.
velk_inference::MultimodalPrompt as_prompt_memory(const std::vector<ChatMessage>& messages);

}  // namespace velk_agents::memory
