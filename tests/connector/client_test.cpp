// The kit's client half against scripted peers: the card resolver, `message/send`, and
// the HTTP settings the connector derives from "http_kwargs".

#include "support.hpp"

#include <a2a/card_resolver.hpp>
#include <a2a/client.hpp>
#include <http/error.hpp>

#include <gtest/gtest.h>

using namespace velk_test;
using velk_agents::utils::A2AConnector;
namespace a2a = velk::a2a;

namespace {

// Leaves out the protocol version on purpose of the first test, which expects 0.2.5 to be filled
// in. The url is plain data here, as the resolver is given the scripted server's address.
const char* kCard = R"({"name":"Peer","description":"d","url":"http://127.0.0.1:1/","version":"2",
  "capabilities":{"streaming":true},"defaultInputModes":["text"],"defaultOutputModes":["text"],
  "skills":[{"id":"s","name":"S","description":"x","tags":[]}]})";

// The length is computed from the body, so a case can change its body without breaking the framing
// of the reply.
std::string json_reply(int status, std::string_view reason, std::string_view body) {
    return http_head(status, reason, "application/json", "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           std::string(body);
}

}  // namespace

TEST(CardResolver, FetchesTheWellKnownPathBelowTheBase) {
    ScriptedServer server({Reply::raw(json_reply(200, "OK", kCard))});
    // Extra slashes at the end of the base must not show up in the request path, so both rounds
    // expect the same request line.
    for (std::string base : {server.url(), server.url() + "//"}) {
        SCOPED_TRACE(base);
        a2a::A2ACardResolver resolver(base);
        auto card = run([&] { return resolver.get_agent_card(); });
        EXPECT_EQ(card.name, "Peer");
        EXPECT_EQ(card.version, "2");
        EXPECT_EQ(card.protocol_version, "0.2.5");
        // back() is the request of the current round, as the server keeps those of earlier rounds
        // too. The match is tied to position 0, so it covers the start of the request.
        EXPECT_EQ(server.requests().back().rfind("GET /.well-known/agent.json HTTP/1.1\r\n", 0), 0u);
    }
}

TEST(CardResolver, ErrorsNameTheirCause) {
    struct Case {
        const char* name;
        std::string reply;
        std::string text_part;
    };
    // One case for each stage that can fail: the HTTP status, the JSON parser and the check of the
    // card's fields. The 404 reply has a valid JSON body, so the status must be judged before the
    // body.
    const Case cases[] = {
        {"404", json_reply(404, "Not Found", "{}"), "HTTP 404 Not Found"},
        {"not JSON", json_reply(200, "OK", "<html>"), "invalid JSON"},
        {"not a card", json_reply(200, "OK", R"({"name":"x"})"), "invalid AgentCard: field 'description' is missing"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({Reply::raw(c.reply)});
        a2a::A2ACardResolver resolver(server.url());
        try {
            run([&] { return resolver.get_agent_card(); });
            // ADD_FAILURE records the problem and goes on, so the remaining cases still run;
            // FAIL() would leave the test here.
            ADD_FAILURE() << "no error";
        } catch (const velk::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text_part), std::string::npos) << e.what();
        }
    }
}

TEST(A2AClient, SendMessageDecodesTaskOrErrorResponse) {
    std::string task = R"({"jsonrpc":"2.0","id":"q1","result":{"kind":"task","id":"t","contextId":"c","status":{"state":"completed"}}})";
    std::string err = R"({"jsonrpc":"2.0","id":"q1","error":{"code":-32602,"message":"Invalid parameters"}})";
    // The replies are used up in order, one for each send_message call below: a task, a JSON-RPC
    // error, and an array, which is valid JSON but not a response object.
    ScriptedServer server({Reply::raw(json_reply(200, "OK", task)), Reply::raw(json_reply(200, "OK", err)),
                           Reply::raw(json_reply(200, "OK", "[]"))});
    a2a::A2AClient client(server.card());
    a2a::SendMessageRequest req;
    req.id = "q1";
    req.params.message.message_id = "m";
    req.params.message.parts.push_back(a2a::TextPart{"hi", {}});
    auto first = run([&] { return client.send_message(req); });
    auto& ok = std::get<a2a::SendMessageSuccessResponse>(first);
    EXPECT_EQ(std::get<a2a::Task>(ok.result).status.state, a2a::TaskState::completed);
    // The server records raw request text, so the body starts four characters after the beginning
    // of the blank line that ends the headers.
    auto body = json::parse(server.requests()[0].substr(server.requests()[0].find("\r\n\r\n") + 4));
    EXPECT_EQ(body.at("method"), "message/send");
    EXPECT_EQ(body.at("id"), "q1");
    auto second = run([&] { return client.send_message(req); });
    // An error sent by the peer is a normal return value, held as another alternative of the
    // variant. Only the reply that is no response object makes the call throw.
    EXPECT_EQ(std::get<a2a::JsonRpcErrorResponse>(second).error.code, -32602);
    EXPECT_THROW(run([&] { return client.send_message(req); }), a2a::A2AClientJSONError);
}

TEST(ConnectorHttpOptions, HttpKwargsMapToClientSettings) {
    velk::http::Headers headers;
    // Headers come back through the optional second argument and not in the options. "verify" and
    // "limits" are accepted without an error.
    auto o = A2AConnector::_http_options(
        json::parse(R"({"timeout":2.5,"follow_redirects":true,"headers":{"X-A":"1"},"verify":false,"limits":{}})"), &headers);
    EXPECT_EQ(o.timeout, std::chrono::milliseconds(2500));
    EXPECT_TRUE(o.follow_redirects);
    // Set as "X-A" and found as "x-a", since header names are compared without regard to case.
    EXPECT_EQ(headers.get("x-a"), "1");
    EXPECT_EQ(A2AConnector::_http_options(json::parse(R"({"timeout":null})")).timeout, std::chrono::milliseconds(0));
    // 0.0001 s is 0.1 ms; cut down to whole milliseconds it would be 0, which means no time-out,
    // so a small positive value has to become 1.
    EXPECT_EQ(A2AConnector::_http_options(json::parse(R"({"timeout":0.0001})")).timeout, std::chrono::milliseconds(1));
    EXPECT_EQ(A2AConnector::_http_options(json::parse(R"({"timeout":30})")).timeout, std::chrono::milliseconds(30000));
    // Without "timeout" the connector sets no idle time-out: a remote agent may think long.
    EXPECT_EQ(A2AConnector::_http_options(json::object{}).timeout, std::chrono::milliseconds(0));
    EXPECT_EQ(A2AConnector::_http_options(json::parse(R"({"headers":{}})")).timeout, std::chrono::milliseconds(0));
    // Options must be a mapping, the time-out a number that is not negative, and the redirect flag
    // a real boolean: the text "5" and the number 1 are not converted.
    for (auto bad : {R"(null)", R"([1])", R"({"timeout":"5"})", R"({"timeout":-1})", R"({"follow_redirects":1})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(A2AConnector::_http_options(json::parse(bad)), velk::Error);
    }
    // The pair builder takes no options from null or an empty mapping.
    auto card = ScriptedServer({}).card();
    // The server that supplied the card was a temporary and is gone by now, so building the client
    // must not need a connection.
    auto [options, client] = A2AConnector::_create_a2a_client(card);
    EXPECT_EQ(options.timeout, std::chrono::milliseconds(0));
    EXPECT_EQ(client.url(), card.url);
    auto [o2, c2] = A2AConnector::_create_a2a_client(card, json::parse(R"({"timeout":1})"));
    EXPECT_EQ(o2.timeout, std::chrono::milliseconds(1000));
}
