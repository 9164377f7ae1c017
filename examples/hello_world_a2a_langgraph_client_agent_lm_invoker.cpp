#include "clients/programs.hpp"

#include <iostream>

int main() { return velk_agents::examples::clients::hello_world_a2a_langgraph_client_agent_lm_invoker_main({std::cout, std::cerr}); }
