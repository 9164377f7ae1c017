// The hello_world_pii_logger example program: its record goes to the logger of the main
// program's name.
#include "pii_logger_example.hpp"

int main() {
    velk_examples::hello_world_pii_logger::run("__main__");
    return 0;
}
