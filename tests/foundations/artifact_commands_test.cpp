/*
 * Pins the helpers that wrap tool results and artifacts for an agent. The older builders return a
 * JSON object, while the command builders return a graph state update under the keys result,
 * artifacts and metadata, leaving out optional keys that would be empty. The command builder for
 * several artifacts validates its items, and the kind of exception shows which check failed. The
 * last tests pull the answer text and artifacts out of an agent result and wrap a delegated answer
 * as a new command.
 */
#include "velk_agents/utils.hpp"

#include "log_capture.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_agents::utils;
using velk_agents::a2a::Artifact;
using velk_agents::a2a::ArtifactType;
namespace json = boost::json;

// Keeps the container's iteration order, so comparing the result also pins the order in which the
// keys appear.
std::vector<std::string> keys(const velk::graph::State& s) {
    std::vector<std::string> out;
    for (const auto& [k, v] : s) out.push_back(k);
    return out;
}

std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.emplace_back(k);
    return out;
}

// Throws on a missing key, so the test fails with the key's name instead of dereferencing null.
const json::value& at(const velk::graph::State& s, std::string_view key) {
    const auto* v = s.json(key);
    if (!v) throw std::out_of_range(std::string(key));
    return *v;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(ArtifactResponses, DeprecatedBuildersNeverUseTheCache) {
    velk_test::ScopedCapture capture("velk_agents.utils.artifact_helpers");
    auto a = create_artifact_response("first", std::string("x,y"), "t.csv", {.artifact_description = "d"});
    // Same data and file name as the first call but another message: a result cached on the data
    // would come back as "first".
    auto b = create_artifact_response("second", std::string("x,y"), "t.csv");
    EXPECT_EQ(keys(a), (std::vector<std::string>{"result", "artifacts"}));
    EXPECT_EQ(a.at("result"), "first");
    EXPECT_EQ(b.at("result"), "second");
    ASSERT_EQ(a.at("artifacts").as_array().size(), 1u);
    const auto& payload = a.at("artifacts").at(0).as_object();
    EXPECT_EQ(payload.at("data"), velk::base64_encode("x,y").c_str());
    EXPECT_EQ(payload.at("description"), "d");
    EXPECT_EQ(payload.at("mime_type"), "text/csv");
    EXPECT_EQ(b.at("artifacts").at(0).at("description"), "");

    auto t = create_text_artifact_response("text", std::string("hello"), "h.txt");
    // The text builder uses the singular key "artifact" holding one object, where the other two
    // return an "artifacts" array.
    EXPECT_EQ(keys(t), (std::vector<std::string>{"result", "artifact"}));
    EXPECT_FALSE(t.contains("artifacts"));
    EXPECT_EQ(t.at("artifact").at("data"), velk::base64_encode("hello").c_str());
    auto t2 = create_text_artifact_response("again", std::string("hello"), "h.txt");
    EXPECT_EQ(t2.at("result"), "again");

    // The 42 is no artifact, and it comes back unchanged: this builder passes the list through
    // without checking its items, unlike create_multiple_artifacts_command.
    json::array list{json::object{{"anything", 1}}, 42};
    auto m = create_multiple_artifacts_response("many", list);
    EXPECT_EQ(m, (json::object{{"result", "many"}, {"artifacts", list}}));

    auto warnings = capture.warnings();
    // Counts one exact text, since the other deprecated builders may log their own. The builder
    // was called twice above, yet one warning is expected.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Call to deprecated function (or staticmethod) create_artifact_response. (Use "
                         "create_artifact_command(...) which returns a Command update.) -- "
                         "Deprecated since version 0.4.0."),
              1);
}
#pragma GCC diagnostic pop

TEST(ArtifactCommand, UpdateHoldsResultArtifactsAndMetadata) {
    auto c = create_artifact_command("done", Bytes{0x89, 'P', 'N', 'G'}, "chart.png",
                                     {.artifact_description = "A chart",
                                      .metadata_update = json::object{{"chart", true}}});
    EXPECT_EQ(keys(c.update), (std::vector<std::string>{"result", "artifacts", "metadata"}));
    EXPECT_FALSE(c.goto_node);
    EXPECT_EQ(at(c.update, "result"), "done");
    const auto& payload = at(c.update, "artifacts").at(0).as_object();
    EXPECT_EQ(payload.at("mime_type"), "image/png");
    // The hex escape ends at P, which is no hex digit, so the literal holds the same four bytes as
    // the Bytes above.
    EXPECT_EQ(payload.at("data"), velk::base64_encode("\x89PNG").c_str());
    EXPECT_EQ(at(c.update, "metadata"), (json::object{{"chart", true}}));

    // Absent metadata and an empty object are treated alike: neither adds a metadata key.
    for (auto md : {std::optional<json::object>{}, std::optional<json::object>{json::object{}}}) {
        auto plain = create_artifact_command("r", std::string("hi"), "a.txt", {.metadata_update = md});
        EXPECT_EQ(keys(plain.update), (std::vector<std::string>{"result", "artifacts"}));
    }
    // Repeats are built afresh: the shared handler never caches.
    auto again = create_artifact_command("r2", std::string("hi"), "a.txt");
    EXPECT_EQ(at(again.update, "result"), "r2");
}

TEST(MultipleArtifactsCommand, BuildsValidatedPayloads) {
    Artifact record{.artifact_type = ArtifactType::DATA, .data = "aGk=", .name = "r.bin", .mime_type = "x/y"};
    // Leaves out artifact_type and description and adds an unknown key, to show what validation
    // fills in and drops. Empty data is accepted as base64.
    json::value mapping = json::parse(R"({"data": "", "name": "m.txt", "mime_type": "text/plain", "junk": 1})");
    auto c = create_multiple_artifacts_command("two", std::vector<ArtifactItem>{record, mapping},
                                               json::object{{"k", "v"}});
    EXPECT_EQ(keys(c.update), (std::vector<std::string>{"result", "artifacts", "metadata"}));
    const auto& list = at(c.update, "artifacts").as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], json::value_from(record));
    // The type defaults to "file", the description to empty text and the metadata to null, while
    // "junk" is gone.
    EXPECT_EQ(list[1], json::parse(R"({"artifact_type": "file", "data": "", "name": "m.txt",
                                       "description": "", "mime_type": "text/plain", "metadata": null})"));
    auto no_md = create_multiple_artifacts_command("one", std::vector<ArtifactItem>{record}, json::object{});
    EXPECT_EQ(keys(no_md.update), (std::vector<std::string>{"result", "artifacts"}));
}

TEST(MultipleArtifactsCommand, Errors) {
    for (auto list : {std::optional<std::vector<ArtifactItem>>{}, std::optional<std::vector<ArtifactItem>>{std::vector<ArtifactItem>{}}}) {
        try {
            create_multiple_artifacts_command("r", list);
            FAIL();
        } catch (const velk::ValueError& e) {
            EXPECT_STREQ(e.what(), "At least one of 'artifacts' must be provided and non-empty");
        }
    }
    // A valid first item puts the failure on the second, so a list is refused even if just one
    // item is bad.
    json::value ok = json::parse(R"({"data": "", "name": "n", "mime_type": "m"})");
    json::value bad = json::parse(R"({"data": "%%%", "name": "n", "mime_type": "m"})");
    try {
        create_multiple_artifacts_command("r", std::vector<ArtifactItem>{ok, bad});
        FAIL();
    } catch (const velk::TypeError&) {
        FAIL() << "wrong error";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid artifact dict: Artifact.data must be a valid base64-encoded string");
        // The dict's validation failure is rewrapped as a ValueError with a prefix, and the
        // original exception is kept as its cause.
        ASSERT_TRUE(e.cause());
        EXPECT_THROW(std::rethrow_exception(e.cause()), velk::ValidationError);
    }
    // A ready-made record is checked too: its data must be base64.
    Artifact bad_record{.data = "not base64!", .name = "r.bin", .mime_type = "x/y"};
    try {
        create_multiple_artifacts_command("r", std::vector<ArtifactItem>{ok, bad_record});
        FAIL();
    } catch (const velk::ValidationError& e) {
        // No "Invalid artifact dict: " prefix here, because a ready-made record's ValidationError
        // passes through unwrapped.
        EXPECT_STREQ(e.what(), "Artifact.data must be a valid base64-encoded string");
    }
    try {
        create_multiple_artifacts_command("r", std::vector<ArtifactItem>{ok, json::value(7)});
        FAIL();
    } catch (const velk::TypeError& e) {
        EXPECT_STREQ(e.what(), "artifacts items must be Artifact or dict");
    }
}

TEST(ErrorResponse, Text) {
    EXPECT_EQ(create_error_response("no such file"), "Error: no such file");
    EXPECT_EQ(create_error_response(""), "Error: ");
}

TEST(ExtractArtifacts, FromAgentResults) {
    struct Case {
        const char* trace;
        json::value result;
        std::string answer;
        json::array artifacts;
    };
    json::array arts{json::object{{"name", "a"}}};
    // Where no text answer is found, the value is rendered in Python style: true becomes True,
    // null becomes None, and texts inside objects get single quotes. Without an "output" key the
    // whole result is rendered, so {"x": 1, "y": "z"} gives {'x': 1, 'y': 'z'}.
    std::vector<Case> cases = {
        {"plain text", json::value("just text"), "just text", {}},
        {"output without state", json::parse(R"({"output": "hi"})"), "hi", {}},
        {"no output", json::parse(R"({"x": 1, "y": "z"})"), "{'x': 1, 'y': 'z'}", {}},
        {"non-text output", json::parse(R"({"output": {"a": [1, true, null]}})"), "{'a': [1, True, None]}", {}},
        {"artifacts", json::object{{"output", "o"}, {"full_final_state", json::object{{"artifacts", arts}}}}, "o", arts},
        {"artifacts not a list", json::parse(R"({"output": "o", "full_final_state": {"artifacts": "x"}})"), "o", {}},
        {"state without artifacts", json::parse(R"({"output": "o", "full_final_state": {}})"), "o", {}},
        {"number", json::value(2.5), "2.5", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        auto [answer, artifacts] = extract_artifacts_from_agent_response(c.result);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(artifacts, c.artifacts);
    }
    // An artifacts entry of the wrong type counts as no artifacts, but a full_final_state that is
    // a list is an error.
    EXPECT_THROW(extract_artifacts_from_agent_response(json::parse(R"({"output": "o", "full_final_state": [1]})")),
                 velk::AttributeError);
}

TEST(DelegationResponse, PrefixAndArtifacts) {
    json::array arts{json::object{{"name", "a"}}};
    auto named = create_delegation_response_with_artifacts("answer", arts, "writer");
    EXPECT_EQ(keys(named.update), (std::vector<std::string>{"result", "artifacts"}));
    EXPECT_EQ(at(named.update, "result"), "[writer] answer");
    EXPECT_EQ(at(named.update, "artifacts"), arts);
    // Without an agent name there is no bracketed prefix, and an empty list leaves the artifacts
    // key out.
    auto unnamed = create_delegation_response_with_artifacts("answer", {});
    EXPECT_EQ(keys(unnamed.update), (std::vector<std::string>{"result"}));
    EXPECT_EQ(at(unnamed.update, "result"), "answer");
}

}  // namespace
