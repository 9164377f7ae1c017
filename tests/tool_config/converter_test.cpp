// Message converters between chat messages and invoker prompts and outputs.

#include "velk_agents/utils/langgraph.hpp"

#include "chat/message_chunks.hpp"
#include "velk/errors.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
namespace vi = velk_inference;
using namespace velk_agents::utils::langgraph;
using namespace velk::chat;

// A readable form of a prompt: "role:item|item" per entry.
std::string show(const vi::MultimodalPrompt& prompt) {
    // An entry is its role, a colon and its items. The separator " ; " is added once out holds
    // text, and because the role is written first, that is true from the second entry on. A system
    // entry and a user entry print as "system:Be brief. ; user:hi".
    std::string out;
    for (const auto& [role, items] : prompt) {
        if (!out.empty()) out += " ; ";
        out += std::string(vi::schema::to_string(role)) + ":";
        bool first = true;
        for (const auto& item : items) {
            if (!first) out += "|";
            first = false;
            // The alternatives are tried in turn and the last branch takes what is left as
            // json::value. std::get throws std::bad_variant_access there for any other type, so a
            // new item kind needs a branch of its own.
            if (auto* s = std::get_if<std::string>(&item)) out += *s;
            else if (auto* c = std::get_if<vi::ToolCall>(&item)) out += "call(" + c->id + "," + c->name + "," + json::serialize(c->args) + ")";
            else if (auto* r = std::get_if<vi::ToolResult>(&item)) out += "result(" + r->id + "," + json::serialize(r->output) + ")";
            else out += "json(" + json::serialize(std::get<json::value>(item)) + ")";
        }
    }
    return out;
}

MessagePtr sys(json::value c) { return std::make_shared<SystemMessage>(std::move(c)); }
MessagePtr human(json::value c) { return std::make_shared<HumanMessage>(std::move(c)); }
MessagePtr ai(json::value c, std::vector<ToolCall> calls = {}) {
    auto m = std::make_shared<AIMessage>(std::move(c));
    m->tool_calls = std::move(calls);
    return m;
}

// A message kind the converters do not know.
class FunctionMessage final : public BaseMessage {
public:
    // The content "f" would show up in the printed prompt if this message were converted instead
    // of dropped.
    FunctionMessage() : BaseMessage(json::value("f")) {}
    std::string_view type() const noexcept override { return "function"; }
    MessagePtr clone() const override { return std::make_shared<FunctionMessage>(*this); }
};

TEST(MessageConverter, PromptFromMessages) {
    // The text inside these parts equals the instruction used below. The case built on it shows
    // that a system message is left out only when its content is that plain string, not when a
    // part contains it.
    const json::value parts = json::parse(R"([{"type": "text", "text": "Be brief."}])");
    auto chunk = std::make_shared<AIMessageChunk>(json::value("streamed"));
    struct Case {
        const char* name;
        Messages messages;
        std::optional<std::string> instruction;
        const char* want;
    };
    // std::nullopt means no instruction was given, so the system messages stay where they are.
    // With an instruction, it comes first and an equal system message is not repeated.
    const Case cases[] = {
        {"nothing", {}, std::string(""), ""},
        {"instruction only", {}, std::string("Be brief."), "system:Be brief."},
        {"repeated system message left out", {sys("Be brief."), human("hi")}, std::string("Be brief."),
         "system:Be brief. ; user:hi"},
        {"other system message kept in place", {human("hi"), sys("Answer in German.")}, std::string("Be brief."),
         "system:Be brief. ; user:hi ; system:Answer in German."},
        {"system parts never equal the instruction", {sys(parts)}, std::string("Be brief."),
         R"(system:Be brief. ; system:json([{"type":"text","text":"Be brief."}]))"},
        {"no instruction keeps every system message", {sys("a"), human("hi"), sys("b")}, std::nullopt,
         "system:a ; user:hi ; system:b"},
        {"AI tool calls replace its text",
         {ai("thinking", {ToolCall{"c1", "add", json::object{{"a", 1}}}, ToolCall{"c2", "mul", json::object{}}})},
         std::nullopt, R"(assistant:call(c1,add,{"a":1})|call(c2,mul,{}))"},
        {"AI without calls", {ai("answer")}, std::nullopt, "assistant:answer"},
        {"AI chunk counts as AI", {chunk}, std::nullopt, "assistant:streamed"},
        {"tool message as tool result", {std::make_shared<ToolMessage>(json::value("42"), "c1")}, std::nullopt,
         R"(user:result(c1,"42"))"},
        {"unknown kinds dropped", {std::make_shared<FunctionMessage>(), human("hi")}, std::nullopt, "user:hi"},
        {"human parts carried unflattened", {human(parts)}, std::nullopt,
         R"(user:json([{"type":"text","text":"Be brief."}]))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the call so that the lists can be compared afterwards: the conversion must
        // not add, drop or replace entries in the caller's list.
        Messages before = c.messages;
        EXPECT_EQ(show(convert_langchain_messages_to_multimodal_prompt(c.messages, c.instruction)), c.want);
        EXPECT_EQ(c.messages, before);
    }
}

TEST(MessageConverter, OutputToMessage) {
    // Text and calls are both set. The message keeps both, unlike the prompt direction above,
    // where the calls replace the text.
    vi::LMOutput with_calls;
    with_calls.response = "let me look";
    with_calls.tool_calls = {vi::ToolCall{"c1", "search", json::object{{"q", "x"}}}};
    with_calls.token_usage = vi::TokenUsage{10, 5};
    auto m = convert_lm_output_to_langchain_message(with_calls);
    EXPECT_EQ(m->content, "let me look");
    ASSERT_EQ(m->tool_calls.size(), 1u);
    EXPECT_EQ(m->tool_calls[0], (ToolCall{"c1", "search", json::object{{"q", "x"}}}));
    // An output with tool calls gets no finish reason; the two outputs without calls below get
    // "stop".
    EXPECT_TRUE(m->response_metadata.empty());
    ASSERT_TRUE(m->usage_metadata);
    // The total is not part of the input: 10 input and 5 output tokens give 15. Objects compare by
    // content, so key order does not matter.
    EXPECT_EQ(json::value(*m->usage_metadata), json::parse(R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})"));

    vi::LMOutput answer;
    answer.response = "done";
    auto a = convert_lm_output_to_langchain_message(answer);
    EXPECT_TRUE(a->tool_calls.empty());
    // No token usage was set on the output, so the field stays absent instead of reporting zeros.
    EXPECT_FALSE(a->usage_metadata);
    EXPECT_EQ(a->response_metadata, (json::object{{"finish_reason", "stop"}}));

    // The overload for bare text must give the same shape as an output without calls.
    auto text = convert_lm_output_to_langchain_message(std::string("plain"));
    EXPECT_EQ(text->content, "plain");
    EXPECT_TRUE(text->tool_calls.empty());
    EXPECT_FALSE(text->usage_metadata);
    EXPECT_EQ(text->response_metadata, (json::object{{"finish_reason", "stop"}}));
}

TEST(MessageConverter, ToolCallsRoundTrip) {
    const ToolCall lc{"c9", "weather", json::object{{"city", "Oslo"}}};
    auto velk_call = convert_langchain_tool_call_to_velk_tool_call(lc);
    EXPECT_EQ(velk_call, (vi::ToolCall{"c9", "weather", json::object{{"city", "Oslo"}}}));
    EXPECT_EQ(convert_velk_tool_call_to_langchain_tool_call(velk_call), lc);

    // A call may also arrive as a JSON mapping, and it must convert to the same value as the typed
    // call.
    auto from_map = convert_langchain_tool_call_to_velk_tool_call(json::parse(R"({"id": "c9", "name": "weather", "args": {"city": "Oslo"}})").as_object());
    EXPECT_EQ(from_map, velk_call);
    try {
        // A missing "args" is an error, not an empty argument list. Reaching the next line means
        // nothing was thrown.
        convert_langchain_tool_call_to_velk_tool_call(json::parse(R"({"id": "c9", "name": "weather"})").as_object());
        ADD_FAILURE() << "accepted a call without args";
    } catch (const velk::KeyError& e) {
        // The message is the bare key in single quotes, as Python prints a KeyError.
        EXPECT_STREQ(e.what(), "'args'");
    }
}

}  // namespace
