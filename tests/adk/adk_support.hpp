#pragma once
// Shared by the ADK tests: a scripted Gemini server reached through the base-address
// override, and helpers to drive runs.

#include "scripted_model/scripted_model.hpp"

#include <adk/adk.hpp>

#include <velk/env.hpp>
#include <velk/run_sync.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace adk_test {

namespace json = boost::json;

class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(velk::getenv(name_)) {
        if (value) velk::setenv(name_, *value);
        else velk::unsetenv(name_);
    }
    ~ScopedEnv() {
        if (old_) velk::setenv(name_, *old_);
        else velk::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Models named "fast-..." get a Gemini client that does not retry, so error answers fail
// at once.
class GeminiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        envs_.push_back(std::make_unique<ScopedEnv>("GOOGLE_GEMINI_BASE_URL", server_.base_url()));
        envs_.push_back(std::make_unique<ScopedEnv>("GOOGLE_API_KEY", "g-test-key"));
        envs_.push_back(std::make_unique<ScopedEnv>("GEMINI_API_KEY", std::nullopt));
        velk::adk::LLMRegistry::register_prefix("fast-", [](const std::string& model) {
            velk::adk::Gemini::Options o;
            o.retry_config = json::object{{"max_retries", 0}, {"timeout", 10.0}};
            return std::make_shared<velk::adk::Gemini>(model, o);
        });
    }
    void TearDown() override { velk::adk::LLMRegistry::unregister_prefix("fast-"); }

    void script(const std::string& text) { server_.load_script_json(json::parse(text)); }

    // The recorded Gemini requests, in order.
    std::vector<velk::testing::RecordedRequest> requests() const { return server_.requests(); }

    velk::testing::ScriptedModelServer server_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

inline velk::adk::Content user_text(std::string text) {
    return velk::adk::Content{std::string("user"), std::vector<velk::adk::Part>{velk::adk::Part::from_text(std::move(text))}};
}

// Runs one query to the end on a fresh loop and answers every event.
inline std::vector<velk::adk::Event> run_all(velk::adk::Runner& runner, const std::string& session_id,
                                             const std::string& query, velk::adk::RunConfig config = {}) {
    return velk::run_sync([&]() -> boost::asio::awaitable<std::vector<velk::adk::Event>> {
        auto stream = runner.run_async("u1", session_id, user_text(query), config);
        auto all = co_await stream.collect();
        co_return all;
    });
}

inline std::string text_of(const velk::adk::Event& e) {
    std::string out;
    if (e.content && e.content->parts)
        for (const auto& p : *e.content->parts)
            if (p.text) out += *p.text;
    return out;
}

}  // namespace adk_test
