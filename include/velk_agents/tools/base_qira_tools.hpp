#pragma once
/// @file
/// @brief `BaseQiraTool`: connector, availability probe, platform path, fallback and
/// formatting hook of platform-backed tools; `QiraLangchainTool` joins it with the chat
/// layer's tool base.

#include "velk_agents/tools/qira_tools_interface.hpp"

#include <chat/tools.hpp>

#include <boost/asio/awaitable.hpp>

namespace velk_agents::tools {

/// @brief The common base of platform-backed tools.
///
/// Each run probes the platform (the "github"/"list_projects" endpoint), then takes the
/// platform path when it answered items and the fallback path otherwise, and hands the
/// value to `_format_response`. Every step is reached through the instance, so a subclass
/// replaces it on every path. The probe runs on every call and its answer is not kept.
///
/// Construction is two-phase: build the object, then `_init_qira_connector()` (which
/// `create` does), since the step is virtual.
class BaseQiraTool : public QiraToolInterface {
public:
    /// Builds T and runs its connector step.
    /// @par Errors the connector's `velk::ValueError` when the platform settings are
    /// missing or empty; no tool is made.
    template <class T, class... A> static std::shared_ptr<T> create(A&&... a) {
        auto t = std::make_shared<T>(std::forward<A>(a)...);
        t->_init_qira_connector();
        return t;
    }

    /// A `QIRAConnector` from the platform settings.
    void _init_qira_connector() override;
    /// False without a connector (no request); else true exactly when the probe's "data"
    /// has items. Any ordinary error of the probe answers false.
    /// @par Errors `velk::AttributeError` when `_qira_connector` was never set.
    bool _check_qira_availability() override;
    /// {"output": "QIRA base tool worked!"}
    boost::json::value _get_data_qira(QiraCall call) override;
    /// {"output": "QIRA Connector is unavailable."}
    boost::json::value _get_data_fallback(QiraCall call) override;
    boost::json::value _get_data(QiraCall call) override;
    boost::json::value _format_response(boost::json::value data) override;

    /// `_format_response(_get_data(call))`.
    virtual boost::json::value _run(QiraCall call);
    /// `_run` with the run manager's synchronous side; without a run manager a manager
    /// that reports to no one is used. Awaits nothing: the platform calls block.
    virtual boost::asio::awaitable<boost::json::value> _arun(std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
                                                             QiraCall call);

    /// The probe's request.
    static constexpr const char* PROBE_ACTION = "github";
    static constexpr const char* PROBE_ENDPOINT = "list_projects";
    static constexpr const char* PROBE_ORGANIZATION = "KWZ-ADMIN";
};

/// @brief A platform-backed tool that is also a chat-layer tool: the tool runner's bodies
/// lead to `BaseQiraTool::_run` / `_arun`, with a mapping input as the named arguments and
/// any other input as the one positional argument.
class QiraLangchainTool : public BaseQiraTool, public velk::chat::BaseTool {
public:
    using velk::chat::BaseTool::BaseTool;
    std::string class_name() const override { return "QiraLangchainTool"; }

    using BaseQiraTool::_arun;
    using BaseQiraTool::_run;
    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;
    boost::asio::awaitable<velk::chat::ToolOutput> _arun(
        boost::json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
        velk::chat::RunnableConfig config) override;
};

}  // namespace velk_agents::tools
