#pragma once
/// @file
/// @brief `QIRAConnector`: runs one platform endpoint with every page gathered into one
/// result.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qira_connectors {
class QiraConnector;
}

namespace velk_agents::tools {

/// Attempts each single request may take.
inline constexpr int MAX_ATTEMPTS = 3;

/// Pages fetched at most by one `execute_endpoint`; one more ends it with the error result.
inline constexpr int MAX_PAGES = 500;

/// @brief Fetches data from the QIRA platform.
///
/// `execute_endpoint` follows the endpoint's pagination (cursor-based, or page-based on
/// request) until the platform announces no further page, and gathers the items of every
/// page. It never throws: a failure is logged (logger "velk_agents.tools.qira_connector")
/// and returned as {"0": {}, "data": [], "meta": {}, "error": <text>}.
///
/// Pagination stops with the error result when the platform sends a cursor it sent
/// before, after `MAX_PAGES` pages, or when a paged answer's "data" is not a list.
///
/// @par Thread safety
/// Calls block their thread until every page is in; concurrent calls share only the client.
class QIRAConnector {
public:
    /// @par Errors `velk::ValueError` "QIRA_API_BASE_URL and QIRA_API_KEY must be provided"
    /// when either is empty or absent; a base address the client refuses raises its error.
    QIRAConnector(const std::optional<std::string>& api_base_url, const std::optional<std::string>& api_key);

    std::shared_ptr<qira_connectors::QiraConnector> qira;

    /// @param input_ the endpoint's parameters (a mapping; the caller's value is never changed)
    /// @param forwards_cursor true: cursor pagination; false: page pagination
    boost::json::object execute_endpoint(const std::string& action, const std::string& endpoint,
                                         const boost::json::value& input_, int max_attempts = MAX_ATTEMPTS,
                                         bool forwards_cursor = true);

    /// The last response and the gathered items. Errors pass through.
    std::pair<boost::json::object, boost::json::array> _fetch_with_cursor_pagination(const std::string& action,
                                                                                     const std::string& endpoint,
                                                                                     const boost::json::value& input_,
                                                                                     int max_attempts);
    std::pair<boost::json::object, boost::json::array> _fetch_with_page_pagination(const std::string& action,
                                                                                   const std::string& endpoint,
                                                                                   const boost::json::value& input_,
                                                                                   int max_attempts);
    /// The result mapping of the last response and the gathered items.
    static boost::json::object _format_response(const boost::json::object& response, const boost::json::array& all_data);

    /// Pages one call may fetch; `MAX_PAGES` by default.
    int max_pages = MAX_PAGES;

private:
    /// Appends the page's items; false when the page ends the loop (no data).
    static bool take_page(const boost::json::object& response, boost::json::array& all_data);
};

}  // namespace velk_agents::tools
