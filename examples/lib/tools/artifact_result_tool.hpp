#pragma once
/// @file
/// @brief `ArtifactResultTool`: the base of example tools that answer with the older
/// artifact result, {"result": <text for the model>, "artifacts": [<one file payload>]}.

#include <chat/tools.hpp>

#include <boost/json/object.hpp>

namespace velk_agents::examples::tools {

/// @brief A tool whose answer is one artifact result, made synchronously on the caller's
/// loop (the work is small and bounded by the argument schema).
class ArtifactResultTool : public velk::chat::BaseTool {
public:
    /// `make_result` with the validated arguments (an empty mapping for any other input).
    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) final;
    /// `_run`, without leaving the caller's loop.
    boost::asio::awaitable<velk::chat::ToolOutput> _arun(
        boost::json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
        velk::chat::RunnableConfig config) final;

protected:
    /// The artifact result for one call; a field that is absent keeps the schema's default.
    virtual boost::json::object make_result(const boost::json::object& args) = 0;
};

}  // namespace velk_agents::examples::tools
