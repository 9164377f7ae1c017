#pragma once
/// @file
/// @brief The one pseudo-random generator of the example tools, shared by the process and
/// used under a lock, with a seam for tests.

#include <cstdint>
#include <string>
#include <vector>

namespace velk_agents::examples::tools {

/// A uniform draw from [0, 1).
double random_unit();
/// A uniform draw from [a, b]: a + (b - a) * random_unit().
double random_uniform(double a, double b);
/// A whole number from `low` to `high`, both included.
std::int64_t random_int(std::int64_t low, std::int64_t high);
/// One of the texts, uniformly. @throws velk::IndexError for an empty list.
const std::string& random_choice(const std::vector<std::string>& items);
/// `k` distinct items in the order drawn.
/// @throws velk::ValueError "Sample larger than population or is negative".
std::vector<std::string> random_sample(const std::vector<std::string>& items, std::int64_t k);

/// Test seam: restarts the generator from this seed. The process never calls it; at start the
/// generator is seeded from the system's entropy source.
void seed_random_for_tests(std::uint64_t seed);

}  // namespace velk_agents::examples::tools
