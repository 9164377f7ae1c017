/*
 * Answers any search with a canned JSON response and turns such a response into numbered reference
 * chunks. The search side serialises its sections to text; the reference side decodes that text,
 * walks its sections in order and builds a chunk from each usable result. A running number is
 * handed from section to section, so chunk ids stay unique across the whole response. Unusable
 * results are logged and passed over, so one bad entry does not cost the others.
 */
#include "tools/serper_tool.hpp"

#include <logging/logging.hpp>
#include <velk/errors.hpp>
#include <velk/text.hpp>
#include <velk/truthy.hpp>
#include <velk_core/schema/chunk.hpp>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

namespace velk_agents::examples::tools::serper_tool {

namespace json = boost::json;

namespace {

// The module's own logger of the logging facility (not set up by the logger manager).
velk::logging::Logger& logger() { return velk::logging::get_logger("velk_agents.examples.tools.serper_tool"); }

// Builds one search result with the three keys that the chunk builder reads back: "title", "link"
// and "snippet".
json::object result(std::string_view title, std::string_view link, std::string_view snippet) {
    return json::object{{"title", title}, {"link", link}, {"snippet", snippet}};
}

}  // namespace

velk::chat::Schema GoogleSerperInput() {
    return velk::chat::Schema(
        "GoogleSerperInput", "Input schema for the GoogleSerperTool.",
        {velk::chat::FieldSpec{.name = "query", .type = velk::chat::FieldType::String, .description = "Search query"}});
}

// The trailing underscore keeps the parameter from hiding the inherited member of the same name,
// so the assignment in the body reaches the member.
MockGoogleSerperTool::MockGoogleSerperTool(bool save_output_history_) {
    name = "google_serper";
    description =
        "\n    Useful for searching the web using the Google Serper API (mocked).\n"
        "    Input should be a search query.\n    ";
    save_output_history = save_output_history_;
    args_schema = std::make_shared<const velk::chat::Schema>(GoogleSerperInput());
}

// Ignores its input, so each call gives the same text. The top-level keys, "organic" and "news",
// later become the "section_type" of the chunks, and each must hold an array of objects to be
// picked up by _format_agent_reference.
velk::chat::ToolOutput MockGoogleSerperTool::_run(const json::value&,
                                                  const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                                                  const velk::chat::RunnableConfig&) {
    json::object response{
        {"organic",
         json::array{result("VedAR - Artificial Intelligence Research", "https://vedar.example.com/",
                            "VedAR is an AI research and deployment company. Our mission is to ensure that "
                            "artificial general intelligence benefits all of humanity."),
                     result("Wikipedia - VedAR", "https://en.wikipedia.example.org/wiki/VedAR",
                            "VedAR is a fictional artificial intelligence research organization consisting of the "
                            "for-profit VedAR LP and its parent company, the non-profit VedAR Foundation.")}},
        {"news", json::array{result("VedAR unveils new LLM model", "https://news.example.com/vedar-unveils-new-llm-model",
                                    "VedAR has announced the release of VedAR-LLM, a new large multimodal model that "
                                    "accepts image and text inputs.")}},
    };
    return velk::json_dumps(response);
}

json::value MockGoogleSerperTool::_parse_tool_output(const velk::chat::ToolOutput& tool_output) {
    if (const auto* text = std::get_if<std::string>(&tool_output)) {
        boost::system::error_code ec;
        // The overload taking an error code reports malformed text through ec instead of throwing,
        // which lets the failure end in an empty mapping. That mapping counts as false, so the
        // caller then returns an empty list of references.
        json::value v = json::parse(*text, ec);
        if (ec) {
            logger().error("Error: Unable to parse tool_output as JSON when formatting agent references.");
            return json::object();
        }
        return v;
    }
    if (const auto* v = std::get_if<json::value>(&tool_output)) {
        // A JSON value that is itself a string is decoded once more by passing it on as plain
        // text. The recursion goes one level deep, because the second call takes the text branch
        // above; a string that comes out of that decoding is returned as it is.
        if (const auto* s = v->if_string()) return _parse_tool_output(std::string(*s));
        return *v;
    }
    return velk::chat::to_json(tool_output);
}

json::value MockGoogleSerperTool::_format_agent_reference(const velk::chat::ToolOutput& tool_output) {
    const json::value parsed = _parse_tool_output(tool_output);
    // Falsy output, such as an empty mapping or null, means no references and must be tested
    // before the mapping check, which would throw for null.
    if (!velk::is_truthy(parsed)) return json::array();
    const auto* sections = parsed.if_object();
    if (!sections)
        throw velk::AttributeError("'" + std::string(velk::py_type_name(parsed)) +
                                   "' object has no attribute 'items'");
    json::array chunks;
    std::int64_t file_id_counter = 0;
    for (const auto& entry : *sections) {
        const auto* list = entry.value().if_array();
        // Sections that hold something other than a list are skipped without a log entry and use
        // up no number.
        if (!list) continue;
        auto section = _process_section_items(std::string(entry.key()), *list, file_id_counter);
        for (auto& c : section.at("chunks").as_array()) chunks.push_back(std::move(c));
        // Carries the next free number into the following section. With the fixed response,
        // "organic" takes 0 and 1 and returns 2, so the "news" result becomes 2.
        file_id_counter = section.at("counter").as_int64();
    }
    return chunks;
}

// Returns the counter together with the chunks because start_counter is passed by value; the
// caller has to take the new number from the result.
json::object MockGoogleSerperTool::_process_section_items(const std::string& section_name,
                                                          const json::array& section_data,
                                                          std::int64_t start_counter) {
    json::array chunks;
    std::int64_t counter = start_counter;
    for (const auto& item : section_data) {
        const auto* mapping = item.if_object();
        if (!mapping) continue;
        try {
            if (auto chunk = _create_chunk_from_item(section_name, *mapping, counter)) {
                chunks.push_back(std::move(*chunk));
                // Advances only when a chunk was made, so skipped results leave no gap: if the
                // second of three lacks a link, the other two get 0 and 1.
                ++counter;
            }
        } catch (...) {
            auto e = std::current_exception();
            // Cancellation has to leave the loop so that the run can stop. Any other exception is
            // logged and costs only the current result.
            if (velk::is_cancellation(e)) throw;
            logger().error("Error processing " + section_name + " result: " + velk::error_text(e));
        }
    }
    return json::object{{"chunks", std::move(chunks)}, {"counter", counter}};
}

std::optional<json::value> MockGoogleSerperTool::_create_chunk_from_item(const std::string& section_name,
                                                                         const json::object& item,
                                                                         std::int64_t file_id) {
    const json::value* link = item.if_contains("link");
    if (!link || !velk::is_truthy(*link)) {
        logger().warning("Skipping item " + std::to_string(file_id) + " from " + section_name + " result: Missing link");
        return std::nullopt;
    }
    json::value content = json::string();
    // The title stands in only when the "snippet" key is absent. A snippet that is present but
    // empty is still chosen, and the item is then skipped for missing content.
    if (const auto* snippet = item.if_contains("snippet")) content = *snippet;
    else if (const auto* title = item.if_contains("title")) content = *title;
    if (!velk::is_truthy(content)) {
        logger().warning("Skipping item " + std::to_string(file_id) + " from " + section_name +
                         " result: Missing content");
        return std::nullopt;
    }
    const json::value* title = item.if_contains("title");
    velk_core::schema::Chunk chunk;
    chunk.content = velk_core::schema::ChunkContent(content);
    // The link was checked above, while a missing title gets a placeholder. The id is stored as
    // text, so number 2 becomes "2".
    chunk.metadata = json::object{
        {"source", title ? *title : json::value("Untitled Source")},
        {"section_type", section_name},
        {"source_type", "website"},
        {"title", title ? *title : json::value("Untitled")},
        {"link", *link},
        {"file_id", std::to_string(file_id)},
    };
    return json::value_from(chunk);
}

}  // namespace velk_agents::examples::tools::serper_tool
