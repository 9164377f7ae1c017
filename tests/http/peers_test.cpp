// The client against independent servers: node's http and https modules.
#include <http/client.hpp>
#include <http/sse.hpp>

#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace velk::http {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::Child;
using test::fixture;

// Runs the client against node child processes on loopback, covering a chunked event stream, a
// JSON POST and certificate checks over TLS. A test that talks to a server starts its own Child
// and takes the port from first_line(), so that call has to come before the URL is built. The
// requests are coroutines driven to completion by velk::run_sync, and results leave them through
// captured locals or co_return. The TLS tests share a fixture that makes two certificates per
// test, one of which goes to node while the client gets a CA file or none.
TEST(HttpPeers, NodeChunkedSseStream) {
    Child node({"node", fixture("sse_server.mjs")});
    std::string base = "http://127.0.0.1:" + node.first_line();
    std::vector<SseEvent> events;
    std::optional<std::string> type;
    velk::run_sync([&]() -> awaitable<void> {
        Request r;
        r.url = base + "/events";
        r.headers.set("Accept", "text/event-stream");
        auto s = co_await open_stream(std::move(r));
        // Headers must be read before s is moved into sse_events below.
        type = s->header("content-type");
        // EXPECT rather than ASSERT, since ASSERT expands to a plain return, which a coroutine may
        // not contain.
        EXPECT_EQ(s->header("transfer-encoding"), std::optional<std::string>("chunked"));
        auto stream = sse_events(std::move(s));
        events = co_await stream.collect();
    });
    EXPECT_EQ(type, std::optional<std::string>("text/event-stream"));
    // Stops here on a wrong count, so the indexing below stays in range.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event, "greeting");
    EXPECT_EQ(events[0].data, "first");
    EXPECT_EQ(events[1].data, "line one\nline two");
    EXPECT_EQ(events[1].id, std::optional<std::string>("7"));
    EXPECT_EQ(events[2].data, "{\"n\":3}");
    EXPECT_EQ(events[2].retry, std::optional<std::uint64_t>(1500));
    EXPECT_EQ(events[3].data, "split across writes");
    // Same id as events[1]: in the event stream format the last id holds until another one is
    // sent.
    EXPECT_EQ(events[3].id, std::optional<std::string>("7"));
}

TEST(HttpPeers, NodeJsonPost) {
    Child node({"node", fixture("sse_server.mjs")});
    std::string base = "http://127.0.0.1:" + node.first_line();
    auto resp = velk::run_sync([&]() -> awaitable<Response> {
        Request r;
        r.method = "POST";
        r.url = base + "/json";
        r.headers.set("Authorization", "Bearer t");
        // A braced list whose elements are all string-first pairs becomes an object, so this is
        // {"a":[1,2]}, not a nested array.
        boost::json::value body = {{"a", boost::json::array{1, 2}}};
        r.set_json(body);
        co_return co_await fetch(std::move(r));
    });
    EXPECT_EQ(resp.status, 201);
    auto v = resp.json();
    EXPECT_EQ(v.at("got").at("a").as_array().size(), 2u);
    EXPECT_EQ(v.at("auth"), "Bearer t");
}

// A certificate made at test time with the openssl command.
class Tls : public ::testing::Test {
protected:
    // The certificate is self-signed, so its .pem can serve both as node's certificate and as the
    // client's CA file. -nodes leaves the key without a passphrase.
    static void make_cert(const std::filesystem::path& dir, const std::string& name, const std::string& san) {
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=velk-test"
                          " -addext subjectAltName=" + san +
                          " -keyout " + (dir / (name + ".key")).string() + " -out " +
                          (dir / (name + ".pem")).string() + " >/dev/null 2>&1";
        // A failure returns from make_cert only and SetUp carries on, but gtest then skips the
        // test body.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void SetUp() override {
        // Process id and test name keep concurrent runs apart, e.g.
        // velk_http_tls_4321_MissingCaFileIsAnError for pid 4321.
        dir_ = std::filesystem::temp_directory_path() /
               ("velk_http_tls_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        make_cert(dir_, "local", "DNS:localhost,IP:127.0.0.1");
        make_cert(dir_, "other", "DNS:other.example");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An HttpError from fetch has to come out through run_sync, as the tests catch it around this
    // call.
    Response get(const std::string& url, std::optional<std::string> ca) {
        return velk::run_sync([&]() -> awaitable<Response> {
            Request r;
            r.url = url;
            ClientOptions o;
            o.timeout = std::chrono::milliseconds(10000);
            o.ca_file = ca;
            co_return co_await fetch(std::move(r), o);
        });
    }
    std::filesystem::path dir_;
};

TEST_F(Tls, SelfSignedCertificateIsRefusedUnlessTrusted) {
    Child node({"node", fixture("tls_server.mjs"), (dir_ / "local.key").string(), (dir_ / "local.pem").string()});
    std::string port = node.first_line();

    // The system store does not know the certificate.
    try {
        get("https://127.0.0.1:" + port + "/x", std::nullopt);
        FAIL() << "untrusted certificate accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.code(), HttpErrorCode::tls);
        std::string what = e.what();
        EXPECT_NE(what.find("TLS handshake with 127.0.0.1:" + port + " failed"), std::string::npos) << what;
        EXPECT_NE(what.find("certificate"), std::string::npos) << what;
    }

    // Trusted as the CA, by IP address and by host name.
    auto by_ip = get("https://127.0.0.1:" + port + "/x", (dir_ / "local.pem").string());
    EXPECT_EQ(by_ip.status, 200);
    EXPECT_EQ(by_ip.body, "secure hello /x");
    // The echoed ?z=1 shows that the query reaches the server with the path.
    auto by_name = get("https://localhost:" + port + "/y?z=1", (dir_ / "local.pem").string());
    EXPECT_EQ(by_name.body, "secure hello /y?z=1");
}

TEST_F(Tls, CertificateForAnotherHostIsRefused) {
    Child node({"node", fixture("tls_server.mjs"), (dir_ / "other.key").string(), (dir_ / "other.pem").string()});
    std::string port = node.first_line();
    // Trusted CA, but the certificate names other.example, not the host we dialled.
    for (std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        try {
            get("https://" + host + ":" + port + "/", (dir_ / "other.pem").string());
            FAIL() << "certificate for another host accepted";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.code(), HttpErrorCode::tls);
            // The chain itself verifies here, so only the name check can fail.
            EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
        }
    }
}

// No server is started for port 1, so a tls code with this message means the CA file is loaded
// before a connection failure can be reported.
TEST_F(Tls, MissingCaFileIsAnError) {
    try {
        get("https://127.0.0.1:1/", (dir_ / "nope.pem").string());
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.code(), HttpErrorCode::tls);
        EXPECT_NE(std::string(e.what()).find("cannot load CA file"), std::string::npos);
    }
}

}  // namespace
}  // namespace velk::http
