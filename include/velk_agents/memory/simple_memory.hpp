#pragma once
/// @file
/// @brief `SimpleMemory`: a chat memory that keeps its messages in one list.

#include "velk_agents/memory/base.hpp"

namespace velk_agents::memory {

/// @brief Keeps the messages in the order they were added; no limit and no persistence.
/// @par Thread safety
/// Not synchronised: use one memory from one loop at a time.
class SimpleMemory : public BaseMemory {
public:
    SimpleMemory() : messages(std::make_shared<std::vector<ChatMessage>>()) {}

    /// The live list.
    MessageList messages;

    /// Appends the message unchanged.
    void add_message(ChatMessage message) override;
    /// Appends ChatMessage{role, content}.
    void add_message(std::string role, std::string content);
    /// The live list itself, not a copy.
    MessageList get_messages() override { return messages; }
    /// Starts a new empty list; holders of the old one keep its messages.
    void clear() override { messages = std::make_shared<std::vector<ChatMessage>>(); }
};

}  // namespace velk_agents::memory
