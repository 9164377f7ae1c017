#include "clients/programs.hpp"

#include <iostream>

int main() { return velk_agents::examples::clients::hello_world_a2a_mcp_langgraph_main({std::cout, std::cerr}); }
