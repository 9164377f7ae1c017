/*
 * Sends JSON-RPC requests to an agent by HTTP POST, either for one reply or for a stream of
 * server-sent events. Both ways build the request with the same helper and turn statuses of 400
 * and up into A2AClientHTTPError. Malformed data found while parsing or decoding a reply, or while
 * feeding stream bytes, surfaces as A2AClientJSONError.
 */
#include "a2a/client.hpp"

#include "a2a/stream_decoder.hpp"

#include <boost/json/value_from.hpp>

#include <cctype>

namespace velk::a2a {

namespace json = boost::json;

namespace {

// Compares the media type without regard to case and lets parameters follow: "Text/Event-Stream;
// charset=utf-8" passes, while "text/event-streams" fails on the character after the match.
bool is_event_stream(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    std::string_view ct = *content_type;
    constexpr std::string_view want = "text/event-stream";
    if (ct.size() < want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(ct[i])) != want[i]) return false;
    return ct.size() == want.size() || ct[want.size()] == ';' || ct[want.size()] == ' ';
}

http::Request post_json(const std::string& url, const http::Headers& headers, const json::value& body,
                        std::string_view accept) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    req.set_json(body);
    // Set after the caller's headers are copied in, so the accepted type follows the kind of call.
    req.headers.set("Accept", accept);
    return req;
}

// Statuses below 400 pass, redirects such as 302 included.
void check_status(int status, const std::string& reason) {
    if (status >= 400) throw A2AClientHTTPError(status, reason.empty() ? std::string("error status") : reason);
}

}  // namespace

A2AClient::A2AClient(const AgentCard& agent_card, http::ClientOptions options, http::Headers headers)
    : url_(agent_card.url), options_(std::move(options)), headers_(std::move(headers)) {}

A2AClient::A2AClient(std::string url, http::ClientOptions options, http::Headers headers)
    : url_(std::move(url)), options_(std::move(options)), headers_(std::move(headers)) {}

velk::AsyncStream<SendStreamingMessageResponse> A2AClient::send_message_streaming(
    SendStreamingMessageRequest request) const {
    using Stream = velk::AsyncStream<SendStreamingMessageResponse>;
    // The lambda holds its own copies of the client's fields, so the stream does not depend on the
    // client staying alive.
    return Stream([url = url_, options = options_, headers = headers_,
                   request = std::move(request)](Stream::Writer out) -> boost::asio::awaitable<void> {
        json::value body = json::value_from(request);
        http::Request req = post_json(url, headers, body, "text/event-stream");
        auto stream = co_await http::open_stream(std::move(req), options);
        // The status comes before the content type: a 500 with a JSON body is reported as an HTTP
        // error, not as a wrong media type.
        check_status(stream->status(), stream->reason());
        if (!is_event_stream(stream->header("Content-Type"))) {
            auto ct = stream->header("Content-Type").value_or("");
            throw A2AClientError("Invalid SSE response or protocol error: expected Content-Type "
                                 "text/event-stream, got '" + ct + "'");
        }
        // One decoder serves the whole response, since an event may be split across reads.
        StreamDecoder decoder;
        std::vector<SendStreamingMessageResponse> items;
        while (true) {
            auto bytes = co_await stream->read_some();
            if (!bytes) break;
            items.clear();
            // The exception is kept for later because co_await is not allowed inside a catch
            // handler, and the decoded items must be yielded first.
            std::exception_ptr failure;
            try {
                decoder.feed(*bytes, items);
            } catch (const InvalidData& e) {
                failure = std::make_exception_ptr(A2AClientJSONError(e.what(), std::current_exception()));
            } catch (...) {
                failure = std::current_exception();
            }
            // Events decoded before a bad one in the same read are still delivered.
            for (auto& item : items) {
                SendStreamingMessageResponse value = std::move(item);
                co_await out.yield(std::move(value));
            }
            if (failure) std::rethrow_exception(failure);
        }
        // Reached only once the body has ended; a decoding failure leaves the loop by throwing.
        decoder.finish();
    });
}

// Returns the parsed body as it came; send_message does the decoding of the JSON-RPC answer.
boost::asio::awaitable<json::value> A2AClient::call(JsonRpcRequest request) const {
    json::value body = json::value_from(request);
    http::Request req = post_json(url_, headers_, body, "application/json");
    auto options = options_;
    auto response = co_await http::fetch(std::move(req), std::move(options));
    check_status(response.status, response.reason);
    try {
        co_return parse_json(response.body);
    } catch (const InvalidData& e) {
        throw A2AClientJSONError(e.what(), std::current_exception());
    }
}

boost::asio::awaitable<SendMessageResponse> A2AClient::send_message(SendMessageRequest request) const {
    JsonRpcRequest rpc;
    rpc.id = request.id;
    rpc.method = std::string(SendMessageRequest::method);
    rpc.params = json::value_from(request.params);
    auto answer = co_await call(std::move(rpc));
    // Covers an answer that is valid JSON but not a valid response; call has already translated
    // its own parse errors.
    try {
        co_return decode_send_response(answer);
    } catch (const InvalidData& e) {
        throw A2AClientJSONError(e.what(), std::current_exception());
    }
}

}  // namespace velk::a2a
