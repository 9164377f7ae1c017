// The hello_world_langgraph_qira_twitter example program.
#include "langgraph_examples.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return qira_main(true, std::cout);
}
