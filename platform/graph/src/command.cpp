#include "graph/command.hpp"
