#include "velk_demo_main.hpp"

#include <iostream>

int main() { return velk_demo_main(std::cout); }
