#pragma once
/// @file
/// @brief The server half of the A2A kit.

#include <a2a/server/agent_executor.hpp>
#include <a2a/server/application.hpp>
#include <a2a/server/errors.hpp>
#include <a2a/server/event_queue.hpp>
#include <a2a/server/jsonrpc_handler.hpp>
#include <a2a/server/request_context.hpp>
#include <a2a/server/request_handler.hpp>
#include <a2a/server/task_manager.hpp>
#include <a2a/server/task_store.hpp>
#include <a2a/server/task_updater.hpp>
#include <a2a/server/utils.hpp>
