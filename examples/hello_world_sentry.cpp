// The hello_world_sentry example program: the telemetry web application, served on
// loopback and called once on each route.
#include "sentry_app.hpp"

int main(int argc, char** argv) { return velk_examples::hello_world_sentry::main(argc, argv); }
