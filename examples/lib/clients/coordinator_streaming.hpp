#pragma once
/// @file
/// @brief The coordinator streaming client: the program of that name runs it against the
/// coordinator server's fixed port, and the demo against the server it started.

#include <ostream>

namespace velk_agents::examples::clients {

/// Loads the `.env` file, discovers the coordinator at `port`, streams it one request for a
/// table and an image and prints every chunk whole, framed by separator lines. A stream that
/// fails is reported on `err` (exit status 1); a coordinator that cannot be reached gets a
/// hint on `out` (exit status 0). Gives the program's exit status.
int run_coordinator_streaming_client(std::ostream& out, std::ostream& err, int port);

}  // namespace velk_agents::examples::clients
