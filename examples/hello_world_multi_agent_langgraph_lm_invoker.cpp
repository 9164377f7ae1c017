// The hello_world_multi_agent_langgraph_lm_invoker example program.
#include "langgraph_examples.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return multi_agent_main(MultiAgentProgram::hello_world_multi_agent_langgraph_lm_invoker, std::cout);
}
