// The hello_world_langchain_mcp_stdio_stream example program.
#include "langgraph_examples.hpp"

#include <iostream>

// Passes the whole run to mcp_main, whose return value becomes the exit code.
int main() {
    using namespace velk_examples;
    return mcp_main(AgentClass::langchain, Transport::stdio, true, std::cout);
}
