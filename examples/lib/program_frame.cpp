/*
 * Runs an example's body with its offline model in place and turns exceptions into exit codes, and
 * supplies small helpers for results, streams and model set-up. Both runners follow the same path:
 * start the offline model, run the body, return 0, or pass a std::exception to the shared
 * reporter.
 */
#include "program_frame.hpp"

#include <chat/openai.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>
#include <velk/text.hpp>

#include <iostream>

namespace velk_examples {

namespace json = boost::json;

namespace {

// Flushing first puts the program's own output ahead of the error text when both go to one
// terminal.
int report(std::ostream& out, const std::exception& e) {
    out.flush();
    std::cerr << e.what() << "\n";
    return 1;
}

}  // namespace

int run_example(Provider provider, std::string_view script, std::ostream& out,
                const std::function<boost::asio::awaitable<void>()>& entry) {
    try {
        // Never read, but it must stay in scope until the entry is done, because its destructor
        // stops the scripted server. On an error it is gone before the handler reports.
        auto model = OfflineModel::start(provider, script);
        velk::run_sync(entry);
        return 0;
    } catch (const std::exception& e) {
        return report(out, e);
    }
}

int run_example_sync(Provider provider, std::string_view script, std::ostream& out, const std::function<void()>& body) {
    try {
        auto model = OfflineModel::start(provider, script);
        body();
        return 0;
    } catch (const std::exception& e) {
        return report(out, e);
    }
}

std::string output_or_none(const json::object& result) {
    const auto* o = result.if_contains("output");
    return o ? velk::py_str(*o) : std::string("None");
}

std::string output_of(const json::object& result) {
    const auto* o = result.if_contains("output");
    if (!o) throw velk::KeyError("'output'");
    return velk::py_str(*o);
}

// The stream is taken by value so the coroutine owns it across suspensions; out is a reference and
// must outlive the returned awaitable.
boost::asio::awaitable<std::string> write_stream_chunks(velk::AsyncStream<json::value> stream, std::ostream& out,
                                                        OtherChunks other) {
    std::string collected;
    while (true) {
        auto next = stream.next();
        std::optional<json::value> chunk = co_await std::move(next);
        // An empty optional ends the stream; a JSON null is still a chunk.
        if (!chunk) break;
        if (chunk->is_string()) {
            const std::string_view text = chunk->get_string();
            out << text << std::flush;
            collected += text;
        } else if (other == OtherChunks::as_text) {
            out << velk::py_str(*chunk) << std::flush;
        } else if (other == OtherChunks::dict_line && chunk->is_object()) {
            out << "Dict chunk: " << velk::py_str(*chunk) << "\n";
        }
    }
    co_return collected;
}

std::string join_instruction(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto line : lines) {
        // The lines "a" and "b" give "a", a line break, eight blanks and "b", with no separator at
        // the end.
        if (!out.empty()) out += "\n        ";
        out += line;
    }
    return out;
}

std::shared_ptr<velk::chat::BaseChatModel> openai_chat_model() {
    velk::chat::ChatOpenAIOptions options;
    options.model = "gpt-4.1";
    options.temperature = 0;
    return std::make_shared<velk::chat::ChatOpenAI>(options);
}

json::object on_thread(std::string_view thread_id) {
    return json::object{{"configurable", json::object{{"thread_id", thread_id}}}};
}

}  // namespace velk_examples
