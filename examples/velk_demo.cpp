#include "velk_demo_main.hpp"

#include <cstdlib>
#include <iostream>

// VELK_DEMO_SERVER_PROGRAM names another coordinator server program to run.
int main() { return velk_demo_main(std::cout, std::getenv("VELK_DEMO_SERVER_PROGRAM")); }
