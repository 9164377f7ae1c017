// Our A2A server for the side-by-side benchmark: the LangGraph executor over a scripted
// agent that answers "chunks:<N>" with N content chunks and a final answer at once, and
// "idle:<ms>" with one chunk, a wait of <ms>, then the answer (for memory per open stream).
// Prints the port, serves until SIGINT/SIGTERM.

#include "a2a_server_support.hpp"

#include <cstdio>

int main() {
    a2a_test::OurServer ours;
    std::printf("%d\n", ours.server->port());
    std::fflush(stdout);
    ours.server->run();
    return 0;
}
