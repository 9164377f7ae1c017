/*
 * Pins how ArtifactHandler turns a payload, a name and options into a result text plus an artifact
 * record, and when it answers from its cache instead. Payloads arrive as text or raw bytes, and
 * the MIME type, given or inferred from the name, decides whether text is base64-encoded or taken
 * as base64 already. The finished data, the name and the MIME type together identify a cache
 * entry. Tests that create artifacts build their own handler, so the cache counts they check start
 * from zero.
 */
#include "velk_agents/utils/artifact_helpers.hpp"

#include "log_capture.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_agents::utils;
namespace json = boost::json;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns a reference into the argument, so the response must outlive its use; at() and
// as_object() throw if the key is missing or is not an object, which fails the test.
const json::object& artifact_of(const json::object& r) { return r.at("artifact").as_object(); }

// No MIME type is passed, so text/csv has to come from the .csv ending, and as a text type it
// makes the handler encode the string.
TEST(ArtifactHandler, TextFromCsvName) {
    ArtifactHandler h;
    auto r = h.create_artifact("Table ready", std::string("a,b\n1,é\n"), "table.csv",
                               {.artifact_description = "A table"});
    // Boost.JSON compares objects without regard to key order, so the order of the response keys
    // needs this separate check.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "artifact"}));
    EXPECT_EQ(r.at("result"), "Table ready");
    EXPECT_EQ(artifact_of(r), (json::object{{"artifact_type", "file"},
                                            {"data", velk::base64_encode("a,b\n1,é\n")},
                                            {"name", "table.csv"},
                                            {"description", "A table"},
                                            {"mime_type", "text/csv"},
                                            {"metadata", nullptr}}));
}

// Raw bytes are encoded whatever the type, while text is encoded only for text-like types and
// otherwise must already be base64. So "aGk=" named blob.xyz stays "aGk=", but named x.txt it
// becomes "YUdrPQ==", and decoding once gives back the four characters the caller passed.
TEST(ArtifactHandler, EncodingByMimeType) {
    const std::string b64_of_png = velk::base64_encode("\x89PNG");
    struct Case {
        const char* trace;
        ArtifactData data;
        std::string name;
        std::optional<std::string> mime;
        std::string want_mime;
        std::string want_data;
    };
    // Each hex escape ends at the first character that is not a hex digit, so "h\xffi" is three
    // bytes and "\x89PNG" is four. A change to the letter after an escape can silently alter the
    // byte.
    std::vector<Case> cases = {
        {"bytes, text-like: encoded unchanged", bytes_of("h\xffi"), "notes.txt", std::nullopt,
         "text/plain", velk::base64_encode("h\xffi")},
        {"bytes, binary", bytes_of("\x89PNG"), "img.png", std::nullopt, "image/png", b64_of_png},
        {"text, binary: taken as base64", b64_of_png, "img.png", std::nullopt, "image/png", b64_of_png},
        {"text, unknown extension: base64 as is", std::string("aGk="), "blob.xyz", std::nullopt,
         "application/octet-stream", "aGk="},
        {"text that already is base64 but text-like: encoded again", std::string("aGk="), "x.txt",
         std::nullopt, "text/plain", velk::base64_encode("aGk=")},
        {"empty mime behaves like none", std::string("x"), "x.md", std::string(""), "text/markdown",
         velk::base64_encode("x")},
        {"explicit mime in other case is binary and kept", std::string("aGk="), "x.txt",
         std::string("TEXT/PLAIN"), "TEXT/PLAIN", "aGk="},
        {"json text from UTF-8", std::string("{\"a\": 1}"), "x.bin", std::string("application/json"),
         "application/json", velk::base64_encode("{\"a\": 1}")},
        {"xml text as base64", std::string("PGEvPg=="), "x.bin", std::string("application/xml"),
         "application/xml", "PGEvPg=="},
        {"explicit mime is not validated", std::string("x"), "x.png", std::string("text/whatever"),
         "text/whatever", velk::base64_encode("x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        // The two img.png rows end in the same data, name and type. With one handler for all rows
        // the second would come from the cache, and its own path through the encoding rules would
        // go untested.
        ArtifactHandler h;
        auto r = h.create_artifact("r", c.data, c.name, {.mime_type = c.mime});
        EXPECT_EQ(artifact_of(r).at("mime_type"), c.want_mime.c_str());
        EXPECT_EQ(artifact_of(r).at("data"), c.want_data.c_str());
    }
}

// The .xyz ending is unknown, so the type falls back to binary and the text has to be valid
// base64; the space and the exclamation mark make it fail.
TEST(ArtifactHandler, BinaryTextThatIsNotBase64Fails) {
    ArtifactHandler h;
    try {
        h.create_artifact("r", std::string("not base64!"), "file.xyz");
        FAIL();
    } catch (const velk::ValidationError& e) {
        EXPECT_STREQ(e.what(), "Artifact.data must be a valid base64-encoded string");
    }
    // The failed call must leave no entry behind, or a later identical call could be answered with
    // a record that never passed validation.
    EXPECT_EQ(h.get_cache_size(), 0u);
}

// Follows one handler through hits and misses; the entry count goes 1, 1, 2, 2, 2, 0, 1. The
// description is not part of the key, so a call that differs only there is a hit.
TEST(ArtifactHandler, Deduplication) {
    ArtifactHandler h;
    auto first = h.create_artifact("first", std::string("a,b"), "t.csv", {.artifact_description = "one"});
    auto second = h.create_artifact("second", std::string("a,b"), "t.csv", {.artifact_description = "two"});
    // On a hit the caller's own message is replaced by this notice, which is how the later steps
    // tell a cached answer from a built one.
    EXPECT_EQ(second.at("result"), "Using cached artifact: t.csv");
    EXPECT_EQ(second.at("artifact"), first.at("artifact"));
    // A hit returns the stored record as it was first built, so the second description is not
    // merged into it.
    EXPECT_EQ(artifact_of(second).at("description"), "one");
    EXPECT_EQ(h.get_cache_size(), 1u);

    // Same data and name, other MIME type: another entry.
    auto third = h.create_artifact("third", std::string("a,b"), "t.csv", {.mime_type = "text/plain"});
    EXPECT_EQ(third.at("result"), "third");
    EXPECT_EQ(h.get_cache_size(), 2u);

    // Text and its UTF-8 bytes give the same data, so the bytes come from the cache.
    auto from_bytes = h.create_artifact("bytes", bytes_of("a,b"), "t.csv");
    // No type is given here, so text/csv is inferred and the first entry matches, not the
    // text/plain one added by the third call.
    EXPECT_EQ(from_bytes.at("result"), "Using cached artifact: t.csv");
    EXPECT_EQ(h.get_cache_size(), 2u);

    // Without de-duplication nothing is read or written.
    auto fresh = h.create_artifact("fresh", std::string("a,b"), "t.csv", {.enable_deduplication = false});
    EXPECT_EQ(fresh.at("result"), "fresh");
    EXPECT_EQ(h.get_cache_size(), 2u);

    h.clear_cache();
    EXPECT_EQ(h.get_cache_size(), 0u);
    auto rebuilt = h.create_artifact("again", std::string("a,b"), "t.csv");
    // The same input was a hit before the clear, so getting the caller's message back proves that
    // the record was built anew.
    EXPECT_EQ(rebuilt.at("result"), "again");
    EXPECT_EQ(h.get_cache_size(), 1u);
}

TEST(ArtifactHandler, NoDeduplicationNeverCaches) {
    ArtifactHandler h;
    for (int i = 0; i < 3; ++i) {
        auto r = h.create_artifact("r" + std::to_string(i), std::string("same"), "s.txt",
                                   {.enable_deduplication = false});
        // With caching on, the second and third rounds would return the cached notice instead of
        // "r1" and "r2".
        EXPECT_EQ(r.at("result"), ("r" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(h.get_cache_size(), 0u);
}

// The key is the SHA-256 of data, name and MIME type joined by colons, so three empty parts still
// hash the two separators.
TEST(ArtifactHandler, Hash) {
    EXPECT_EQ(ArtifactHandler::generate_artifact_hash("", "", ""), velk::sha256_hex("::"));
    // The SHA-256 of "::" (FIPS 180-4), written out so the digest form itself is pinned.
    EXPECT_EQ(ArtifactHandler::generate_artifact_hash("", "", ""),
              "71546855d6279ef70d20909b292c42c2dcb02cd06bde01485da52d13e304ebf4");
    // The enum member is passed where text is expected and enters the hash as its value, text/csv,
    // not as its name.
    EXPECT_EQ(ArtifactHandler::generate_artifact_hash("aGk=", "a:b", velk_agents::a2a::MimeType::TEXT_CSV),
              velk::sha256_hex("aGk=:a:b:text/csv"));
    // The input is the plain joined text, nothing escaped: the executor keys on exactly this.
    EXPECT_EQ(ArtifactHandler::generate_artifact_hash("a:b", "c", "d"),
              ArtifactHandler::generate_artifact_hash("a", "b:c", "d"));
    auto h = ArtifactHandler::generate_artifact_hash("x", "y", "z");
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The text check is exact: a lower-case "text/" prefix or the full string "application/json". A
// charset parameter or a capital letter makes a type binary, and text sent with such a type must
// then already be base64. Extension lookup, by contrast, ignores case.
TEST(ArtifactHandler, SmallOperations) {
    EXPECT_EQ(ArtifactHandler::create_error_response(""), "Error: ");
    EXPECT_EQ(ArtifactHandler::create_error_response("boom"), "Error: boom");
    EXPECT_TRUE(ArtifactHandler::_is_text_mime("text/x-anything"));
    EXPECT_TRUE(ArtifactHandler::_is_text_mime("application/json"));
    EXPECT_FALSE(ArtifactHandler::_is_text_mime("application/json; charset=utf-8"));
    EXPECT_FALSE(ArtifactHandler::_is_text_mime("Text/plain"));
    EXPECT_FALSE(ArtifactHandler::_is_text_mime("application/xml"));
    EXPECT_EQ(ArtifactHandler::_infer_mime_type("a.PDF", std::nullopt), "application/pdf");
    EXPECT_EQ(ArtifactHandler::_infer_mime_type("a.pdf", std::string("x/y")), "x/y");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(ArtifactHandler, DeprecatedBuildersForwardAndWarnOnce) {
    // The capture has to be in place before the first deprecated call, because a notice that is
    // logged only once could not be caught afterwards.
    velk_test::ScopedCapture capture("velk_agents.utils.artifact_helpers");
    ArtifactHandler h;
    // De-duplication is off so that the records can be compared whole: a cache hit would change
    // the result text from "r" to the cached notice.
    auto a = h.create_file_artifact("r", bytes_of("abc"), "f.bin", {.enable_deduplication = false});
    auto b = h.create_file_artifact("r", bytes_of("abc"), "f.bin", {.enable_deduplication = false});
    EXPECT_EQ(a, h.create_artifact("r", bytes_of("abc"), "f.bin", {.enable_deduplication = false}));
    EXPECT_EQ(a, b);
    auto t = h.create_text_artifact("r", std::string("hello"), "h.txt", {.artifact_description = "d"});
    EXPECT_EQ(artifact_of(t).at("data"), velk::base64_encode("hello").c_str());
    EXPECT_EQ(artifact_of(t).at("description"), "d");
    EXPECT_EQ(h.get_cache_size(), 1u);  // options reach create_artifact
    // Repeats the deprecated text call, so that the count of one below shows the second call
    // stayed silent.
    h.create_text_artifact("r", std::string("hello2"), "h.txt");
    auto warnings = capture.warnings();
    // Only this test calls the deprecated methods: each notice appears once.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Call to deprecated method create_file_artifact. (Use create_artifact(...) "
                         "which handles text and binary.) -- Deprecated since version 0.4.0."),
              1);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.find("create_text_artifact") != std::string::npos; }),
              1);
}
#pragma GCC diagnostic pop

}  // namespace
