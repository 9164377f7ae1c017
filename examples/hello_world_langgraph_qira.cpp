// The hello_world_langgraph_qira example program.
#include "langgraph_examples.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return qira_main(false, std::cout);
}
