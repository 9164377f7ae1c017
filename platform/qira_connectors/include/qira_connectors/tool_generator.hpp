#pragma once
/// @file
/// @brief `QIRAConnectorToolGenerator`: the tools of one platform app, built from the
/// descriptions the platform serves.

#include "qira_connectors/connector.hpp"

#include <chat/tools.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qira_connectors {

/// @brief A JSON Schema of an object ({"type": "object", "properties", "required"}) as a
/// record schema the tools validate their arguments with. Property types map to string,
/// integer, number, boolean, object, array (any other or none: any value); "enum" lists
/// are kept; properties not in "required" are optional.
/// @par Errors `velk::ValueError` when the schema is not an object schema.
velk::chat::Schema schema_from_json_schema(const std::string& title, const boost::json::value& json_schema);

/// @brief A tool that calls one platform endpoint.
///
/// Its arguments are validated against the described schema before any request; the
/// output is the endpoint's page (the JSON object the platform answered). A platform
/// failure reaches the caller as `QiraError`.
class QiraEndpointTool : public velk::chat::BaseTool {
public:
    QiraEndpointTool(std::shared_ptr<QiraConnector> connector, std::string name, std::string description,
                     velk::chat::Schema schema, std::string action, std::string endpoint, int max_attempts = 3);
    std::string class_name() const override { return "QiraEndpointTool"; }
    const std::string& action() const noexcept { return action_; }
    const std::string& endpoint() const noexcept { return endpoint_; }

    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;

private:
    std::shared_ptr<QiraConnector> connector_;
    std::string action_;
    std::string endpoint_;
    int max_attempts_;
};

/// @brief Builds the tools of one app from `GET <base>/<app>/tools`.
///
/// Each description {name, description, parameters (JSON Schema), action, endpoint}
/// gives one `QiraEndpointTool`; a description without a usable name, action or endpoint,
/// or with a schema that is not an object schema, is skipped with a warning (logger
/// "qira_connectors.tool_generator"). An empty result means that nothing usable came.
class QIRAConnectorToolGenerator {
public:
    QIRAConnectorToolGenerator(std::string api_base_url, std::optional<std::string> api_key, std::string app_name,
                               ConnectorOptions options = {});
    /// @par Errors `QiraError` when the platform cannot be asked.
    std::vector<velk::chat::ToolPtr> generate_tools();

private:
    std::shared_ptr<QiraConnector> connector_;
    std::string app_name_;
};

}  // namespace qira_connectors
