// The multi-agent example programs, run offline.

#include "program_runner.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace example_programs_test;

TEST(HelloWorldMultiAgentAdk, CoordinatorHandsEachQuestionToItsSpecialist) {
    const auto [r, requests] = run_recorded("hello_world_multi_agent_adk");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\n--- Running query 1: What is the weather in Tokyo? ---\n"
                     "Weather Response: In Tokyo it is 25°C with clear skies and 65% humidity.\n"
                     "\n--- Running query 2: What is 5 + 7? ---\n"
                     "Tool executed: sum_numbers(5, 7)\n"
                     "Math Response: Adding 5 and 7 gives 12.\n");
    ASSERT_EQ(requests.size(), 6u);
    // The weather agent got the table's record for Tokyo back from its tool.
    const std::string third = json::serialize(requests[2].at("body").at("contents"));
    EXPECT_NE(third.find("Clear skies"), std::string::npos) << third;
    // The second question starts a new session: the coordinator does not see the first.
    const std::string fourth = json::serialize(requests[3].at("body").at("contents"));
    EXPECT_EQ(fourth.find("Tokyo"), std::string::npos) << fourth;
    EXPECT_NE(json::serialize(requests[3].at("body").at("systemInstruction")).find("coordinates between specialized agents"),
              std::string::npos);
}

}  // namespace
