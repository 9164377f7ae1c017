#include "clients/programs.hpp"

#include <iostream>

int main() { return velk_agents::examples::clients::hello_world_a2a_google_adk_client_agent_main({std::cout, std::cerr}); }
