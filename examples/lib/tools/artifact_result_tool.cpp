/*
 * Sends the synchronous and the awaitable call of a tool down one path: `_arun` calls `_run`,
 * which wraps the object from the derived class's `make_result`.
 */
#include "tools/artifact_result_tool.hpp"

namespace velk_agents::examples::tools {

velk::chat::ToolOutput ArtifactResultTool::_run(const boost::json::value& input,
                                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                                                const velk::chat::RunnableConfig&) {
    // A named object lets the conditional below yield a reference, so the arguments are not
    // copied.
    static const boost::json::object none;
    const auto* args = input.if_object();
    return boost::json::value(make_result(args ? *args : none));
}

boost::asio::awaitable<velk::chat::ToolOutput> ArtifactResultTool::_arun(
    boost::json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun>, velk::chat::RunnableConfig config) {
    co_return _run(input, nullptr, config);
}

}  // namespace velk_agents::examples::tools
