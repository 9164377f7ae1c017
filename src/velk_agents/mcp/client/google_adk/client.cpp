/*
 * Turns MCP tools and resources into Google ADK objects. A tool becomes a FunctionTool whose body
 * calls the MCP tool and converts the answer to a JSON object; a resource becomes a mapping of its
 * metadata plus a callback that fetches the content when it is called. Both closures copy the
 * configuration pointer and the strings they need, so they do not depend on the tool or resource
 * they were built from. Failures reach the caller as exceptions, not as result fields.
 */
#include "velk_agents/mcp/client/google_adk/client.hpp"

#include <velk_tools/mcp/client/session.hpp>

#include <velk/encoding.hpp>
#include <velk/errors.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

namespace velk_agents::mcp::client::google_adk {

namespace json = boost::json;
namespace adk = velk::adk;
namespace kit = velk::mcp;
namespace tools = velk_tools::mcp::client;

// Text blocks go to the first list and the rest to the second. Order is kept inside each list, but
// how text and other blocks were interleaved is lost.
std::pair<std::vector<kit::TextContent>, std::vector<kit::ContentBlock>> GoogleADKMCPClient::_separate_contents(
    const std::vector<kit::ContentBlock>& contents) {
    std::pair<std::vector<kit::TextContent>, std::vector<kit::ContentBlock>> out;
    for (const auto& c : contents) {
        if (auto t = std::get_if<kit::TextContent>(&c)) out.first.push_back(*t);
        else out.second.push_back(c);
    }
    return out;
}

// Images and embedded resources have an artifact form; for other kinds the result is empty and
// _convert_call_tool_result leaves the block out.
std::optional<json::object> GoogleADKMCPClient::_format_artifact(const kit::ContentBlock& content) {
    if (auto image = std::get_if<kit::ImageContent>(&content)) {
        json::object a;
        a["type"] = "image";
        a["data"] = image->data;
        a["mime_type"] = image->mimeType;
        return a;
    }
    if (auto embedded = std::get_if<kit::EmbeddedResource>(&content)) {
        json::object a;
        a["type"] = "resource";
        if (auto text = std::get_if<kit::TextResourceContents>(&embedded->resource)) {
            a["uri"] = text->uri;
            a["text"] = text->text;
        } else {
            a["uri"] = std::get<kit::BlobResourceContents>(embedded->resource).uri;
            a["text"] = nullptr;  // a binary resource has no text
        }
        return a;
    }
    return std::nullopt;
}

// Joins the texts with one space, so "bad" and "input" give "bad input"; an empty list gives an
// empty string.
std::string GoogleADKMCPClient::_format_error_message(const std::vector<kit::TextContent>& text_contents) {
    std::string out;
    for (std::size_t i = 0; i < text_contents.size(); ++i) {
        if (i) out += " ";
        out += text_contents[i].text;
    }
    return out;
}

// The type of "result" follows the number of text blocks: none gives a fixed sentence, one gives a
// plain string, and two or more give an array in their original order. Readers of the object have
// to handle both string and array.
json::object GoogleADKMCPClient::_convert_call_tool_result(const kit::CallToolResult& call_tool_result) {
    auto [texts, others] = _separate_contents(call_tool_result.content);
    // Checked before the output is built, so a failed call reports its texts in the exception and
    // its other blocks are dropped.
    if (call_tool_result.isError)
        throw velk::RuntimeError("MCP tool execution failed: " + _format_error_message(texts));
    json::object out;
    out["status"] = "success";
    if (texts.empty()) {
        out["result"] = "Tool executed successfully";
    } else if (texts.size() == 1) {
        out["result"] = texts[0].text;
    } else {
        json::array all;
        for (const auto& t : texts) all.push_back(json::value(t.text));
        out["result"] = std::move(all);
    }
    json::array artifacts;
    for (const auto& c : others)
        if (auto a = _format_artifact(c)) artifacts.push_back(std::move(*a));
    // The key is absent, not an empty array, when no block had an artifact form.
    if (!artifacts.empty()) out["artifacts"] = std::move(artifacts);
    return out;
}

adk::ToolPtr GoogleADKMCPClient::_process_tool(const tools::MCPTool& tool, const tools::MCPConfigurationPtr& config) {
    // A missing and an empty description are treated alike: a tool named "sum" is then described
    // as "MCP tool: sum".
    std::string doc = tool.description && !tool.description->empty() ? *tool.description : "MCP tool: " + tool.name;
    auto body = [config, name = tool.name](json::object arguments, adk::ToolContext&) -> boost::asio::awaitable<json::value> {
        // One session per call; the result is converted after it is closed.
        auto call = tools::call_tool(config, name, std::move(arguments));
        kit::CallToolResult result = co_await std::move(call);
        co_return json::value(_convert_call_tool_result(result));
    };
    // The server's input schema is the function's declaration, so the model knows the
    // arguments the tool takes.
    auto func = adk::Function::make(tool.name, std::move(doc), tool.input_schema, std::move(body));
    return std::make_shared<adk::FunctionTool>(std::move(func));
}

namespace {

// One of the two fields is set: the result after a successful read, the failure after a throw.
struct ReadOutcome {
    std::optional<kit::ReadResourceResult> result;
    std::exception_ptr failure;
};

// The parameters are taken by value because the coroutine frame has to own them while the read is
// suspended.
boost::asio::awaitable<ReadOutcome> read_or_failure(tools::MCPConfigurationPtr config, std::string uri) {
    ReadOutcome out;
    try {
        auto read = tools::read_resource(config, uri);
        out.result = co_await std::move(read);
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

}  // namespace

boost::asio::awaitable<AdkMcpResource> GoogleADKMCPClient::_process_resource(const tools::MCPResource& resource,
                                                                           const tools::MCPConfigurationPtr& config) {
    AdkMcpResource out;
    out.mapping["uri"] = resource.uri;
    out.mapping["name"] = resource.name;
    // Absent optional values are stored as null, so the keys are present for each resource. Empty
    // annotations count as absent too.
    out.mapping["description"] = resource.description ? json::value(*resource.description) : json::value(nullptr);
    out.mapping["mime_type"] = resource.mime_type ? json::value(*resource.mime_type) : json::value(nullptr);
    json::object metadata;
    metadata["uri"] = resource.uri;
    metadata["annotations"] =
        resource.annotations && !resource.annotations->empty() ? json::value(*resource.annotations) : json::value(nullptr);
    out.mapping["metadata"] = std::move(metadata);
    // The coroutine reads its captures from the closure after it resumes, so read_content must
    // stay alive until the returned awaitable has finished.
    out.read_content = [config, uri = resource.uri, mime = resource.mime_type]() -> boost::asio::awaitable<adk::Part> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(std::chrono::seconds(RESOURCE_FETCH_TIMEOUT));
        // The read is bounded, so a server that never answers cannot hold the caller. The
        // race ends at the first operation that completes without throwing, so the read
        // hands its failure back as a value: a refused connection or an error answer
        // reaches the caller at once instead of waiting out the timer.
        auto read = read_or_failure(config, uri);
        auto waited = timer.async_wait(boost::asio::use_awaitable);
        auto race = std::move(read) || std::move(waited);
        auto raced = co_await std::move(race);
        // Index 0 is the read and index 1 the timer, following the operand order of ||.
        if (raced.index() == 1)
            throw velk::TimeoutError("Reading resource " + uri + " timed out after " +
                                     std::to_string(RESOURCE_FETCH_TIMEOUT) + " seconds");
        auto& outcome = std::get<0>(raced);
        // Has to come before the dereference below, since a failed read leaves the result empty.
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        auto& result = *outcome.result;
        // The first content item decides the returned part; later items are ignored.
        if (result.contents.empty()) throw velk::IndexError("list index out of range");
        const auto& first = result.contents.front();
        if (auto text = std::get_if<kit::TextResourceContents>(&first)) co_return adk::Part::from_text(text->text);
        if (auto blob = std::get_if<kit::BlobResourceContents>(&first)) {
            auto bytes = velk::base64_decode(blob->blob, true);
            if (!bytes) throw velk::ValueError("Invalid base64-encoded data for URI " + uri);
            co_return adk::Part::from_bytes(std::move(*bytes), mime);
        }
        throw velk::ValueError("Unsupported content type for URI " + uri);
    };
    co_return out;
}

}  // namespace velk_agents::mcp::client::google_adk
