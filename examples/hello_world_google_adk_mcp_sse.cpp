// The hello_world_google_adk_mcp_sse example program.
#include "adk_examples.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return google_adk_mcp_main(McpTransport::sse, false, std::cout);
}
