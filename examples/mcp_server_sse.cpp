#include "mcp_servers.hpp"

#include <iostream>

int main(int argc, char** argv) { return velk_agents::examples::mcp_servers::mcp_server_sse_main(argc, argv, std::cout); }
