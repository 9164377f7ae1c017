/*
 * Passes standard output and error to the shared client program, returning its status.
 */
#include "clients/programs.hpp"

#include <iostream>

int main() { return velk_agents::examples::clients::hello_world_a2a_multi_agent_coordinator_client_streaming_main({std::cout, std::cerr}); }
