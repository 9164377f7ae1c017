/*
 * Pins the MIME type enum, the two lookup tables between extensions and types, and the Artifact
 * record with its base64 check. File names lead to a type through the first table, and types lead
 * back to a single extension through the second. An Artifact is checked when it is read from JSON
 * or when validate() is called. The fixed counts and orders tie the enum and both tables together,
 * so a new type usually means changes in several tests.
 */
#include "velk_agents/a2a.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace {

using namespace velk_agents::a2a;
namespace json = boost::json;

TEST(MimeType, MembersAreTheirText) {
    // Adding or removing a member means updating this count and the one for distinct values below.
    EXPECT_EQ(MimeType::members().size(), 43u);
    EXPECT_EQ(MimeType::TEXT_CSV, "text/csv");
    EXPECT_EQ(MimeType::APPLICATION_TAR, "application/x-tar");
    EXPECT_EQ(MimeType::IMAGE_SVG.value(), "image/svg+xml");
    EXPECT_EQ(MimeType::members().front(), MimeType::TEXT_PLAIN);
    EXPECT_EQ(MimeType::members().back(), MimeType::FONT_WOFF2);
    EXPECT_EQ(MimeType::AUDIO_MP3.name(), "AUDIO_MP3");
    EXPECT_EQ(MimeType::parse("image/png"), MimeType::IMAGE_PNG);
    try {
        MimeType::parse("IMAGE/PNG");
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "'IMAGE/PNG' is not a valid MimeType");
    }
    std::unordered_set<std::string_view> texts;
    for (const auto& m : MimeType::members()) {
        // Each value must parse back to its own member; if two members shared a text, one of them
        // would fail here.
        EXPECT_EQ(MimeType::parse(m.value()), m);
        texts.insert(m);
    }
    EXPECT_EQ(texts.size(), 43u);  // every value distinct

    EXPECT_EQ(ArtifactType::FILE, "file");
    EXPECT_EQ(ArtifactType::DATA, "data");
    EXPECT_EQ(ArtifactType::TEXT, "text");
    EXPECT_EQ(ArtifactType::members().size(), 3u);
    EXPECT_EQ(json::value_from(ArtifactType::DATA), json::value("data"));
}

// The 45 extensions cover 41 types, so four extensions share a type with another one. The 41 are
// the 43 members less application/xml and application/octet-stream; .xml belongs to text/xml, and
// octet-stream is only the fallback.
TEST(ExtensionTables, ContentsAndOrder) {
    EXPECT_EQ(EXTENSION_TO_MIME_TYPE.size(), 45u);
    EXPECT_EQ(EXTENSION_TO_MIME_TYPE.entries.front().first, ".txt");
    EXPECT_EQ(EXTENSION_TO_MIME_TYPE.entries.back().first, ".woff2");
    EXPECT_EQ(*EXTENSION_TO_MIME_TYPE.find(".xml"), MimeType::TEXT_XML);
    for (const auto& [ext, mime] : EXTENSION_TO_MIME_TYPE) {
        EXPECT_NE(mime, MimeType::APPLICATION_XML);
        EXPECT_NE(mime, MimeType::APPLICATION_OCTET_STREAM);
    }

    EXPECT_EQ(MIME_TYPE_TO_EXTENSION.size(), 41u);
    // Ordered by first appearance; every member but the two without extensions appears.
    std::vector<std::string_view> order;
    for (const auto& [mime, ext] : MIME_TYPE_TO_EXTENSION) order.push_back(mime);
    // The expected order comes from the enum, so a new type with an extension needs the same
    // relative place in the extension table as among the members.
    std::vector<std::string_view> expected;
    for (const auto& m : MimeType::members())
        if (m != MimeType::APPLICATION_XML && m != MimeType::APPLICATION_OCTET_STREAM) expected.push_back(m);
    EXPECT_EQ(order, expected);
}

// Only the part from the last dot counts, in any letter case: "archive.tar.gz" gives ".gz" and so
// gzip, not tar. A name that is nothing but ".csv" still counts as an extension, while a dot in a
// directory name finds no type. No match gives octet-stream rather than an error.
TEST(MimeLookups, FromFilename) {
    struct Case {
        const char* name;
        MimeType want;
    };
    const Case cases[] = {
        {"data.csv", MimeType::TEXT_CSV},
        {"image.png", MimeType::IMAGE_PNG},
        {"unknown.xyz", MimeType::APPLICATION_OCTET_STREAM},
        {"README", MimeType::APPLICATION_OCTET_STREAM},
        {"trailing.", MimeType::APPLICATION_OCTET_STREAM},
        {"archive.tar.gz", MimeType::APPLICATION_GZIP},
        {"PHOTO.JPG", MimeType::IMAGE_JPEG},
        {".csv", MimeType::TEXT_CSV},
        {"my.dir/file", MimeType::APPLICATION_OCTET_STREAM},
        {"report.Markdown", MimeType::TEXT_MARKDOWN},
        {"notes.xml", MimeType::TEXT_XML},
        {"", MimeType::APPLICATION_OCTET_STREAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_mime_type_from_filename(c.name), c.want);
    }
}

// The type must match exactly, so another case, a parameter or a leading space finds nothing.
// Going back does not always restore the original ending: "PHOTO.JPG" maps to image/jpeg, which
// returns ".jpeg".
TEST(MimeLookups, ExtensionFromMimeType) {
    struct Case {
        const char* mime;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"text/csv", ".csv"},      {"image/png", ".png"},         {"text/html", ".htm"},
        {"image/jpeg", ".jpeg"},   {"image/tiff", ".tif"},        {"text/markdown", ".markdown"},
        {"unknown/type", std::nullopt}, {"application/xml", std::nullopt},
        {"application/octet-stream", std::nullopt}, {"TEXT/CSV", std::nullopt},
        {"text/csv; charset=utf-8", std::nullopt}, {" text/csv", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime);
        EXPECT_EQ(get_extension_from_mime_type(c.mime), c.want);
    }
    EXPECT_EQ(get_extension_from_mime_type(MimeType::FONT_WOFF2), ".woff2");
}

// A function of its own, so that FAIL() leaves only this call and the loop over the bad strings
// goes on.
void expect_base64_error(const std::string& data) {
    try {
        Artifact::validate_base64(data);
        FAIL() << "accepted '" << data << "'";
    } catch (const velk::ValidationError& e) {
        EXPECT_STREQ(e.what(), "Artifact.data must be a valid base64-encoded string");
        EXPECT_TRUE(e.cause()) << "the decoding error is kept as the cause";
    }
}

TEST(Artifact, Base64Validation) {
    for (std::string ok : {"", "aGk=", "aGVsbG8=", "YWJj", "+/+/", "YQ=="}) {
        SCOPED_TRACE(ok);
        EXPECT_EQ(Artifact::validate_base64(ok), ok);
    }
    // The rows cover white space, the URL-safe letters, missing or surplus padding and data after
    // padding. "aGVsbG8" has seven characters where a multiple of four is needed. "aGk=aGk=" has a
    // fitting length but padding in the middle, and "ab\xc3\xa9" is four bytes long, so only the
    // alphabet rules it out.
    for (std::string bad : {"aGVs bG8=", "aGVs\nbG8=", "ab-_", "aGk", "aGVsbG8", "a", "=aGk",
                            "aGk=aGk=", "YQ==YQ==", "YQ=a", "YQ===", "ab\xc3\xa9", "aGVsbG8=\n"}) {
        SCOPED_TRACE(bad);
        expect_base64_error(bad);
    }
    // Everything the runtime encoder makes passes.
    for (std::string raw : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
        // The lengths differ in how much padding they need: "a" gives "YQ==", "ab" gives "YWI="
        // and "abc" gives "YWJj".
        auto b64 = velk::base64_encode(raw);
        EXPECT_EQ(Artifact::validate_base64(b64), b64);
    }
}

TEST(Artifact, DefaultsAndPayload) {
    auto a = json::value_to<Artifact>(json::parse(R"({"data": "aGk=", "name": "n.txt", "mime_type": "text/plain"})"));
    EXPECT_EQ(a.artifact_type, ArtifactType::FILE);
    EXPECT_EQ(a.description, "");
    EXPECT_FALSE(a.metadata);
    auto payload = json::value_from(a).as_object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload) keys.emplace_back(k);
    // The keys are written in a fixed order, and "metadata" appears as null although the input did
    // not have it.
    EXPECT_EQ(keys, (std::vector<std::string>{"artifact_type", "data", "name", "description", "mime_type", "metadata"}));
    EXPECT_EQ(payload.at("artifact_type"), "file");
    EXPECT_TRUE(payload.at("metadata").is_null());

    auto d = json::value_to<Artifact>(json::parse(
        R"({"artifact_type": "data", "data": "", "name": "n", "mime_type": "x/y",
            "metadata": {"k": [1]}, "extra": 1})"));
    EXPECT_EQ(d.artifact_type, ArtifactType::DATA);
    // The field accepts a type that is no MimeType member; the text is kept as it came.
    EXPECT_EQ(d.mime_type, "x/y");
    EXPECT_EQ(*d.metadata, (json::object{{"k", json::array{1}}}));
    // Unknown input keys are accepted but not carried over into the output.
    EXPECT_FALSE(json::value_from(d).as_object().contains("extra"));
}

// Every row is well-formed JSON, so the error comes from the conversion to Artifact and names the
// field at fault. The type "FILE" fails because values are matched by exact case.
TEST(Artifact, InvalidRecords) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"name": "n", "mime_type": "m"})", "Artifact.data: field required"},
        {R"({"data": "", "mime_type": "m"})", "Artifact.name: field required"},
        {R"({"data": "", "name": "n"})", "Artifact.mime_type: field required"},
        {R"({"data": 5, "name": "n", "mime_type": "m"})", "Artifact.data: input should be a valid string"},
        {R"({"artifact_type": "FILE", "data": "", "name": "n", "mime_type": "m"})",
         "Artifact.artifact_type: input should be 'file', 'data' or 'text'"},
        {R"({"data": "", "name": "n", "mime_type": "m", "metadata": []})",
         "Artifact.metadata: input should be a valid dictionary"},
        {R"({"data": "not base64!", "name": "n", "mime_type": "m"})",
         "Artifact.data must be a valid base64-encoded string"},
        {R"([1])", "Artifact: input should be a valid dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            json::value_to<Artifact>(json::parse(c.json));
            FAIL() << "accepted";
        } catch (const velk::ValidationError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Filling the fields directly runs no check, so the bad data is noticed only when validate()
    // is called.
    Artifact bad{.data = "??", .name = "n", .mime_type = "m"};
    EXPECT_THROW(bad.validate(), velk::ValidationError);
}

}  // namespace
