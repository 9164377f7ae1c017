#include "mcp_servers.hpp"

int main(int argc, char** argv) { return velk_agents::examples::mcp_servers::mcp_server_stdio_main(argc, argv); }
