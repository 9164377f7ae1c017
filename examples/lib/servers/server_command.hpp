#pragma once
/// @file
/// @brief The shape every example A2A server shares: the command line (`--host`,
/// `--port`), the start line, the agent card with the served address, the application that
/// `to_a2a` builds, the configured line, and serving until SIGINT or SIGTERM.

#include "offline_model.hpp"
#include "velk_agents/agent/base_agent.hpp"

#include <a2a/types.hpp>
#include <logging/logger.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velk_agents::examples::servers {

/// The loopback host every example server binds unless told otherwise.
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
/// Logged once the application is built, before serving starts.
inline constexpr const char* CONFIGURED_LINE = "A2A application configured. Starting Uvicorn server...";

/// @brief What one server command is: its program name and help, the agent it announces,
/// its module logger and its default port.
struct ServerCommandSpec {
    std::string program;
    /// The command's help text ("Runs the LangChain Weather A2A server.").
    std::string help;
    /// The name in the start line (the card's name).
    std::string agent_name;
    /// The module logger's name ("velk_agents.examples.<module>").
    std::string logger_name;
    std::string default_host = DEFAULT_HOST;
    int default_port = 8001;
    /// Lines logged after the configured line, before serving.
    std::vector<std::string> after_configured;
    /// The provider the agent's models call: without its key (and with no other model
    /// server named), the server answers from the scripted model server, offline.
    velk_examples::Provider model_provider = velk_examples::Provider::openai;
};

/// Builds the served application for the host and port the command got; may log through
/// the module logger. Errors propagate and end the command.
using BuildApplication =
    std::function<agent::A2AWebApplication(const std::string& host, int port, velk::logging::Logger& logger)>;

/// @brief Runs one server command.
///
/// Parses `--host` (text) and `--port` (integer 0..65535; 0 picks a free port, which then
/// stands for the port everywhere), logs "Starting <agent> on http://<host>:<port>", calls
/// `build`, logs the configured line and the spec's further lines, and serves the
/// application (one event loop) until SIGINT or SIGTERM. Without a key for the spec's
/// provider, the models answer from a scripted model server started in this process with
/// the example servers' script (offline, as the other example programs run).
///
/// @return 0 after a clean stop or `--help`; 2 for a usage error (message on `err`,
/// nothing logged, nothing built); 1 when building or binding fails (the error logged and
/// written to `err`).
int run_server_command(const ServerCommandSpec& spec, int argc, char** argv, std::ostream& out, std::ostream& err,
                       const BuildApplication& build);

/// The address a server binds for `host`: an IP address as it is, a host name ("localhost")
/// through the system's resolver, its first IPv4 address when it has one.
/// @throws std::runtime_error "cannot resolve host '<host>'" when the name has no address.
std::string bind_address(const std::string& host);

/// "http://<host>:<port>": the card's url, the options exactly as given.
std::string served_url(const std::string& host, int port);

/// @brief The card fields each server sets; the rest is the shared shape.
struct CardSpec {
    std::string name;
    std::string description;
    std::vector<velk::a2a::AgentSkill> skills;
    std::vector<std::string> tags;
    /// Announced beside streaming (the stock server's `tools` capability).
    std::optional<bool> tools_capability;
};

/// The card: name, description, url "http://<host>:<port>", version "1.0.0", text in and
/// out, the streaming capability, the skills and the card-level tags.
velk::a2a::AgentCard make_agent_card(CardSpec spec, const std::string& host, int port);

/// A skill with id, name, description, examples and tags.
velk::a2a::AgentSkill make_skill(std::string id, std::string name, std::string description,
                                 std::vector<std::string> examples, std::vector<std::string> tags);

/// Reads a setting from the environment: its value when set and not empty, else `fallback`.
std::string setting(const char* name, const std::string& fallback);

}  // namespace velk_agents::examples::servers
