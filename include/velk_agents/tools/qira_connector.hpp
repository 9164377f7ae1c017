#pragma once
/// @file
/// @brief `QIRAConnector`: runs one platform endpoint with every page gathered into one
/// result.

#include "qira_connectors/connector.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk_agents::tools {

/// Attempts each single request may take.
inline constexpr int MAX_ATTEMPTS = 3;

/// Pages fetched at most by one `execute_endpoint`; one more ends it with the error result.
inline constexpr int MAX_PAGES = 500;

/// Bytes of page bodies gathered at most by one `execute_endpoint` (32 MiB); more ends it
/// with the error result.
inline constexpr std::size_t MAX_FETCH_BYTES = 32u * 1024u * 1024u;

/// @brief Settings of a `QIRAConnector`.
struct QIRAConnectorOptions {
    /// Pages one `execute_endpoint` may fetch.
    int max_pages = MAX_PAGES;
    /// Bytes of page bodies one `execute_endpoint` may gather, all pages together; one
    /// page's body is read only up to this size.
    std::size_t max_bytes = MAX_FETCH_BYTES;
    /// The platform client's settings: the time-out of each read and the overall deadline
    /// of each request, retries included (`qira_connectors::DEFAULT_DEADLINE`, 60 s).
    qira_connectors::ConnectorOptions client;
};

/// @brief Fetches data from the QIRA platform.
///
/// `execute_endpoint` follows the endpoint's pagination (cursor-based, or page-based on
/// request) until the platform announces no further page, and gathers the items of every
/// page. It never throws: a failure is logged (logger "velk_agents.tools.qira_connector")
/// and returned as {"0": {}, "data": [], "meta": {}, "error": <text>}.
///
/// Pagination stops with the error result when the platform sends a cursor it sent
/// before, after `max_pages` pages or `max_bytes` bytes of page bodies, when the next page
/// number would pass the largest 64-bit integer, or when a paged answer's "data" is not a
/// list. Each request ends within the client's deadline, retries included.
///
/// @par Thread safety
/// Calls block their thread until every page is in; concurrent calls share only the client.
class QIRAConnector {
public:
    /// @par Errors `velk::ValueError` "QIRA_API_BASE_URL and QIRA_API_KEY must be provided"
    /// when either is empty or absent; a base address the client refuses raises its error.
    QIRAConnector(const std::optional<std::string>& api_base_url, const std::optional<std::string>& api_key,
                  QIRAConnectorOptions options = {});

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

    /// The settings given at construction. `max_pages` and `max_bytes` may be changed
    /// between calls; the client, with its cap on one page's body, is built once here.
    QIRAConnectorOptions options;

private:
    /// Appends the page's items; false when the page ends the loop (no data).
    static bool take_page(const boost::json::object& response, boost::json::array& all_data);
};

}  // namespace velk_agents::tools
