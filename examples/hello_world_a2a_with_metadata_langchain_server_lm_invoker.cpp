#include "servers/servers.hpp"

#include <iostream>

int main(int argc, char** argv) { return velk_agents::examples::servers::hello_world_a2a_with_metadata_langchain_server_lm_invoker::run(argc, argv, std::cout); }
