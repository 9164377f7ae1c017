#include "tools/random.hpp"

#include <velk/errors.hpp>

#include <mutex>
#include <random>

namespace velk_agents::examples::tools {

namespace {

struct Generator {
    std::mutex lock;
    std::mt19937_64 engine{std::random_device{}()};
};

Generator& generator() {
    static auto* g = new Generator;
    return *g;
}

}  // namespace

double random_unit() {
    auto& g = generator();
    std::lock_guard guard(g.lock);
    return std::uniform_real_distribution<double>(0.0, 1.0)(g.engine);
}

double random_uniform(double a, double b) { return a + (b - a) * random_unit(); }

std::int64_t random_int(std::int64_t low, std::int64_t high) {
    if (low > high) throw velk::ValueError("empty range for randint");
    auto& g = generator();
    std::lock_guard guard(g.lock);
    return std::uniform_int_distribution<std::int64_t>(low, high)(g.engine);
}

const std::string& random_choice(const std::vector<std::string>& items) {
    if (items.empty()) throw velk::IndexError("Cannot choose from an empty sequence");
    return items[static_cast<std::size_t>(random_int(0, static_cast<std::int64_t>(items.size()) - 1))];
}

std::vector<std::string> random_sample(const std::vector<std::string>& items, std::int64_t k) {
    if (k < 0 || k > static_cast<std::int64_t>(items.size()))
        throw velk::ValueError("Sample larger than population or is negative");
    std::vector<std::string> pool = items;
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(k));
    for (std::int64_t i = 0; i < k; ++i) {
        const auto j = static_cast<std::size_t>(random_int(0, static_cast<std::int64_t>(pool.size()) - 1));
        out.push_back(std::move(pool[j]));
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(j));
    }
    return out;
}

void seed_random_for_tests(std::uint64_t seed) {
    auto& g = generator();
    std::lock_guard guard(g.lock);
    g.engine.seed(seed);
}

}  // namespace velk_agents::examples::tools
