// The rules the client programs share: access keys masked in everything they print, the
// first card of an empty list, the printed forms of replies and chunks, the artifact
// reports and the per-chunk rules of the streaming clients.

#include "clients/artifact_report.hpp"
#include "clients/chunk_rules.hpp"
#include "clients/common.hpp"

#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/text.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace json = boost::json;
namespace clients = velk_agents::examples::clients;
using velk_agents::utils::A2AClientChunk;
using velk_agents::utils::ArtifactInfo;

// Builds file_data from readable text, so an expected preview can be compared with the text that
// went in. The malformed base64 cases further down are written as literals, since an encoder
// cannot produce them.
std::string b64(std::string_view s) { return velk::base64_encode(s); }

// Masking goes by the exact member name, auth_key or api_key, and ignores the type of the value: a
// number and a null both become "***". Similar names such as api_keys and key keep their values,
// and so does the array element "auth_key", which is a plain string and not a member name.
TEST(ClientMasking, AccessKeysAreMaskedAtAnyDepthAndNothingElseChanges) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"auth_key": "orchard_tag_804", "tenant_id": "premium_corp"})",
         R"({"auth_key": "***", "tenant_id": "premium_corp"})"},
        {R"({"tool_configs": {"currency_exchange": {"tenant_id": "standard_business", "auth_key": "lanterns_tag_917"}}})",
         R"({"tool_configs": {"currency_exchange": {"tenant_id": "standard_business", "auth_key": "***"}}})"},
        {R"({"servers": [{"api_key": "sk-1", "url": "u"}, {"api_key": null}], "key": "kept"})",
         R"({"servers": [{"api_key": "***", "url": "u"}, {"api_key": "***"}], "key": "kept"})"},
        {R"([{"auth_key": 5}, "auth_key"])", R"([{"auth_key": "***"}, "auth_key"])"},
        {R"({"api_keys": "not a match", "token": "t"})", R"({"api_keys": "not a match", "token": "t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const json::value in = json::parse(c.in);
        // Boost.JSON compares objects without regard to member order, so this checks names and
        // values but not that the order survives masking.
        EXPECT_EQ(clients::mask_access_keys(in), json::parse(c.out));
        // Parsing the input text again gives a fresh copy to compare with, which would reveal a
        // mask written into the argument instead of into the returned value.
        EXPECT_EQ(in, json::parse(c.in)) << "the value itself is left as it is";
    }
}

TEST(ClientMasking, PrintedChunksNeverShowAKey) {
    A2AClientChunk chunk;
    chunk.status = "success";
    chunk.content = "💱 100 USD = 150.00 EUR (tenant: standard_business)";
    // The key sits two objects below the metadata, so masking just the top level of the metadata
    // would let it through.
    chunk.metadata = json::parse(
                         R"({"kind": "final_response", "tool_configs": {"currency_exchange":
                             {"tenant_id": "standard_business", "auth_key": "lanterns_tag_917"}}})")
                         .as_object();
    std::ostringstream meta, framed;
    clients::print_content_and_metadata(meta, chunk);
    clients::print_framed_chunk(framed, chunk, "---");
    // Three printing paths are covered: the content and metadata lines, the framed form, and the
    // repr of what printable returns. A new way of printing a chunk needs its own entry here.
    for (const auto& text : {meta.str(), framed.str(), velk::py_repr(clients::printable(chunk))}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find("lanterns_tag_917"), std::string::npos);
        // Without this check the test would also pass if the metadata were dropped from the
        // output. The field has to stay visible with its value replaced.
        EXPECT_NE(text.find("'auth_key': '***'"), std::string::npos);
    }
}

TEST(ClientCards, AnEmptyListHasNoFirstCard) {
    std::vector<velk::a2a::AgentCard> none;
    try {
        (void)clients::first_card(none);
        // FAIL returns from the test function at once, so the two-card check below is skipped when
        // no error is thrown.
        FAIL() << "no error";
    } catch (const velk::IndexError& e) {
        // The wording matters because run_program prints it after the type name, as the next test
        // shows.
        EXPECT_STREQ(e.what(), "list index out of range");
    }
    std::vector<velk::a2a::AgentCard> two(2);
    two[0].name = "A";
    two[1].name = "B";
    EXPECT_EQ(clients::first_card(two).name, "A");
}

TEST(ClientCards, ProgramReportForAnErrorThatEndsIt) {
    std::ostringstream err;
    // The explicit int return type is needed: a lambda whose body only throws would be deduced as
    // returning void. The exception is turned into status 1 and one line holding its type name and
    // text.
    const int status = clients::run_program(err, [] () -> int { throw velk::IndexError("list index out of range"); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(), "IndexError: list index out of range\n");
    // Without an exception the callable's own result is passed through as the status.
    EXPECT_EQ(clients::run_program(err, [] { return 0; }), 0);
}

TEST(ClientForms, BaseAddressAndListNotation) {
    EXPECT_EQ(clients::base_address(8001), "http://127.0.0.1:8001");
    EXPECT_EQ(clients::py_list_of_texts({"Time Lookup", "Mock Google Search"}), "['Time Lookup', 'Mock Google Search']");
    // As in Python's repr, a text that contains a single quote is put in double quotes, so the
    // quote inside needs no backslash.
    EXPECT_EQ(clients::py_list_of_texts({"it's"}), R"(["it's"])");
    EXPECT_EQ(clients::py_list_of_texts({}), "[]");
}

// A successful reply shared by the two printing tests. Its content holds a non-ASCII degree sign
// and a line break, because the two forms differ in how they escape the first and agree on the
// second. error_type and message stay unset and are missing from both expected outputs.
A2AClientChunk one_shot_reply() {
    A2AClientChunk r;
    r.status = "success";
    r.task_state = "completed";
    r.content = "Jakarta: 31°C\nhumid";
    r.task_id = std::optional<std::string>("t1");
    r.context_id = std::optional<std::string>("c1");
    r.final = true;
    // An empty list that has been set is printed as []. Left unset, the field would be omitted, as
    // it is for the error chunk in the pretty-printing test.
    r.artifacts = std::vector<ArtifactInfo>{};
    r.metadata = json::parse(R"({"kind": "final_response", "time": 0.5})").as_object();
    return r;
}

TEST(ClientForms, RawResponseIsIndentedJsonInChunkOrder) {
    velk::JsonDumpsOptions o;
    o.indent = 4;
    const std::string text = velk::json_dumps(clients::printable(one_shot_reply()), o);
    EXPECT_EQ(text,
              "{\n"
              "    \"status\": \"success\",\n"
              "    \"task_state\": \"completed\",\n"
              "    \"content\": \"Jakarta: 31\\u00b0C\\nhumid\",\n"
              "    \"task_id\": \"t1\",\n"
              "    \"context_id\": \"c1\",\n"
              "    \"final\": true,\n"
              "    \"artifacts\": [],\n"
              "    \"metadata\": {\n"
              "        \"kind\": \"final_response\",\n"
              "        \"time\": 0.5\n"
              "    }\n"
              "}");
}

TEST(ClientForms, PrettyPrintedChunkSortsKeysAndBreaksLongLines) {
    auto reply = one_shot_reply();
    std::ostringstream out;
    clients::print_framed_chunk(out, reply, std::string(5, '-'));
    // Unlike the JSON form, keys are sorted, booleans are written the Python way and the degree
    // sign is printed as it is, while the line break is still shown as \n. The outer dictionary is
    // too long for one line and is split with one key per line and a one-space indent; the short
    // metadata dictionary stays whole.
    EXPECT_EQ(out.str(),
              "-----\n"
              "{'artifacts': [],\n"
              " 'content': 'Jakarta: 31°C\\nhumid',\n"
              " 'context_id': 'c1',\n"
              " 'final': True,\n"
              " 'metadata': {'kind': 'final_response', 'time': 0.5},\n"
              " 'status': 'success',\n"
              " 'task_id': 't1',\n"
              " 'task_state': 'completed'}\n"
              "-----\n");
    // Just three fields are set, and just those three are printed: unset fields do not show up as
    // None.
    A2AClientChunk error;
    error.status = "error";
    error.error_type = "client_side_exception";
    error.message = "An unexpected error occurred: refused";
    std::ostringstream e;
    clients::print_framed_chunk(e, error, "-");
    EXPECT_EQ(e.str(),
              "-\n{'error_type': 'client_side_exception',\n 'message': 'An unexpected error occurred: refused',\n"
              " 'status': 'error'}\n-\n");
}

// ---- artifact entry of the artifact clients

std::string entry_report(const std::string& entry_json) {
    std::ostringstream out;
    // Taking the entry as JSON text lets a case tell an absent member from one that is null, which
    // the report prints differently.
    clients::report_artifact_entry(out, json::parse(entry_json));
    return out.str();
}

// Name and type are printed first: absent gives "unknown", null gives "None". Absent, null or
// empty file_data ends the entry there. Otherwise the type picks the line: an image/ prefix gives
// the decoded size, text/csv a preview, and other types a general notice. The comparison is
// case-sensitive and text/csv must match in full, so IMAGE/PNG and "text/csv; charset=utf-8" both
// get the notice.
TEST(ArtifactEntryReport, Branches) {
    // Longer than the preview, so the cut at 200 characters shows.
    const std::string csv250(250, 'x');
    std::string multibyte;
    // The character takes two bytes in UTF-8, so 210 of them make 420 bytes. The preview must
    // count characters: 200 of them are the first 400 bytes, while a cut at 200 bytes would show
    // just 100.
    for (int i = 0; i < 210; ++i) multibyte += "é";
    // Sizes are those of the decoded data: AAAA is four base64 characters and three bytes. The
    // preview ends in "..." even when nothing was cut. Failures while handling the data, including
    // a null type that has no startswith, become a "Could not decode" line below the name and type
    // already printed.
    struct Case {
        std::string entry;
        std::string expected;
    } cases[] = {
        {R"({"name": "img", "mime_type": "image/png", "file_data": "AAAA"})",
         "Name: img\nType: image/png\nImage size: 3 bytes\n"},
        {R"({"name": "t", "mime_type": "text/csv", "file_data": ")" + b64("a,b\n1,2\n") + R"("})",
         "Name: t\nType: text/csv\nCSV Preview (first 200 chars): a,b\n1,2\n...\n"},
        {R"({"name": "t", "mime_type": "text/csv", "file_data": ")" + b64(csv250) + R"("})",
         "Name: t\nType: text/csv\nCSV Preview (first 200 chars): " + std::string(200, 'x') + "...\n"},
        {R"({"name": "t", "mime_type": "text/csv", "file_data": ")" + b64(multibyte) + R"("})",
         "Name: t\nType: text/csv\nCSV Preview (first 200 chars): " + multibyte.substr(0, 400) + "...\n"},
        {R"({"name": "p", "mime_type": "text/csv; charset=utf-8", "file_data": "AAAA"})",
         "Name: p\nType: text/csv; charset=utf-8\nFile data available (base64 encoded)\n"},
        {R"({"name": "p", "mime_type": "IMAGE/PNG", "file_data": "AAAA"})",
         "Name: p\nType: IMAGE/PNG\nFile data available (base64 encoded)\n"},
        {R"({"name": "p", "mime_type": "application/pdf", "file_data": "AAAA"})",
         "Name: p\nType: application/pdf\nFile data available (base64 encoded)\n"},
        {R"({})", "Name: unknown\nType: unknown\n"},
        {R"({"name": "e", "mime_type": "image/png", "file_data": ""})", "Name: e\nType: image/png\n"},
        {R"({"name": null, "mime_type": null, "file_data": null})", "Name: None\nType: None\n"},
        {R"({"name": "n", "mime_type": null, "file_data": "AAAA"})",
         "Name: n\nType: None\nCould not decode file data: 'NoneType' object has no attribute 'startswith'\n"},
        {R"({"name": "b", "mime_type": "text/csv", "file_data": "AA*A"})",
         "Name: b\nType: text/csv\nCould not decode file data: Non-base64 digit found\n"},
        {R"({"name": "b", "mime_type": "image/png", "file_data": "AAAAA"})",
         "Name: b\nType: image/png\nCould not decode file data: Incorrect padding\n"},
        {R"({"name": "u", "mime_type": "text/csv", "file_data": ")" + b64("ok\xff") + R"("})",
         "Name: u\nType: text/csv\nCould not decode file data: 'utf-8' codec can't decode byte 0xff in position 2: "
         "invalid start byte\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(entry_report(c.entry), c.expected);
    }
}

TEST(ArtifactEntryReport, Utf8DecoderNamesTheFirstBadByte) {
    // The position is that of the byte which starts the bad sequence, not of the byte that breaks
    // it: in e2 28 a1 the fault is 28, yet e2 at position 0 is named. c0 can start no valid
    // sequence, ed a0 would encode a surrogate, and a c3 at the very end lacks its second byte.
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"a\xc3", "'utf-8' codec can't decode byte 0xc3 in position 1: unexpected end of data"},
        {"\xe2\x28\xa1", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
        {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            clients::decode_utf8(c.bytes);
            // ADD_FAILURE records the failure and lets the loop go on, where FAIL would leave the
            // remaining byte strings untried.
            ADD_FAILURE() << "decoded";
        } catch (const clients::DecodeError& e) {
            EXPECT_EQ(e.text, c.error);
        }
    }
    // Valid text comes back unchanged, here with a two-byte and a four-byte character.
    EXPECT_EQ(clients::decode_utf8("°C 🌤"), "°C 🌤");
}

// ---- the coordinator's and the hierarchy's report

std::string artifacts_report(const std::string& reply, const clients::ArtifactReportTexts& texts) {
    std::ostringstream out;
    // The label is fixed, so the expected texts of the tests using this helper contain "Combined
    // Request".
    clients::handle_artifacts(out, json::parse(reply), "Combined Request", texts);
    return out.str();
}

TEST(ArtifactsReport, NothingToReport) {
    // Absent, empty and null lists count alike as nothing received. A value of the wrong type is
    // not treated this way; it throws, as a later test shows.
    for (const char* reply : {R"({})", R"({"artifacts": []})", R"({"artifacts": null})"}) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(artifacts_report(reply, clients::COORDINATOR_REPORT), "No artifacts received from Combined Request\n");
        EXPECT_EQ(artifacts_report(reply, clients::HIERARCHY_REPORT), "No artifacts generated for Combined Request\n");
    }
}

TEST(ArtifactsReport, BlocksOfBothCopies) {
    // Splitting at line breaks gives seven lines: the header, five more with a blank one among
    // them, and an empty one after the final break. The report takes the first three and leaves
    // out blank ones, so two are printed, and 7 - 3 = 4 remain for the "more lines" count.
    const std::string csv = b64("Name,Age,City\nAna,30,Oslo\n\nBo,41,Rome\nCy,22,Lima\nDi,35,Kyiv\n");
    // One artifact for each kind of block. The null description prints as None, while the empty
    // object gets the default texts. AAAAAA== decodes to four bytes, and @@@@ contains no base64
    // digit at all.
    const std::string reply = R"({"artifacts": [
        {"name": "sample_data", "mime_type": "text/csv", "file_data": ")" + csv + R"(", "description": null},
        {},
        {"name": "hello", "mime_type": "image/png", "file_data": "AAAAAA==", "description": "An image"},
        {"name": "doc", "mime_type": "application/pdf", "file_data": "QUJD", "description": "d"},
        {"name": "bad", "mime_type": "text/csv", "file_data": "@@@@", "description": "d"}]})";
    // The part both reports share, with VERB standing where their headings differ.
    const std::string common_head =
        "\n--- 5 Artifacts VERB Combined Request ---\n"
        "Artifact 1:\n  Name: sample_data\n  Type: text/csv\n  Description: None\n"
        "  CSV Content (7 lines):\n    Name,Age,City\n    Ana,30,Oslo\n    ... and 4 more lines\n\n"
        "Artifact 2:\n  Name: unknown\n  Type: unknown\n  Description: No description\n  No file data available\n\n"
        "Artifact 3:\n  Name: hello\n  Type: image/png\n  Description: An image\n  Image size: 4 bytes\n"
        "  Image format: image/png\n\n"
        "Artifact 4:\n  Name: doc\n  Type: application/pdf\n  Description: d\n";
    // The undecodable artifact costs its block one error line, and the closing line still follows.
    const std::string tail =
        "Artifact 5:\n  Name: bad\n  Type: text/csv\n  Description: d\n  Could not decode file data: Non-base64 digit "
        "found\n\n--- End Artifacts ---\n";
    // Works on a copy, so the shared text keeps its placeholder for the second call. The
    // placeholder must be present: a failed find would make replace throw std::out_of_range.
    auto with_verb = [&](std::string verb) {
        std::string s = common_head;
        s.replace(s.find("VERB"), 4, verb);
        return s;
    };
    EXPECT_EQ(artifacts_report(reply, clients::COORDINATOR_REPORT),
              with_verb("Received from") + "  File data available (base64 encoded)\n\n" + tail);
    // The hierarchy's report gives the length of the encoded text, so QUJD counts as 4 characters
    // although it decodes to three bytes.
    EXPECT_EQ(artifacts_report(reply, clients::HIERARCHY_REPORT),
              with_verb("Generated by") + "  File data size: 4 characters (base64 encoded)\n\n" + tail);
}

TEST(ArtifactsReport, ShortCsvAndTextArtifact) {
    // Exactly three lines, the most the preview shows, so no "more lines" line is added.
    const std::string three = b64("h\nr1\nr2");
    std::ostringstream out;
    clients::print_artifact_info(out, json::parse(R"({"mime_type": "text/csv", "file_data": ")" + three + R"("})"),
                                 clients::COORDINATOR_REPORT);
    EXPECT_EQ(out.str(),
              "  Name: unknown\n  Type: text/csv\n  Description: No description\n  CSV Content (3 lines):\n    h\n"
              "    r1\n    r2\n\n");
    ArtifactInfo text_artifact;
    text_artifact.artifact_id = "a1";
    text_artifact.name = "final_response";
    text_artifact.content_type = "text";
    std::ostringstream t;
    // The dumped artifact contains mime_type and description as null, hence "None" where the bare
    // JSON object above gets the default texts. The content_type "text" is not used as a
    // substitute for the missing type.
    clients::print_artifact_info(t, text_artifact.model_dump(), clients::HIERARCHY_REPORT);
    EXPECT_EQ(t.str(), "  Name: final_response\n  Type: None\n  Description: None\n  No file data available\n\n");
}

// Undecodable file data becomes a line in the report, but a reply of the wrong shape is an
// exception: a string in place of the list gives a TypeError, and a number in place of an artifact
// an AttributeError. Callers must be ready for both.
TEST(ArtifactsReport, ErrorsOutsideTheGuardReachTheCaller) {
    std::ostringstream out;
    EXPECT_THROW(clients::handle_artifacts(out, json::parse(R"({"artifacts": "x"})"), "T", clients::COORDINATOR_REPORT),
                 velk::TypeError);
    EXPECT_THROW(clients::handle_artifacts(out, json::parse(R"({"artifacts": [1]})"), "T", clients::COORDINATOR_REPORT),
                 velk::AttributeError);
}

// ---- per-chunk rules of the streaming clients

A2AClientChunk chunk_of(const std::string& text) {
    // Members may be missing from the text, even status, so a case states just what its rule looks
    // at.
    return json::value_to<A2AClientChunk>(json::parse(text));
}

// The steps share one gatherer, so their order counts. A working chunk with text returns a log
// record and adds nothing to the answer, even when marked final. Completed text is appended
// without a separator and returns no record. Failed chunks, error chunks and chunks without a
// state do neither.
TEST(StreamingRules, StateTrackingGathersCompletedTextAndLogsWorkingText) {
    clients::AnswerGatherer g;
    struct Step {
        const char* chunk;
        std::optional<std::string> record;
    } steps[] = {
        {R"({"status": "success", "task_state": "working", "content": ""})", std::nullopt},
        {R"({"status": "success", "task_state": "working", "content": "Processing with tools: get_weather"})",
         "Event Working: Processing with tools: get_weather"},
        {R"({"status": "success", "task_state": "working", "content": "streamed", "final": true})",
         "Event Working: streamed"},
        {R"({"status": "success", "task_state": "completed", "content": "A"})", std::nullopt},
        {R"({"status": "success", "task_state": "failed", "content": "boom"})", std::nullopt},
        {R"({"status": "success", "content": "no state"})", std::nullopt},
        {R"({"status": "error", "error_type": "client_side_exception", "message": "m"})", std::nullopt},
        {R"({"status": "success", "task_state": "completed", "content": "B"})", std::nullopt},
        {R"({"status": "success", "task_state": "completed", "content": ""})", std::nullopt},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.chunk);
        EXPECT_EQ(g.see(chunk_of(s.chunk)), s.record);
    }
    // "A" and "B" are joined although failed, stateless and error chunks came between them: those
    // neither reset nor end the gathering.
    EXPECT_EQ(g.agent_result, "AB");
}

TEST(StreamingRules, PrintingPairPrintsOneLinePerChunk) {
    std::ostringstream out;
    // The second and third chunks have no content and still print an empty line each, and the
    // error's message is not shown. The line break inside the first content is written as it is.
    for (const char* c : {R"({"content": "two\nlines"})", R"({"status": "success"})",
                          R"({"status": "error", "message": "m"})", R"({"content": "end"})"})
        clients::print_content_line(out, chunk_of(c));
    EXPECT_EQ(out.str(), "two\nlines\n\n\nend\n");
}

// Empty content prints no line, and absent or empty metadata prints none either, so an error chunk
// with neither leaves the output empty. Metadata keeps its own order, b before a in the last case,
// unlike the framed form, which sorts.
TEST(StreamingRules, MetadataRule) {
    struct Case {
        const char* chunk;
        const char* printed;
    } cases[] = {
        {R"({"content": "", "metadata": {"kind": "status", "n": 1.0, "ok": true, "x": null}})",
         "Metadata: {'kind': 'status', 'n': 1.0, 'ok': True, 'x': None}\n\n"},
        {R"({"content": "text"})", "text\n"},
        {R"({"content": "text", "metadata": {}})", "text\n"},
        {R"({"status": "error", "error_type": "client_side_exception", "message": "m"})", ""},
        {R"({"content": "it's", "metadata": {"b": "it's", "a": "q"}})", "it's\nMetadata: {'b': \"it's\", 'a': 'q'}\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::ostringstream out;
        clients::print_content_and_metadata(out, chunk_of(c.chunk));
        EXPECT_EQ(out.str(), c.printed);
    }
}

TEST(StreamingRules, ArtifactChunkRule) {
    // The content line comes first, then a "Received" heading for each artifact and a single "End"
    // line after the last one. The first case uses the raw string delimiter j because its content
    // has a closing parenthesis right before a quote, which would end a plain raw string early.
    struct Case {
        std::string chunk;
        std::string printed;
    } cases[] = {
        {R"j({"status": "success", "content": "File artifact: img.png (4 bytes base64 data)", "artifacts": [
             {"name": "img", "mime_type": "image/png", "file_data": "AAAA"}]})j",
         "File artifact: img.png (4 bytes base64 data)\n\n--- Artifact Received ---\nName: img\nType: image/png\n"
         "Image size: 3 bytes\n--- End Artifact ---\n\n"},
        {R"({"status": "success", "content": "", "artifacts": [{"name": "a", "mime_type": "image/png", "file_data": "AAAA"},
             {"name": "b", "content_type": "text"}]})",
         "\n--- Artifact Received ---\nName: a\nType: image/png\nImage size: 3 bytes\n"
         "\n--- Artifact Received ---\nName: b\nType: None\n--- End Artifact ---\n\n"},
        {R"({"status": "success", "content": "only text", "artifacts": []})", "only text\n"},
        {R"({"status": "success", "content": "only text"})", "only text\n"},
        {R"({"status": "error", "error_type": "client_side_exception", "message": "m"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::ostringstream out;
        clients::print_artifact_chunk(out, chunk_of(c.chunk));
        EXPECT_EQ(out.str(), c.printed);
    }
}

// An error chunk or a task that failed, was canceled or was rejected makes the stream fail.
// Otherwise it needs an end: a completed or input-required state, or a chunk marked final even
// while the state is still working. Completed is enough with final set to false.
TEST(StreamingRules, AStreamFailsOnAnErrorChunkAFailedTaskOrNoFinalState) {
    const char* working = R"({"status": "success", "task_state": "working", "content": "Looking...", "final": false})";
    // The reported text is the error chunk's message or the failed task's content. With empty
    // content a sentence naming the state takes its place, and after two failures the first one is
    // kept.
    struct Case {
        const char* name;
        std::vector<const char*> chunks;
        int status;
        std::string err;
    } cases[] = {
        {"empty", {}, 1, "The stream ended without a final state.\n"},
        {"only progress", {working}, 1, "The stream ended without a final state.\n"},
        {"completed", {working, R"({"status": "success", "task_state": "completed", "content": "ok", "final": false})"}, 0, ""},
        {"final artifact", {R"({"status": "success", "task_state": "working", "content": "a", "final": true})"}, 0, ""},
        {"input required", {R"({"status": "success", "task_state": "input-required", "content": "Which city?"})"}, 0, ""},
        {"error chunk",
         {working, R"({"status": "error", "error_type": "client_side_exception", "message": "An unexpected error occurred: refused"})"},
         1, "An unexpected error occurred: refused\n"},
        {"failed", {working, R"({"status": "success", "task_state": "failed", "content": "Model down."})"}, 1, "Model down.\n"},
        {"canceled, no text", {R"({"status": "success", "task_state": "canceled", "content": ""})"}, 1,
         "The remote task ended as 'canceled'.\n"},
        {"rejected", {R"({"status": "success", "task_state": "rejected", "content": "No."})"}, 1, "No.\n"},
        {"failed, then canceled: the first report",
         {R"({"status": "success", "task_state": "failed", "content": "First."})",
          R"({"status": "success", "task_state": "canceled", "content": "Second."})"},
         1, "First.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, because it remembers the first failure and whether an end was
        // seen.
        clients::StreamEnd end;
        for (const char* chunk : c.chunks) end.see(chunk_of(chunk));
        std::ostringstream err;
        // failed() and report() must agree: status 1 comes with a text on the stream, status 0
        // with no output.
        EXPECT_EQ(end.failed(), c.status == 1);
        EXPECT_EQ(end.report(err), c.status);
        EXPECT_EQ(err.str(), c.err);
    }
}

// The stream rules applied to a lone result, with the failure text returned instead of printed and
// nullopt meaning success. The error result here has no message, so its content is used. A result
// still in the working state fails with the same sentence as a stream that breaks off.
TEST(StreamingRules, AOneResultCallFailsOnAnErrorResultAFailedTaskOrNoFinalState) {
    struct Case {
        const char* result;
        std::optional<std::string> failure;
    } cases[] = {
        {R"({"status": "success", "task_state": "completed", "content": "ok", "final": false})", std::nullopt},
        {R"({"status": "error", "task_state": "failed", "content": "Error during message sending: x", "final": true})",
         "Error during message sending: x"},
        {R"({"status": "success", "task_state": "failed", "content": "Model down.", "final": false})", "Model down."},
        {R"({"status": "success", "task_state": "working", "content": "Looking...", "final": false})",
         "The stream ended without a final state."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(clients::result_failure(chunk_of(c.result)), c.failure);
    }
}

}  // namespace
