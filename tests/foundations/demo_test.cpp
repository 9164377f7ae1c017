#include "velk_demo_main.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace {

// The demo runs its round trip against the scripted model server: a key in the
// environment without a base address would send it to the real provider instead.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(VelkDemo, RunsTheA2ARoundTripAgainstTheScriptedModel) {
    EnvGuard key("OPENAI_API_KEY");
    EnvGuard base("OPENAI_BASE_URL");
    std::ostringstream out;
    ASSERT_EQ(velk_demo_main(out), 0) << out.str();
    const std::string text = out.str();
    const std::string answer = "A2A lets agents talk to each other over JSON-RPC and server-sent events.";
    EXPECT_NE(text.find("Model: scripted model server at http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("Agent served over A2A at http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("Discovered: demo_agent\nAnswers questions about agents.\n\nSkills:\n\u2022 Answer: Answers one "
                        "question (Tags: qa)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Question: What is the A2A protocol?\n"), std::string::npos) << text;
    // The ReAct agent looked the facts up with its tool before it answered.
    EXPECT_NE(text.find("protocol_facts"), std::string::npos) << text;
    EXPECT_NE(text.find("  [completed] " + answer + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Final result: completed: " + answer + "\n"), std::string::npos) << text;
}

}  // namespace
