// The hello_world_langchain example program.
#include "langgraph_examples.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return single_agent_main(SingleAgentProgram::hello_world_langchain, std::cout);
}
