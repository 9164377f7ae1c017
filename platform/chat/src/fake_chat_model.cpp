/*
 * Plays back a fixed script of turns in place of a real model and records the requests it
 * receives. Both agenerate and astream_chunks fetch their turn through take, then wait out its
 * delay, then either throw its error or build the reply. The script, the position in it and the
 * recorded requests live in one shared block guarded by a mutex, so concurrent calls each get
 * their own turn.
 */
#include "chat/fake_chat_model.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

namespace velk::chat {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A zero or negative delay returns at once without creating a timer.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

FakeChatModel::FakeChatModel(std::vector<FakeTurn> script) : shared_(std::make_shared<Shared>()) {
    shared_->script = std::move(script);
}

// The request is recorded before the script is checked, so a call that finds no turn left still
// counts. With two scripted turns the third call throws, and calls() then returns 3. The turn is
// returned as a copy, so the caller can use it after the lock is released.
FakeTurn FakeChatModel::take(ChatRequest request) const {
    std::lock_guard lock(shared_->mutex);
    shared_->requests.push_back(std::move(request));
    if (shared_->next >= shared_->script.size())
        throw velk::RuntimeError("FakeChatModel has no more scripted replies");
    return shared_->script[shared_->next++];
}

// Returns a copy made under the lock, so later calls do not change what the caller holds.
std::vector<ChatRequest> FakeChatModel::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

std::size_t FakeChatModel::calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests.size();
}

asio::awaitable<std::shared_ptr<AIMessage>> FakeChatModel::agenerate(ChatRequest request, RunnableConfig) const {
    auto self = std::static_pointer_cast<const FakeChatModel>(shared_from_this());
    FakeTurn turn = self->take(std::move(request));
    co_await pause(turn.delay);
    if (turn.error) throw velk::RuntimeError(*turn.error);
    auto m = std::make_shared<AIMessage>(json::value(turn.text));
    m->id = "run-" + velk::uuid4();
    m->tool_calls = turn.tool_calls;
    m->usage_metadata = turn.usage_metadata;
    m->response_metadata["model_name"] = "fake";
    m->response_metadata["finish_reason"] = turn.tool_calls.empty() ? "stop" : "tool_calls";
    co_return m;
}

AsyncStream<AIMessageChunk> FakeChatModel::astream_chunks(ChatRequest request, RunnableConfig) const {
    auto self = std::static_pointer_cast<const FakeChatModel>(shared_from_this());
    return AsyncStream<AIMessageChunk>([self, request = std::move(request)](
                                           AsyncStream<AIMessageChunk>::Writer out) mutable -> asio::awaitable<void> {
        // The turn is taken when the stream body runs, so turns go out in the order the bodies
        // start.
        FakeTurn turn = self->take(std::move(request));
        co_await pause(turn.delay);
        if (turn.error) throw velk::RuntimeError(*turn.error);
        std::vector<std::string> pieces = turn.pieces;
        // At least one piece is needed, even an empty one, because the last piece carries the tool
        // calls, usage and finish reason.
        if (pieces.empty()) pieces.push_back(turn.text);
        // One id is shared by all pieces of a turn, as they belong to the same message.
        const std::string id = "run-" + velk::uuid4();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            AIMessageChunk c{json::value(pieces[i])};
            c.id = id;
            // For the pieces "Hel" and "lo", only "lo" gets the closing data. Sending usage once
            // also matters because add_usage sums it over the chunks.
            if (i + 1 == pieces.size()) {
                int index = 0;
                for (const auto& call : turn.tool_calls) {
                    ToolCallChunk tc;
                    tc.name = call.name;
                    tc.id = call.id;
                    tc.args = json::serialize(call.args);
                    tc.index = index++;
                    c.tool_call_chunks.push_back(std::move(tc));
                }
                // Fills tool_calls from the chunk text just added, so this piece is usable before
                // any merging.
                c.parse_tool_calls();
                c.usage_metadata = turn.usage_metadata;
                c.response_metadata["finish_reason"] = turn.tool_calls.empty() ? "stop" : "tool_calls";
            }
            co_await out.yield(std::move(c));
        }
    });
}

}  // namespace velk::chat
