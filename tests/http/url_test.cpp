#include <http/error.hpp>
#include <http/headers.hpp>
#include <http/url.hpp>

#include <gtest/gtest.h>

namespace velk::http {
namespace {

TEST(Url, ParsesParts) {
    struct C {
        const char* in;
        const char* scheme;
        const char* host;
        unsigned short port;
        const char* target;
        const char* host_header;
    };
    const C table[] = {
        {"http://127.0.0.1:8000/x/y?a=1&b=2", "http", "127.0.0.1", 8000, "/x/y?a=1&b=2", "127.0.0.1:8000"},
        {"http://example.com", "http", "example.com", 80, "/", "example.com"},
        {"HTTPS://Example.COM/Path", "https", "example.com", 443, "/Path", "example.com"},
        {"https://h:443/", "https", "h", 443, "/", "h"},
        {"http://h:443/", "http", "h", 443, "/", "h:443"},
        {"http://[::1]:9000/mcp/", "http", "::1", 9000, "/mcp/", "[::1]:9000"},
        {"http://h/a%20b?q=x%2Fy#frag", "http", "h", 80, "/a%20b?q=x%2Fy", "h"},
        {"http://h?x=1", "http", "h", 80, "/?x=1", "h"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.in);
        Url u = parse_url(c.in);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.target, c.target);
        EXPECT_EQ(u.host_header(), c.host_header);
    }
    EXPECT_EQ(parse_url("http://[::1]:9000/a").endpoint(), "[::1]:9000");
    EXPECT_EQ(parse_url("https://h/a?key=secret").redacted(), "https://h/a");
    EXPECT_EQ(parse_url("https://h:8443/a?k=v").str(), "https://h:8443/a?k=v");
    EXPECT_EQ(parse_url("http://h:81/a").origin(), "http://h:81");
}

TEST(Url, RefusesBadUrls) {
    const char* bad[] = {"", "not a url", "/relative/path", "ftp://h/x", "http://", "http://h:0/",
                         "http://h:99999/", "http://user:pw@h/", "file:///etc/passwd", "http://h:12ab/"};
    for (const char* in : bad) {
        SCOPED_TRACE(in);
        try {
            parse_url(in);
            FAIL() << "accepted";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.code(), HttpErrorCode::invalid_url);
            // The text never shows a password given in the URL.
            EXPECT_EQ(std::string(e.what()).find("pw@"), std::string::npos);
        }
    }
}

TEST(Url, JoinAndResolve) {
    struct J {
        const char* base;
        const char* path;
        const char* out;
    };
    const J joins[] = {
        {"http://h:1/api/", "/x", "http://h:1/api/x"},
        {"http://h:1/api", "x", "http://h:1/api/x"},
        {"http://h:1", "/.well-known/agent.json", "http://h:1/.well-known/agent.json"},
        {"http://h:1/", "", "http://h:1/"},
        {"http://h:1/a?q=1", "b?c=2", "http://h:1/a/b?c=2"},
    };
    for (const auto& j : joins) {
        SCOPED_TRACE(std::string(j.base) + " + " + j.path);
        EXPECT_EQ(join(j.base, j.path), j.out);
    }
    const J resolves[] = {
        {"http://h:8000/sse", "/messages/?session_id=ab", "http://h:8000/messages/?session_id=ab"},
        {"http://h/a/b", "c", "http://h/a/c"},
        {"http://h/a/b", "../c", "http://h/c"},
        {"http://h/a", "https://other/x", "https://other/x"},
        {"http://h/a", "//other:9/x", "http://other:9/x"},
        {"http://h/a?x", "?y", "http://h/a?y"},
    };
    for (const auto& r : resolves) {
        SCOPED_TRACE(std::string(r.base) + " + " + r.path);
        EXPECT_EQ(resolve(r.base, r.path), r.out);
    }
    EXPECT_THROW(resolve("relative", "x"), HttpError);
}

TEST(Url, EncodePathSegment) {
    EXPECT_EQ(encode_path_segment("abc-._~09"), "abc-._~09");
    EXPECT_EQ(encode_path_segment("a/b c?d#e%"), "a%2Fb%20c%3Fd%23e%25");
    EXPECT_EQ(encode_path_segment(".."), "..");  // callers refuse dot segments themselves
}

TEST(Headers, CaseInsensitiveOrderedFields) {
    Headers h{{"Content-Type", "a"}, {"X-Multi", "1"}};
    h.add("x-multi", "2");
    EXPECT_EQ(h.get("content-type"), std::optional<std::string>("a"));
    EXPECT_EQ(h.get_all("X-MULTI"), (std::vector<std::string>{"1", "2"}));
    h.set("X-multi", "3");
    EXPECT_EQ(h.get_all("x-multi"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(h.fields()[1].first, "X-Multi");  // set keeps the first one's place
    EXPECT_EQ(h.remove("CONTENT-TYPE"), 1u);
    EXPECT_FALSE(h.contains("content-type"));
    EXPECT_FALSE(h.get("missing").has_value());
    EXPECT_TRUE(iequals("AbC", "aBc"));
    EXPECT_FALSE(iequals("abc", "abd"));
}

}  // namespace
}  // namespace velk::http
