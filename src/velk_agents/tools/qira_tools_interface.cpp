/*
 * Gives each step a body that throws NotImplementedError with the step's own name in the message,
 * so an override that forwards to the base stops with a clear error instead of going on with an
 * invented result.
 */
#include "velk_agents/tools/qira_tools_interface.hpp"

#include "velk/errors.hpp"

namespace velk_agents::tools {

// The bodies of the abstract steps, for overrides that call them explicitly.

void QiraToolInterface::_init_qira_connector() {
    throw velk::NotImplementedError("_init_qira_connector must be implemented by subclasses");
}

bool QiraToolInterface::_check_qira_availability() {
    throw velk::NotImplementedError("_check_qira_availability must be implemented by subclasses");
}

// The argument stays unnamed here and in the steps below, because the body throws without reading
// it.
boost::json::value QiraToolInterface::_get_data_qira(QiraCall) {
    throw velk::NotImplementedError("_get_data_qira must be implemented by subclasses");
}

boost::json::value QiraToolInterface::_get_data_fallback(QiraCall) {
    throw velk::NotImplementedError("_get_data_fallback must be implemented by subclasses");
}

boost::json::value QiraToolInterface::_get_data(QiraCall) {
    throw velk::NotImplementedError("_get_data must be implemented by subclasses");
}

boost::json::value QiraToolInterface::_format_response(boost::json::value) {
    throw velk::NotImplementedError("_format_response must be implemented by subclasses");
}

}  // namespace velk_agents::tools
