#pragma once
/// @file
/// @brief Umbrella header of the chat layer.

#include "chat/add_messages.hpp"
#include "chat/agent_executor.hpp"
#include "chat/agent_types.hpp"
#include "chat/callbacks.hpp"
#include "chat/chat_model.hpp"
#include "chat/config.hpp"
#include "chat/fake_chat_model.hpp"
#include "chat/message_chunks.hpp"
#include "chat/openai.hpp"
#include "chat/messages.hpp"
#include "chat/schema.hpp"
#include "chat/tools.hpp"
