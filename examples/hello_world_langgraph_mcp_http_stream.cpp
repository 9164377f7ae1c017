// The hello_world_langgraph_mcp_http_stream example program.
#include "langgraph_examples.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return mcp_main(AgentClass::langgraph, Transport::http, true, std::cout);
}
