/*
 * Supplies the default behaviour of an agent: construction settles its settings, and the
 * operations all fail through one shared helper that throws. When the failure surfaces depends on
 * the kind of operation. Plain calls throw at once, the coroutine throws when awaited, and the two
 * streams carry the exception to their reader.
 */
#include "velk_agents/agent/interface.hpp"

#include <velk/errors.hpp>

namespace velk_agents::agent {

AgentInterface::AgentInterface(std::string agent_name, std::string agent_instruction, AgentInterfaceOptions options)
    : name(std::move(agent_name)), instruction(std::move(agent_instruction)) {
    // An empty description counts as absent. The fallback copies the member, because the
    // constructor parameter has already been moved from.
    if (options.description && !options.description->empty()) description = std::move(options.description);
    else description = instruction;
    lm_invoker = std::move(options.lm_invoker);
    config = std::move(options.config);
}

AgentInterface::~AgentInterface() = default;

void AgentInterface::not_implemented(std::string_view operation) const {
    throw velk::NotImplementedError("'" + class_name() + "' has not implemented the '" + std::string(operation) +
                                    "' method.");
}

boost::json::object AgentInterface::run(std::string, boost::json::object) { not_implemented("run"); }

boost::asio::awaitable<boost::json::object> AgentInterface::arun(std::string, boost::json::object) {
    not_implemented("arun");
    // Never reached, but co_return makes this function a coroutine; without it the exception would
    // leave the call itself, not the co_await.
    co_return boost::json::object{};
}

velk::AsyncStream<boost::json::value> AgentInterface::arun_stream(std::string, boost::json::object) {
    // Fails when the stream is read, as an asynchronous generator does.
    std::exception_ptr error;
    try {
        not_implemented("arun_stream");
    } catch (...) {
        error = std::current_exception();
    }
    return velk::AsyncStream<boost::json::value>::from_error(error);
}

void AgentInterface::add_mcp_server(boost::json::object) { not_implemented("add_mcp_server"); }

void AgentInterface::register_a2a_agents(std::vector<velk::a2a::AgentCard>) { not_implemented("register_a2a_agents"); }

velk::AsyncStream<A2AStreamItem> AgentInterface::arun_a2a_stream(std::string, A2AStreamOptions) {
    std::exception_ptr error;
    try {
        not_implemented("arun_a2a_stream");
    } catch (...) {
        // Captured so that the call returns normally; a try block around the call alone won't see
        // this error.
        error = std::current_exception();
    }
    return velk::AsyncStream<A2AStreamItem>::from_error(error);
}

}  // namespace velk_agents::agent
