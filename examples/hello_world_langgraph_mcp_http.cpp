// The hello_world_langgraph_mcp_http example program.
#include "langgraph_examples.hpp"

#include <iostream>

// Passes the HTTP transport to `mcp_main`, whose return value becomes the exit code.
int main() {
    using namespace velk_examples;
    return mcp_main(AgentClass::langgraph, Transport::http, false, std::cout);
}
