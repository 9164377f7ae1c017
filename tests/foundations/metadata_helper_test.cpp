/*
 * Checks the metadata attached to agent response chunks and the tracker that adds up step times.
 * create_metadata picks kind, message, status and time from its options, then lays the caller's
 * existing metadata over them. MetadataTimeTracker reads such metadata from each chunk in turn,
 * keeps a running total and writes it into final chunks. The order of chunks therefore matters: a
 * final chunk gets only what was added before it.
 */
#include "velk_agents/utils/metadata_helper.hpp"

#include "log_capture.hpp"

#include "velk/errors.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using namespace velk_agents::utils;
namespace json = boost::json;

// Must equal the name the helper logs under; with any other name the captures would stay empty and
// the log checks would fail.
constexpr const char* kLogger = "velk_agents.utils.metadata_helper";

// Collects keys in stored order, which the equality of two JSON objects does not compare.
std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.emplace_back(k);
    return out;
}

TEST(MetadataEnums, MembersAreTheirText) {
    EXPECT_EQ(Kind::AGENT_STEP, "agent_step");
    EXPECT_TRUE(std::string("final_response") == Kind::FINAL_RESPONSE);
    EXPECT_EQ(Kind::AGENT_DEFAULT.value(), "agent_default");
    EXPECT_NE(Kind::AGENT_STEP, Kind::AGENT_DEFAULT);
    EXPECT_EQ(Status::RUNNING, "running");
    EXPECT_EQ(Status::FINISHED, "finished");
    EXPECT_EQ(Status::STOPPED, "stopped");
    // A Kind equals its text, so it must hash like its text too, or lookups that mix the two forms
    // would miss.
    EXPECT_EQ(std::hash<Kind>{}(Kind::AGENT_STEP), std::hash<std::string_view>{}("agent_step"));
    EXPECT_EQ(json::value_from(Status::FINISHED), json::value("finished"));

    std::vector<std::string> kinds, statuses;
    for (const auto& k : Kind::members()) kinds.push_back(k.str());
    for (const auto& s : Status::members()) statuses.push_back(s.str());
    EXPECT_EQ(kinds, (std::vector<std::string>{"agent_step", "final_response", "agent_default"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"running", "finished", "stopped"}));

    // Parsing goes by the exact value, so a different letter case is an error rather than a match.
    EXPECT_EQ(Kind::parse("agent_step"), Kind::AGENT_STEP);
    try {
        Kind::parse("Agent_Step");
        FAIL() << "parse accepted another letter case";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "'Agent_Step' is not a valid Kind");
    }
    EXPECT_EQ(METADATA_STATUS_KEY, "status");
    EXPECT_EQ(TIME_KEY, "time");
    EXPECT_EQ(FINAL_RESPONSE_MESSAGE, "Agent execution finished");
}

// With no options the message still holds an "en" entry with empty text, so a reader can look it
// up without a check.
TEST(CreateMetadata, DefaultsInKeyOrder) {
    auto md = create_metadata();
    EXPECT_EQ(keys(md), (std::vector<std::string>{"kind", "message", "status", "time"}));
    EXPECT_EQ(md, (json::object{{"kind", "agent_default"},
                                {"message", json::object{{"en", ""}}},
                                {"status", "running"},
                                {"time", 0.0}}));
    // The default has to be a floating-point zero, not an integer, so that the field has one
    // number type whether or not a time was given.
    EXPECT_TRUE(md.at("time").is_double());
}

// A final chunk overrides the caller's kind and content with fixed ones. Only the status "running"
// is changed, to "finished"; "stopped" and even "whatever" pass through. In the fourth row the
// tool name has no effect either: the message is the fixed text, not "Processing with tools:
// search".
TEST(CreateMetadata, FinalChunk) {
    struct Case {
        std::string status, kind, content, want_status;
        std::optional<std::vector<std::string>> tools;
    };
    std::vector<Case> cases = {
        {"running", "agent_default", "hello", "finished", std::nullopt},
        {"finished", "agent_step", "x", "finished", std::nullopt},
        {"stopped", "agent_default", "", "stopped", std::nullopt},
        // An invalid kind is not checked on a final chunk.
        {"running", "no_such_kind", "Tool completed", "finished", std::vector<std::string>{"search"}},
        {"whatever", "agent_default", "", "whatever", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + "/" + c.kind);
        auto md = create_metadata({.content = c.content, .kind = c.kind, .status = c.status,
                                   .tool_calls = c.tools, .is_final = true});
        EXPECT_EQ(md.at("kind"), "final_response");
        EXPECT_EQ(md.at("message"), (json::object{{"en", "Agent execution finished"}}));
        EXPECT_EQ(md.at("status"), c.want_status.c_str());
    }
}

// Content that contains "completed" in any letter case is replaced by a list of the tools, each
// named once in order of first appearance. In the first row "search" appears twice but is listed
// once, and the delegate name switches the wording to "sub-agents" for the whole list. "Running
// the tools" lacks the word and stays as it is.
TEST(CreateMetadata, ToolText) {
    struct Case {
        std::string content;
        std::vector<std::string> tools;
        std::string want_message;
    };
    std::vector<Case> cases = {
        {"Tool completed", {"search", "search", "delegate_to_writer"},
         "Processing with sub-agents: search, delegate_to_writer"},
        {"completed", {"search", "calc"}, "Processing with tools: search, calc"},
        {"ALL COMPLETED NOW", {"calc"}, "Processing with tools: calc"},
        {"Running the tools", {"calc"}, "Running the tools"},
        {"completed", {"a", "b", "a", "c", "b"}, "Processing with tools: a, b, c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto md = create_metadata({.content = c.content, .tool_calls = c.tools});
        // The kind was left at its default, so the tool names alone turn it into an agent step;
        // the word "completed" does not touch the status.
        EXPECT_EQ(md.at("kind"), "agent_step");
        EXPECT_EQ(md.at("message").at("en"), c.want_message.c_str());
        EXPECT_EQ(md.at("status"), "running");
    }
}

// An empty list acts like no list: the given kind survives, and the text is kept although it
// contains "completed".
TEST(CreateMetadata, EmptyToolListIsNoToolNames) {
    auto md = create_metadata({.content = "step completed", .kind = "final_response",
                               .tool_calls = std::vector<std::string>{}});
    EXPECT_EQ(md.at("kind"), "final_response");
    EXPECT_EQ(md.at("message").at("en"), "step completed");
}

TEST(CreateMetadata, Time) {
    EXPECT_EQ(create_metadata({.time = 2.5}).at("time"), 2.5);
    // An integer zero goes in and a floating-point zero is expected back.
    EXPECT_EQ(create_metadata({.time = 0}).at("time"), 0.0);
    EXPECT_EQ(create_metadata({.time = 1e-7}).at("time"), 1e-7);  // never rounded
    EXPECT_EQ(create_metadata({}).at("time"), 0.0);
}

// Existing entries are laid over the generated ones. "status" changes its value from "running" to
// "working" but keeps its third place, while the new key "task_id" goes to the end.
TEST(CreateMetadata, ExistingMetadataFollowsAndOverrides) {
    json::object existing{{"status", "working"}, {"task_id", "t-1"}};
    const json::object copy = existing;
    auto md = create_metadata({.content = "hi", .existing_metadata = existing});
    EXPECT_EQ(keys(md), (std::vector<std::string>{"kind", "message", "status", "time", "task_id"}));
    EXPECT_EQ(md.at("status"), "working");
    EXPECT_EQ(md.at("task_id"), "t-1");
    // The caller's object must come out unchanged, since the merge belongs in the returned object
    // only.
    EXPECT_EQ(existing, copy);

    // The override is shallow: a caller's message replaces the whole mapping.
    auto md2 = create_metadata({.content = "hi",
                                .existing_metadata = json::object{{"message", json::object{{"id", 1}}}}});
    // The generated "en" text is gone, so code that reads it must allow for a message supplied by
    // the caller.
    EXPECT_EQ(md2.at("message"), (json::object{{"id", 1}}));

    // An empty object adds nothing, and a value that is not an object is ignored without an error.
    EXPECT_EQ(create_metadata({.content = "hi", .existing_metadata = json::object{}}),
              create_metadata({.content = "hi"}));
    EXPECT_EQ(create_metadata({.content = "hi", .existing_metadata = json::value("text")}),
              create_metadata({.content = "hi"}));
}

// A bad kind is reported twice, as a logged warning and as an exception, with slightly different
// wording: only the warning says "provided". The exception carries the parse error as its cause.
TEST(CreateMetadata, InvalidKindWarnsAndFails) {
    velk_test::ScopedCapture capture(kLogger);
    // Both texts list the kinds in member order, so adding or reordering a Kind changes them.
    const std::string values = "['agent_step', 'final_response', 'agent_default']";
    try {
        // Tool names would turn a valid kind into an agent step, but they do not excuse an invalid
        // one.
        create_metadata({.content = "x", .kind = "bogus", .tool_calls = std::vector<std::string>{"t"}});
        FAIL() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid default_kind 'bogus'. Must be one of: " + values);
        // Has to be an ASSERT: rethrowing a null exception pointer below would be undefined
        // behaviour.
        ASSERT_TRUE(e.cause());
        try {
            std::rethrow_exception(e.cause());
        } catch (const velk::ValueError& cause) {
            EXPECT_STREQ(cause.what(), "'bogus' is not a valid Kind");
        }
    }
    EXPECT_EQ(capture.warnings(),
              (std::vector<std::string>{"Invalid default_kind 'bogus' provided. Must be one of: " + values}));
}

// Tool names win over the default kind even when the content is empty. Without them the kind is
// returned as given, and an empty kind is invalid in either case.
TEST(DetectAgentStepContent, KindRules) {
    EXPECT_EQ(detect_agent_step_content("", "agent_default", std::vector<std::string>{"x"}), "agent_step");
    EXPECT_EQ(detect_agent_step_content("anything", "final_response"), "final_response");
    EXPECT_EQ(detect_agent_step_content("", "agent_step", std::nullopt), "agent_step");
    EXPECT_THROW(detect_agent_step_content("", "", std::vector<std::string>{"x"}), velk::ValueError);
}

// An absent time leaves the key out, whereas json::value(nullptr) writes a null. The tests need
// both, because a missing time counts as 0.0 and a null one is an error.
json::object chunk(std::string kind, std::string status, std::optional<json::value> time,
                   bool final = false) {
    json::object md{{"kind", kind}, {"status", status}};
    if (time) md["time"] = *time;
    return json::object{{"final", final}, {"metadata", md}};
}

// Only chunks that are both "agent_step" and "finished" add to the total. Of the five chunks the
// first adds 1.5, the second is still running, the third has no time and adds 0.0, the fourth has
// another kind, and the final one has its 0.0 replaced by 1.5.
TEST(MetadataTimeTracker, SumsFinishedAgentStepsIntoFinalChunk) {
    velk_test::ScopedCapture capture(kLogger);
    MetadataTimeTracker tracker;
    EXPECT_EQ(tracker._get_total_time(), 0.0);
    std::vector<json::object> chunks = {
        chunk("agent_step", "finished", json::value(1.5)),
        chunk("agent_step", "running", json::value(2.0)),
        chunk("agent_step", "finished", std::nullopt),
        chunk("agent_default", "finished", json::value(4.0)),
        chunk("final_response", "finished", json::value(0.0), true),
    };
    for (auto& c : chunks) {
        auto& back = tracker.update_response_metadata(c);
        // The update works in place and returns the same object, so callers may use either the
        // argument or the result.
        EXPECT_EQ(&back, &c);
    }
    EXPECT_EQ(tracker._get_total_time(), 1.5);
    EXPECT_EQ(chunks.back().at("metadata").at("time"), 1.5);
    // The step without a time still writes its line, so there is one debug line for each counted
    // step, not for each chunk.
    EXPECT_EQ(capture.debug(), (std::vector<std::string>{
                                   "Accumulated agent step time: 1.5s, total: 1.5s",
                                   "Accumulated agent step time: 0.0s, total: 1.5s"}));

    // A later final chunk gets the total of that moment; a final agent step gets none.
    auto step = chunk("agent_step", "finished", json::value(2.0));
    tracker.update_response_metadata(step);
    auto late_final = chunk("final_response", "running", json::value(9.0), true);
    tracker.update_response_metadata(late_final);
    // The total is now 1.5 + 2.0 = 3.5 and replaces the 9.0 that the chunk brought; its "running"
    // status does not prevent that.
    EXPECT_EQ(late_final.at("metadata").at("time"), 3.5);
    auto final_step = chunk("agent_step", "running", json::value(7.0), true);
    tracker.update_response_metadata(final_step);
    // Being final is not enough: an agent step keeps its own time, and since it is still running
    // it adds nothing to the total.
    EXPECT_EQ(final_step.at("metadata").at("time"), 7.0);
    // Two seconds print as 2.0.
    EXPECT_EQ(capture.debug().back(), "Accumulated agent step time: 2.0s, total: 3.5s");
}

TEST(MetadataTimeTracker, PeerTextCountsAndFinalNeedsTruth) {
    MetadataTimeTracker tracker;
    // Metadata as a peer sends it, built by create_metadata on the other side.
    json::object c{{"metadata", create_metadata({.content = "done", .status = "finished",
                                                 .tool_calls = std::vector<std::string>{"t"},
                                                 .time = 0.25})}};
    tracker.update_response_metadata(c);
    EXPECT_EQ(tracker._get_total_time(), 0.25);
    auto no_final_key = chunk("final_response", "finished", json::value(5.0));
    // The helper always writes "final", so it is removed to show that a missing key means not
    // final: the time stays 5.0 instead of becoming 0.25.
    no_final_key.erase("final");
    tracker.update_response_metadata(no_final_key);
    EXPECT_EQ(no_final_key.at("metadata").at("time"), 5.0);
}

TEST(MetadataTimeTracker, UnchangedResponses) {
    velk_test::ScopedCapture capture(kLogger);
    MetadataTimeTracker tracker;
    json::value null_response;
    // A null response is handed back without a warning, unlike the array in the next test, which
    // does warn.
    EXPECT_TRUE(tracker.update_response_metadata(null_response).is_null());
    json::object no_metadata{{"final", true}, {"content", "x"}};
    const auto copy = no_metadata;
    tracker.update_response_metadata(no_metadata);
    EXPECT_EQ(no_metadata, copy);
    EXPECT_TRUE(capture.warnings().empty());
}

// Starts from a total of 1.0 so that a lost or reset total would show. Each bad entry must leave
// the response and the total alone and log exactly one warning, never throw.
TEST(MetadataTimeTracker, BadEntriesWarnAndLeaveTotal) {
    velk_test::ScopedCapture capture(kLogger);
    MetadataTimeTracker tracker;
    auto first = chunk("agent_step", "finished", json::value(1.0));
    tracker.update_response_metadata(first);

    struct Case {
        const char* name;
        json::value response;
    };
    // The first row is also marked final, yet its null time is not overwritten with the total. The
    // second shows that a number written as text is not converted.
    std::vector<Case> cases = {
        {"null time", chunk("agent_step", "finished", json::value(nullptr), true)},
        {"text time", chunk("agent_step", "finished", json::value("1.0"))},
        {"metadata not a mapping", json::object{{"final", true}, {"metadata", "oops"}}},
        {"response not a mapping", json::array{1, 2}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json::value before = c.response;
        // The capture gathers warnings over all rows, so each row checks the growth by one rather
        // than a fixed count.
        auto warnings_before = capture.warnings().size();
        tracker.update_response_metadata(c.response);
        EXPECT_EQ(c.response, before);
        EXPECT_EQ(tracker._get_total_time(), 1.0);
        auto warnings = capture.warnings();
        ASSERT_EQ(warnings.size(), warnings_before + 1);
        EXPECT_TRUE(warnings.back().starts_with("Failed to update response metadata with time tracking: "))
            << warnings.back();
    }
    // Index 0 is the null-time row, since the valid step before the loop logs nothing at warning
    // level.
    EXPECT_EQ(capture.warnings()[0],
              "Failed to update response metadata with time tracking: unsupported operand "
              "type(s) for +=: 'float' and 'NoneType'");
}

}  // namespace
