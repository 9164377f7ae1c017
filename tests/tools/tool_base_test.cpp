/*
 * Checks the default behaviour of BaseTool and the way arun hands its input to the _arun body. The
 * unmodified base is expected to refuse the three ways of running it tried here, with
 * NotImplementedError and one logged warning apiece. A recording subclass stores the ToolArgs it
 * receives, so the tests can tell a mapping spread into named arguments from other input passed
 * whole as positional. A further subclass throws from its body to show that arun neither wraps nor
 * logs the error. Coroutines are driven to completion through sync, so the checks run after the
 * body has finished.
 */
#include "velk_agents/tools/base.hpp"
#include "velk_agents/tools/nested_agent_tool.hpp"

#include "log_capture.hpp"

#include "velk/errors.hpp"
#include "velk/run_sync.hpp"
#include "velk_core/event/event_emitter.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk_agents::tools;
using velk::chat::ToolOutput;
using velk::chat::to_text;

/// Records what its body received.
struct RecordingTool : BaseTool {
    std::vector<ToolArgs> seen;
    asio::awaitable<ToolOutput> _arun(ToolArgs args) override {
        seen.push_back(args);
        co_return std::string("ok");
    }
};

template <class F> auto sync(F&& f) { return velk::run_sync(std::forward<F>(f)); }

TEST(ToolBase, DefaultsAndRefusals) {
    auto tool = std::make_shared<BaseTool>();
    EXPECT_EQ(tool->name, "");
    EXPECT_EQ(tool->description, "");
    EXPECT_EQ(tool->args_schema, nullptr);
    EXPECT_FALSE(tool->return_direct);

    // The capture has to exist before the first refusal, because the count of three below covers
    // the warnings of all three calls in order.
    velk_test::ScopedCapture root("");
    try {
        sync([&] { return tool->arun(json::value("x")); });
        FAIL() << "arun should refuse";
    } catch (const velk::NotImplementedError& e) {
        // The name is still empty here, so the message has two spaces in a row where the name
        // would stand.
        EXPECT_STREQ(e.what(), "Tool  does not support async execution.");
    }
    try {
        tool->run(json::value("x"));
        FAIL();
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Tool  does not support sync execution. Please use the 'arun' method.");
    }
    tool->name = "calc";
    try {
        tool->_run(ToolArgs{});
        FAIL();
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Tool calc does not support sync execution.");
    }
    auto w = root.warnings();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "BaseTool  _arun called, but not implemented.");
    EXPECT_EQ(w[1], "BaseTool '' synchronous 'run' method was called but is not implemented. Use 'arun' instead.");
    EXPECT_EQ(w[2], "BaseTool calc _run called, but not implemented.");
}

TEST(ToolBase, ArunSpreadsMappingsAndPassesOtherInputWhole) {
    auto tool = std::make_shared<RecordingTool>();
    velk::chat::ToolRunOptions opts;
    opts.verbose = true;
    opts.color = "green";
    opts.kwargs["llm_prefix"] = std::string();
    struct Case {
        json::value input;
        bool spread;
    };
    // An empty object still counts as a mapping, so it gives empty named arguments and no
    // positional, while null and an array are passed whole.
    std::vector<Case> cases = {
        {json::object{{"query", "hi"}}, true}, {json::value("weather"), false}, {json::value(nullptr), false},
        {json::object{}, true},                {json::array{1, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.input));
        // One tool serves all cases, so the record is emptied to let the size check count this
        // call alone.
        tool->seen.clear();
        ToolOutput out = sync([&] { return tool->arun(c.input, opts); });
        EXPECT_EQ(to_text(out), "ok");
        ASSERT_EQ(tool->seen.size(), 1u);
        const ToolArgs& a = tool->seen[0];
        if (c.spread) {
            EXPECT_FALSE(a.positional);
            EXPECT_EQ(json::value(a.named), c.input);
        } else {
            ASSERT_TRUE(a.positional);
            EXPECT_EQ(*a.positional, c.input);
            EXPECT_TRUE(a.named.empty());
        }
        // The run options' further arguments travel as context only.
        EXPECT_EQ(a.context.count("llm_prefix"), 1u);
    }
    // Calling the tool is awaiting arun with no run options.
    tool->seen.clear();
    ToolOutput out = sync([&] { return (*tool)(json::object{{"query", "q"}}); });
    EXPECT_EQ(to_text(out), "ok");
    ASSERT_EQ(tool->seen.size(), 1u);
    EXPECT_TRUE(tool->seen[0].context.empty());
}

TEST(ToolBase, BodyErrorsReachTheCallerUnchanged) {
    struct Failing : BaseTool {
        asio::awaitable<ToolOutput> _arun(ToolArgs) override {
            // The co_return after the throw makes this function a coroutine, so the error surfaces
            // when the result is awaited and not when _arun is called.
            throw velk::KeyError("'missing'");
            co_return std::string();
        }
    };
    auto tool = std::make_shared<Failing>();
    velk_test::ScopedCapture root("");
    EXPECT_THROW(sync([&] { return tool->arun(json::object{{"a", 1}}); }), velk::KeyError);
    EXPECT_TRUE(root.handler().lines().empty());
}

}  // namespace
