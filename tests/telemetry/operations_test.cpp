// The list of traced operations beside the agent classes against the classes' headers:
// a public operation added to a header without the list fails here.

#include "velk_agents/agent/operations.hpp"
#include "velk_agents/sentry/sentry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

// A file that cannot be opened gives empty text; public_functions then finds no class in it and
// fails with the class and header names.
std::string read_header(const std::string& name) {
    std::ifstream in(std::string(VELK_SOURCE_DIR) + "/include/velk_agents/agent/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Cuts each line at its first "//", so that braces, semicolons and parentheses in such comments do
// not upset the scan in public_functions. Line ends are kept, which stops words on neighbouring
// lines from running together.
std::string without_comments(const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (auto at = line.find("//"); at != std::string::npos) line.erase(at);
        out += line + "\n";
    }
    return out;
}

// The member functions that the public parts of `class <name>` declare, by name: each
// statement of the class body (nested braces skipped) whose first "identifier(" comes
// before any "=", constructors and destructors left out.
std::set<std::string> public_functions(const std::string& header, const std::string& name) {
    const std::string text = without_comments(read_header(header));
    // The name must be followed by ":" or "{", with an optional `final`, so a forward declaration
    // `class X;` or a longer name such as `class XBase {` does not match.
    const std::regex head("class " + name + "\\s*(final\\s*)?[:{]");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, head)) << name << " in " << header;
    // GoogleTest's ASSERT macros need a function that returns void, so the failure is recorded
    // above and the scan is left here, before the empty match is used.
    if (m.empty()) return {};
    // The match may end at the colon of a base list, so the opening brace is searched for
    // separately.
    std::size_t at = text.find('{', static_cast<std::size_t>(m.position(0)));
    // Counts open braces: 0 before the class body, 1 directly inside it, 2 or more inside a
    // function body or nested type. Text is collected only at 1.
    int depth = 0;
    bool is_public = false;  // a class starts private
    std::string statement;
    std::set<std::string> out;
    // Ends the statement collected so far: records the function it declares, if it is public and
    // has one, and clears the text for the next. It runs at a semicolon and at a brace that opens
    // inside the class body.
    auto finish = [&] {
        static const std::regex label("^\\s*(public|protected|private)\\s*:");
        std::smatch lm;
        while (std::regex_search(statement, lm, label)) {
            is_public = lm[1] == "public";
            statement = lm.suffix();
        }
        if (is_public && statement.find("using ") == std::string::npos &&
            statement.find("friend ") == std::string::npos) {
            static const std::regex call("([~A-Za-z_][A-Za-z_0-9]*)\\s*\\(");
            // Takes the first "identifier(" that is not one of the skipped words: in
            // `[[deprecated("x")]] int f(int a)`, `deprecated` is passed over and `f` is taken.
            for (std::sregex_iterator it(statement.begin(), statement.end(), call), end; it != end; ++it) {
                const std::string id = (*it)[1];
                if (id == "deprecated" || id == "decltype" || id == "noexcept" || id == "alignas") continue;
                const auto eq = statement.find('=');
                // An "=" before the name means an initializer, as in `int x = g()`, where `g` is
                // not a member. In `void f(int a = g())` the "=" comes after `f(`, so `f` is kept.
                if (eq != std::string::npos && eq < static_cast<std::size_t>(it->position(0))) break;
                if (id != name && id[0] != '~') out.insert(id);
                // Later matches in the same statement belong to parameters or initializers, so one
                // name at most is taken.
                break;
            }
        }
        statement.clear();
    };
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            // Only a brace opened at depth 1 ends a statement: for `int f() const { return g(); }`
            // the text passed on is `int f() const`, and `g` is not seen. The class's own brace,
            // at depth 0, just raises the count.
            if (depth++ == 1) finish();  // a body or a nested type: its inside is not read
            continue;
        }
        if (c == '}') {
            // Back at depth 0 the class body is over; stopping here keeps later classes of the
            // same header out of the result.
            if (--depth == 0) break;
            if (depth == 1) statement.clear();
            continue;
        }
        if (depth != 1) continue;
        if (c == ';') finish();
        else statement += c;
        // A label ends where its colon is; the next statement starts after it.
        if (c == ':' && std::regex_search(statement, std::regex("(public|protected|private)\\s*:$"))) {
            // The label is dropped once it has set the access, so it does not become part of the
            // next statement. The colons in `std::string` do not get here, as no access word
            // stands right before them.
            is_public = statement.find("public") != std::string::npos;
            statement.clear();
        }
    }
    return out;
}

TEST(TracedOperations, TheListHoldsEveryPublicOperationOfTheClassesHeaders) {
    using velk_agents::agent::NOT_TRACED_PUBLIC_MEMBERS;
    using velk_agents::agent::TRACED_CLASSES;
    struct Part {
        const char* header;
        const char* cls;
    };
    // The reader sees only what one class body declares, so inherited operations are gathered by
    // listing the base classes as parts too.
    const std::vector<Part> interface = {{"interface.hpp", "AgentInterface"}, {"base_agent.hpp", "BaseAgent"}};
    std::vector<Part> react = interface;
    for (Part p : {Part{"base_langgraph_agent.hpp", "BaseLangGraphAgent"},
                   Part{"langgraph_react_agent.hpp", "LangGraphReactAgent"}})
        react.push_back(p);
    // The two LangChain-style agents share the four parts in `react` and add their own class, five
    // in all; the ADK agent builds on the two interface parts and has three.
    std::vector<Part> graph_agent = react, chain_agent = react, adk = interface;
    graph_agent.push_back({"langgraph_react_agent.hpp", "LangGraphAgent"});
    chain_agent.push_back({"langgraph_react_agent.hpp", "LangChainAgent"});
    adk.push_back({"google_adk_agent.hpp", "GoogleADKAgent"});
    // The order matters: entry i is compared with entry i of TRACED_CLASSES().
    const std::vector<std::pair<std::string, std::vector<Part>>> classes = {
        {"BaseAgent", interface}, {"LangGraphAgent", graph_agent}, {"LangChainAgent", chain_agent},
        {"GoogleADKAgent", adk}};

    const auto& not_operations = NOT_TRACED_PUBLIC_MEMBERS();
    // Must stop the test on a mismatch, because the loop indexes TRACED_CLASSES() with this list's
    // positions.
    ASSERT_EQ(TRACED_CLASSES().size(), classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const auto& [cls, parts] = classes[i];
        SCOPED_TRACE(cls);
        // A set, so a function that several parts declare counts once. Names that start with an
        // underscore or are listed as not traced are left out.
        std::set<std::string> declared;
        for (const auto& p : parts)
            for (const auto& f : public_functions(p.header, p.cls))
                if (f[0] != '_' && std::find(not_operations.begin(), not_operations.end(), f) == not_operations.end())
                    declared.insert(f);
        const auto& listed_class = TRACED_CLASSES()[i];
        EXPECT_EQ(listed_class.name, cls);
        // The set drops repeats, so a list of three names with one repeated gives a set of two and
        // fails the size check.
        const std::set<std::string> listed(listed_class.operations.begin(), listed_class.operations.end());
        EXPECT_EQ(listed.size(), listed_class.operations.size()) << "an operation listed twice";
        // Both directions are needed: this one finds operations missing from the list, the next
        // finds entries that no header declares any more.
        for (const auto& f : declared) EXPECT_TRUE(listed.count(f)) << "public operation " << f << " is not listed";
        for (const auto& f : listed) EXPECT_TRUE(declared.count(f)) << "listed operation " << f << " is not declared";
    }
}

TEST(TracedOperations, TheHeaderReaderFindsWhatAClassDeclares) {
    // The reader itself, on a class whose members are known: the list check above is only
    // as good as it.
    const auto found = public_functions("base_agent.hpp", "BaseAgent");
    // `_process_config` belongs here because the reader reports names with a leading underscore;
    // only the list test above drops them.
    for (const char* f : {"create", "class_name", "get_name_preprocessor", "model_provider", "to_a2a", "add_mcp_server",
                          "discover_agents", "send_to_agent", "asend_to_agent", "astream_to_agent",
                          "format_agent_description", "_process_config"})
        EXPECT_TRUE(found.count(f)) << f;
    // `BaseAgent` is the constructor's name, which the reader leaves out.
    for (const char* f : {"post_construct", "initialize", "BaseAgent", "model", "tools"}) EXPECT_FALSE(found.count(f)) << f;
}

TEST(TracedOperations, SetupInstrumentsTheListedOperationsOfEachClass) {
    const auto& classes = velk_agents::sentry::CLASSES_TO_INSTRUMENT();
    // The loop uses the same index for both lists, so they must hold the classes in the same
    // order.
    ASSERT_EQ(classes.size(), 4u);
    const auto& listed = velk_agents::agent::TRACED_CLASSES();
    for (std::size_t i = 0; i < classes.size(); ++i) {
        std::vector<std::string> want;
        for (const auto& op : listed[i].operations) want.push_back(listed[i].name + "." + op);
        // Vectors are compared, so unlike the sets above, the order of the operations and any
        // repeats count too. Each entry has the form "LangGraphAgent.<operation>".
        EXPECT_EQ(velk_agents::sentry::get_all_methods(classes[i]), want);
    }
}

}  // namespace
