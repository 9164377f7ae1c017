// The hello_world_model_switch_cli example program: a console chat on standard input and
// output.
#include "model_switch_cli.hpp"

#include <iostream>

int main() { return velk_examples::hello_world_model_switch_cli::main(std::cin, std::cout, std::cerr); }
