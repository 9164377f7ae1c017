// The hello_world_google_adk example program.
#include "adk_examples.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return hello_world_google_adk::main(std::cout);
}
