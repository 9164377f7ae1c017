// The hello_world_google_adk_mcp_stdio_stream example program.
#include "adk_examples.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return google_adk_mcp_main(McpTransport::stdio, true, std::cout);
}
