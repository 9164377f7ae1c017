/*
 * Checks how raw names become tool and agent names under the Google and OpenAI rule sets. One
 * table of raw names and expected results drives two tests: the first compares exact outputs and
 * warning counts, the second checks length, alphabet and repeatability over the same rows. Further
 * tests cover the warning text, the shared substitution and clean-up steps, and the facade that
 * picks a rule set from the provider text. Two small derived classes change the settings under
 * inherited operations and reach the base class versions of the operations. Warnings are seen
 * through LogCapture, which has to be alive before the call it measures.
 */
#include "support.hpp"

#include "velk_agents/utils/name_preprocessor.hpp"

#include <velk/errors.hpp>
#include <velk/utf8.hpp>

#include <gtest/gtest.h>

namespace {

using agent_core_test::LogCapture;
using velk_agents::utils::name_preprocessor::BaseNamePreprocessor;
using velk_agents::utils::name_preprocessor::GoogleNamePreprocessor;
using velk_agents::utils::name_preprocessor::NamePreprocessor;
using velk_agents::utils::name_preprocessor::NameSetting;
using velk_agents::utils::name_preprocessor::OpenAINamePreprocessor;

// Both rule sets are observed on this logger, so the OpenAI check for silence covers this name and
// the loggers below it.
const char* kLogger = "velk_agents.utils.name_preprocessor.google_name_preprocessor";

std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One raw name with its expected results. There is no column for the OpenAI agent name because
// that operation hands the raw name back unchanged.
struct Row {
    std::string raw;
    std::string google_tool;
    // True where the raw name starts with neither a letter nor an underscore; the same rows gain
    // the "Tool_" prefix.
    bool tool_warns;
    std::string google_agent;
    bool agent_warns;
    std::string openai_tool;
};

// The length rows pin the order of steps. "1" plus 69 "b" gets its prefix before the cut: "Tool_1"
// is 6 characters, so 57 "b" fit into 63. With 62 "x" plus "_y" the cut at 63 leaves a trailing
// "_", because clean-up has already run by then. Agent names are not cut: 70 "a" stay 70.
std::vector<Row> table() {
    // The first character is judged on the raw name, before replacement. "$price" fails and
    // becomes "Tool_$price", then "Tool__price", then "Tool_price". An accented first letter
    // passes, so that tool name is "_moji" with no prefix and no warning.
    return {
        {"get_weather", "get_weather", false, "get_weather", false, "get_weather"},
        {"123abc", "Tool_123abc", true, "Agent_123abc", true, "123abc"},
        {"1st tool", "Tool_1st_tool", true, "Agent_1st_tool", true, "1st_tool"},
        {"my tool.beta", "my_tool_beta", false, "my_tool_beta", false, "my_tool_beta"},
        {"web-search", "web-search", false, "web_search", false, "web-search"},
        {"-abc", "Tool_-abc", true, "Agent_abc", true, "-abc"},
        {"$price", "Tool_price", true, "Agent_price", true, "_price"},
        {"", "Tool", true, "Agent", true, "_"},
        {"_", "_", false, "_", false, "_"},
        {"___", "_", false, "_", false, "_"},
        {"__init__", "_init", false, "_init", false, "_init"},
        {"tool__name__", "tool_name", false, "tool_name", false, "tool_name"},
        {"caf\xC3\xA9", "caf", false, "caf\xC3\xA9", false, "caf"},
        {"\xC3\xA9moji", "_moji", false, "\xC3\xA9moji", false, "_moji"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "_", false, "\xE4\xB8\xAD\xE6\x96\x87", false, "_"},
        {rep("a", 70), rep("a", 63), false, rep("a", 70), false, rep("a", 64)},
        {"1" + rep("b", 69), "Tool_1" + rep("b", 57), true, "Agent_1" + rep("b", 69), true, "1" + rep("b", 63)},
        {rep("x", 62) + "_y", rep("x", 62) + "_", false, rep("x", 62) + "_y", false, rep("x", 62) + "_y"},
        // A combining accent (U+0301) is a mark, not a word character.
        {"e\xCC\x81t\xC3\xA9", "e_t", false, "e_t\xC3\xA9", false, "e_t"},
        // Digits of other scripts and numerals are word characters but not letters.
        {"\xD9\xA3x", "Tool_x", true, "Agent_\xD9\xA3x", true, "_x"},
        {"a\xE2\x85\xAB\xC2\xBD", "a", false, "a\xE2\x85\xAB\xC2\xBD", false, "a"},
    };
}

TEST(NamePreprocessor, RulesTable) {
    GoogleNamePreprocessor google;
    OpenAINamePreprocessor openai;
    for (const auto& row : table()) {
        SCOPED_TRACE("raw name: '" + row.raw + "'");
        {
            // A new capture for each call starts with no records, so the count below belongs to
            // that call alone.
            LogCapture logs(kLogger);
            EXPECT_EQ(google.sanitize_tool_name(row.raw), row.google_tool);
            EXPECT_EQ(logs.records().size(), row.tool_warns ? 1u : 0u);
        }
        {
            LogCapture logs(kLogger);
            EXPECT_EQ(google.sanitize_agent_name(row.raw), row.google_agent);
            EXPECT_EQ(logs.records().size(), row.agent_warns ? 1u : 0u);
        }
        {
            LogCapture logs(kLogger);
            EXPECT_EQ(openai.sanitize_tool_name(row.raw), row.openai_tool);
            // Agent names pass through the OpenAI rules untouched, even those with spaces, symbols
            // or non-ASCII text.
            EXPECT_EQ(openai.sanitize_agent_name(row.raw), row.raw);
            EXPECT_TRUE(logs.records().empty());
        }
    }
}

// States the limits as properties instead of exact texts, so a row added to the table is checked
// against them as well.
TEST(NamePreprocessor, ResultsStayWithinTheRules) {
    GoogleNamePreprocessor google;
    OpenAINamePreprocessor openai;
    for (const auto& row : table()) {
        SCOPED_TRACE("raw name: '" + row.raw + "'");
        auto gt = google.sanitize_tool_name(row.raw);
        EXPECT_GE(velk::utf8_length(gt), 1u);
        EXPECT_LE(velk::utf8_length(gt), 63u);
        // The cast is needed because passing a negative char to the character functions is
        // undefined. An empty result would not be read out of bounds: index 0 of an empty
        // std::string is the terminator, which fails this check.
        EXPECT_TRUE(gt[0] == '_' || std::isalpha(static_cast<unsigned char>(gt[0])));
        for (char c : gt) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
        auto ot = openai.sanitize_tool_name(row.raw);
        // Bytes can stand for characters here, since the loop below admits ASCII letters, digits,
        // "_" and "-" and nothing else.
        EXPECT_LE(ot.size(), 64u);
        for (char c : ot) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
        // Sanitising again changes a result only where the cut left a trailing "_".
        auto again = google.sanitize_tool_name(gt);
        // For 62 "x" plus "_y" the first pass ends in "_" after the cut; the second pass drops it
        // and returns 62 "x". A lone "_" is exempt because clean-up keeps it.
        if (!gt.empty() && gt.back() == '_' && gt != "_") EXPECT_EQ(again, gt.substr(0, gt.size() - 1));
        else EXPECT_EQ(again, gt);
        EXPECT_EQ(google.sanitize_agent_name(google.sanitize_agent_name(row.raw)), google.sanitize_agent_name(row.raw));
    }
}

// Tool and agent operations share one wording, so the warning for a tool name also speaks of an
// "agent name". Code that matches on this text cannot tell the two apart.
TEST(NamePreprocessor, WarningTextNamesTheRawName) {
    GoogleNamePreprocessor google;
    LogCapture logs(kLogger);
    google.sanitize_tool_name("1st tool");
    google.sanitize_agent_name("");
    // Fatal on purpose: the lines below index both records.
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[0].level, velk::logging::WARNING);
    EXPECT_EQ(logs.records()[0].message,
              "Invalid agent name: 1st tool. Agent name should start with a letter or an underscore.");
    EXPECT_EQ(logs.records()[1].message,
              "Invalid agent name: . Agent name should start with a letter or an underscore.");
}

// Exercises the steps directly, without the prefix and length rules around them.
TEST(NamePreprocessor, SharedStepsAreLiteral) {
    OpenAINamePreprocessor p;
    // The pattern is a regular expression but the replacement is plain text: "$1" and the
    // backslash are inserted as they stand, not read as a group reference or an escape.
    EXPECT_EQ(p.regex_substitute("a.b.c", "\\.", "$1\\"), "a$1\\b$1\\c");
    EXPECT_EQ(p.regex_substitute("a b-c", "\\W", "_"), "a_b_c");
    // Runs of "_" shrink to one, giving "_a_b_", and then the trailing "_" goes while the leading
    // one stays.
    EXPECT_EQ(p.clean_up_name("__a____b__"), "_a_b");
    EXPECT_EQ(p.clean_up_name(""), "_");
    // An unclosed bracket surfaces as the library's ValueError, so callers need not catch the
    // regex engine's own exception type.
    EXPECT_THROW(p.regex_substitute("x", "[", "_"), velk::ValueError);
}

TEST(NamePreprocessor, FacadeChoosesByExactProviderText) {
    // The comparison is exact: "OpenAI" with capitals and "openai " with a trailing space both get
    // the Google rules, as does an unknown provider.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"openai", true},     {"openai-compatible", true}, {"google", false}, {"unknown", false},
        {"OpenAI", false},    {"anthropic", false},        {"", false},       {"openai ", false},
    };
    for (const auto& [provider, openai_rules] : cases) {
        SCOPED_TRACE("provider '" + provider + "'");
        NamePreprocessor facade(provider);
        EXPECT_EQ(facade.provider, provider);
        // "123abc" tells the two rule sets apart.
        EXPECT_EQ(facade.sanitize_tool_name("123abc"), openai_rules ? "123abc" : "Tool_123abc");
        EXPECT_EQ(facade.sanitize_agent_name("web-search"), openai_rules ? "web-search" : "web_search");
        // Checks the concrete type too, since equal results for two sample names would not prove
        // which rule set was chosen.
        if (openai_rules) EXPECT_NE(dynamic_cast<OpenAINamePreprocessor*>(facade.preprocessor.get()), nullptr);
        else EXPECT_NE(dynamic_cast<GoogleNamePreprocessor*>(facade.preprocessor.get()), nullptr);
    }
}

TEST(NamePreprocessor, FacadeFromProviderMemberAndSeparateRuleSets) {
    NamePreprocessor a(velk_inference::ModelProvider::OPENAI_COMPATIBLE);
    NamePreprocessor b(velk_inference::ModelProvider::OPENAI_COMPATIBLE);
    EXPECT_EQ(a.provider, "openai-compatible");
    // Two facades for one provider own separate rule set objects, though their results agree.
    EXPECT_NE(a.preprocessor.get(), b.preprocessor.get());
    EXPECT_EQ(a.sanitize_tool_name("$price"), b.sanitize_tool_name("$price"));
    EXPECT_EQ(a.sanitize_tool_name("$price"), "_price");
    NamePreprocessor g(velk_inference::ModelProvider::GOOGLE);
    EXPECT_EQ(g.sanitize_tool_name("$price"), "Tool_price");
}

// A rule set whose fix prefix needs repair itself: the prefix gets "_" and a warning of
// its own.
class OddPrefix : public GoogleNamePreprocessor {
protected:
    const std::map<std::string, NameSetting, std::less<>>& name_settings() const override {
        // Static because the function returns a reference, which must stay valid after the call.
        static const std::map<std::string, NameSetting, std::less<>> s = {
            {"tool", {"9x_", "[^a-zA-Z0-9_-]"}}, {"agent", {"Agent_", "\\W"}}};
        return s;
    }
    // Short enough that the prefix uses up most of the room, which shows that the cut applies
    // after prefixing.
    std::size_t cut_off_index() const override { return 5; }
};

TEST(NamePreprocessor, DerivedSettingsChangeInheritedOperations) {
    OddPrefix p;
    LogCapture logs(kLogger);
    // "1abcdef" needs a prefix, "9x_" itself starts with a digit and becomes "_9x_", the join is
    // "_9x_1abcdef", and the cut at 5 leaves "_9x_1".
    EXPECT_EQ(p.sanitize_tool_name("1abcdef"), "_9x_1");
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[1].message,
              "Invalid agent name: 9x_. Agent name should start with a letter or an underscore.");
}

class CallsBase : public OpenAINamePreprocessor {
public:
    // Naming the base class in the call bypasses the version in OpenAINamePreprocessor, which
    // would otherwise answer.
    std::string base_agent(std::string_view n) const { return BaseNamePreprocessor::sanitize_agent_name(n); }
    std::string base_tool(std::string_view n) const { return BaseNamePreprocessor::sanitize_tool_name(n); }
};

TEST(NamePreprocessor, BaseOperationsAreNotImplemented) {
    CallsBase p;
    try {
        p.base_agent("x");
        // Reached only if nothing was thrown; FAIL then leaves the test at once.
        FAIL() << "expected NotImplementedError";
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_THROW(p.base_tool("x"), velk::NotImplementedError);
}

}  // namespace
