// The hello_world_langgraph_stream_lm_invoker example program.
#include "langgraph_examples.hpp"

#include <iostream>

// Picks its program by enumerator; the exit code is whatever `single_agent_main` returns.
int main() {
    using namespace velk_examples;
    return single_agent_main(SingleAgentProgram::hello_world_langgraph_stream_lm_invoker, std::cout);
}
