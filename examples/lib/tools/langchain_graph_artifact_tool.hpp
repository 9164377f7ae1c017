#pragma once
/// @file
/// @brief This is a tool that generates a tiny bar/line chart and returns it as a Command
/// artifact.

#include <chat/tools.hpp>
#include <graph/command.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk_agents::examples::tools::langchain_graph_artifact_tool {

/// Input schema for a tiny bar/line chart artifact tool: "chart_type" ("bar" or "line"),
/// "labels", "values", "title", "width" and "height" (16..128, drawn at most 64),
/// "image_name".
velk::chat::Schema GraphCommandInput();

/// Generate a very small PNG chart and return it as a Command artifact.
class GraphArtifactCommandTool : public velk::chat::BaseTool {
public:
    GraphArtifactCommandTool();
    std::string class_name() const override { return "GraphArtifactCommandTool"; }

    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;

    /// The chart command, or {"result": "Invalid input: ..."} for lists of different lengths.
    velk::graph::Command run_chart(const std::string& chart_type, std::optional<std::vector<std::string>> labels,
                                   std::optional<std::vector<double>> values, const std::string& title,
                                   std::int64_t width, std::int64_t height, const std::string& image_name);

    /// @brief Renders the chart on a white canvas and returns the PNG. "bar" draws bars,
    /// anything else a line with dots. Labels are not drawn.
    /// @throws velk::ValueError "cannot convert float NaN to integer" (or infinity) when a
    ///         value's scaled height is not finite. A negative bar is drawn downwards from the
    ///         baseline, clipped to the canvas.
    static std::string _render_tiny_chart(const std::string& chart_type, const std::vector<std::string>& labels,
                                          const std::vector<double>& values, std::int64_t width, std::int64_t height);
};

}  // namespace velk_agents::examples::tools::langchain_graph_artifact_tool
