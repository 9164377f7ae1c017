#pragma once
/// @file
/// @brief The body of the `velk_demo` program.

#include <ostream>

/// The multi-agent story over A2A: starts the coordinator server program
/// (`hello_world_a2a_multi_agent_coordinator_server`, beside this program) on 127.0.0.1 on a
/// free port, runs the coordinator streaming client against it, which shows the
/// coordinator delegating to its image and table agents, their artifacts and the final
/// answer, and then stops the server with SIGTERM.
///
/// The models are the scripted model server, started in this process and reached by the
/// server through the environment, unless OPENAI_API_KEY is set (the real provider answers)
/// or OPENAI_BASE_URL names another server. `server_program` overrides where the server
/// program is found (tests); empty means beside the running program.
///
/// Returns the process exit code: 0 when the client streamed to the end and the server
/// stopped cleanly, 1 otherwise (the reason on `out`).
int velk_demo_main(std::ostream& out, const char* server_program = nullptr);
