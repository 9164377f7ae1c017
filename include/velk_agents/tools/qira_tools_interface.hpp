#pragma once
/// @file
/// @brief `QiraToolInterface`: the contract of tools that answer through the QIRA platform.

#include "velk_agents/tools/qira_connector.hpp"

#include <chat/callbacks.hpp>
#include <chat/schema.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk_agents::tools {

/// @brief The arguments of one platform tool run: positional values, named values and the
/// synchronous run manager of the tool run (null outside a tool runner).
struct QiraCall {
    std::vector<boost::json::value> args;
    boost::json::object kwargs;
    std::shared_ptr<velk::chat::CallbackManagerForToolRun> run_manager;
};

/// @brief The steps of a platform-backed tool: set up the connector, probe the platform,
/// get the data through it or without it, choose between the two, and shape the result.
///
/// Every step is abstract; the bodies here raise `velk::NotImplementedError`
/// ("<step> must be implemented by subclasses") when an override calls them explicitly.
class QiraToolInterface {
public:
    virtual ~QiraToolInterface() = default;

    /// Sets `_qira_connector`.
    virtual void _init_qira_connector() = 0;
    /// Whether the platform can be used now.
    virtual bool _check_qira_availability() = 0;
    virtual boost::json::value _get_data_qira(QiraCall call) = 0;
    virtual boost::json::value _get_data_fallback(QiraCall call) = 0;
    virtual boost::json::value _get_data(QiraCall call) = 0;
    virtual boost::json::value _format_response(boost::json::value data) = 0;

    /// The tool's connector. Absent (no value at all) until the connector step sets it;
    /// a null pointer means "no connector".
    std::optional<std::shared_ptr<QIRAConnector>> _qira_connector;
};

}  // namespace velk_agents::tools
