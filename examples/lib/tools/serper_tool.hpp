#pragma once
/// @file
/// @brief `MockGoogleSerperTool`: a web search that answers one fixed response, offered to
/// the agent as one reference per search result.

#include <chat/tools.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velk_agents::examples::tools::serper_tool {

/// Input schema for the GoogleSerperTool: a required "query".
velk::chat::Schema GoogleSerperInput();

/// Mock Tool to simulate Google Serper API results for testing.
class MockGoogleSerperTool : public velk::chat::BaseTool {
public:
    explicit MockGoogleSerperTool(bool save_output_history = true);
    std::string class_name() const override { return "MockGoogleSerperTool"; }

    /// The fixed search response as JSON text ({"organic": [2 results], "news": [1 result]}).
    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;

    bool has_format_agent_reference() const noexcept override { return true; }
    /// One chunk per search result of every list section, numbered across sections.
    /// @throws velk::AttributeError for a decoded output that is true but not a mapping.
    boost::json::value _format_agent_reference(const velk::chat::ToolOutput& tool_output) override;

    /// The decoded output: JSON text decoded (an empty mapping, logged, when it is no JSON);
    /// any other value as it is.
    boost::json::value _parse_tool_output(const velk::chat::ToolOutput& tool_output);
    /// {"chunks": [...], "counter": the next free number}.
    boost::json::object _process_section_items(const std::string& section_name, const boost::json::array& section_data,
                                               std::int64_t start_counter);
    /// The chunk of one result (as JSON), or none when it has no link or no content.
    std::optional<boost::json::value> _create_chunk_from_item(const std::string& section_name,
                                                              const boost::json::object& item, std::int64_t file_id);
};

}  // namespace velk_agents::examples::tools::serper_tool
