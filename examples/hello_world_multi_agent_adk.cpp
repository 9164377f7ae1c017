// The hello_world_multi_agent_adk example program.
#include "multi_agent_adk.hpp"

#include <iostream>

int main() { return velk_examples::hello_world_multi_agent_adk::main(std::cout); }
