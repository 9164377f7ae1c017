/*
 * Checks how a message joins its text parts and how its JSON form carries tool calls.
 */
#include "chat/messages.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace velk::chat;

// The bare string counts as text and the image part adds nothing, so "Hel" and "lo" give "Hello".
TEST(Messages, TextJoinsTextPartsOnly) {
    AIMessage m(json::array{json::object{{"type", "text"}, {"text", "Hel"}}, json::object{{"type", "image_url"}},
                            json::value("lo")});
    EXPECT_EQ(m.text(), "Hello");
    ToolCall call{"c1", "search", json::object{{"q", "x"}}};
    m.tool_calls.push_back(call);
    auto j = m.to_json();
    EXPECT_EQ(j.at("tool_calls").at(0).at("type"), "tool_call");
    EXPECT_EQ(j.at("tool_calls").at(0).at("args").at("q"), "x");
}

}  // namespace
