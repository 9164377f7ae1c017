#pragma once
/// @file
/// @brief What every local example program shares: running its entry offline or against
/// the real provider, reading an agent result's answer, writing a stream of chunks, and
/// the layout of multi-line instructions.

#include "offline_model.hpp"

#include <velk/async_stream.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velk::chat {
class BaseChatModel;
}

namespace velk_examples {

/// @brief Runs one program's asynchronous entry to completion on a new event loop.
///
/// Offline (the scripted model server answers from `script`) unless `provider`'s key or
/// base address is set. The entry catches nothing: an error that leaves it ends the
/// program as an uncaught error would, its text on standard error and exit code 1, after
/// what `out` holds so far is flushed.
int run_example(Provider provider, std::string_view script, std::ostream& out,
                const std::function<boost::asio::awaitable<void>()>& entry);

/// The same frame for a program whose body is synchronous.
int run_example_sync(Provider provider, std::string_view script, std::ostream& out, const std::function<void()>& body);

/// The text form of the result's "output" entry, with the tolerant lookup: "None" when
/// the entry is missing.
std::string output_or_none(const boost::json::object& result);

/// The text form of the result's "output" entry, with the strict lookup.
/// @throws velk::KeyError "'output'" when the entry is missing.
std::string output_of(const boost::json::object& result);

/// What a stream consumer does with a chunk that is not text.
enum class OtherChunks {
    skip,       ///< written nowhere, not collected
    dict_line,  ///< a mapping: "Dict chunk: <text form>" and a line end; anything else skipped
    as_text,    ///< written in its text form like a text chunk
};

/// @brief Writes each text chunk of `stream` unchanged as it arrives, flushed at once,
/// with nothing between chunks; other chunks as `other` says.
/// @return The text chunks joined, in arrival order.
boost::asio::awaitable<std::string> write_stream_chunks(velk::AsyncStream<boost::json::value> stream,
                                                        std::ostream& out, OtherChunks other = OtherChunks::skip);

/// Lines joined by a line break and eight blanks, as the example instructions are written.
std::string join_instruction(std::initializer_list<std::string_view> lines);

/// LangChain's OpenAI chat model as the examples build it: a new `ChatOpenAI` with model
/// "gpt-4.1", temperature 0 and no other option (it finds its key and address itself).
std::shared_ptr<velk::chat::BaseChatModel> openai_chat_model();

/// The run configuration that puts a run on `thread_id`: {"configurable": {"thread_id": ...}}.
boost::json::object on_thread(std::string_view thread_id);

}  // namespace velk_examples
