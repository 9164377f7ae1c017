/*
 * Fetches one endpoint's answer page by page and folds the pages into a single object.
 * execute_endpoint picks the cursor loop or the page-number loop; both send a request through the
 * shared client, count its bytes, append its list through take_page, and go on until an answer
 * offers no further page. The last response and the gathered items then meet in _format_response.
 * Byte, page and repeat limits are enforced by throwing, and execute_endpoint turns such an
 * exception into an answer with an "error" entry, discarding the pages gathered up to then.
 */
#include "velk_agents/tools/qira_connector.hpp"

#include "logging/logger.hpp"
#include "qira_connectors/connector.hpp"
#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk/truthy.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

namespace velk_agents::tools {

namespace json = boost::json;

namespace {

velk::logging::Logger& log() { return velk::logging::get_logger("velk_agents.tools.qira_connector"); }

// One static object, so that meta_of can return a reference even when the response has no usable
// "meta".
const json::object& empty_object() {
    static const json::object o;
    return o;
}

// The reference points into the response, so it must not be used after the response is moved or
// destroyed.
const json::object& meta_of(const json::object& response) {
    if (const auto* m = response.if_contains("meta"); m && m->is_object()) return m->get_object();
    return empty_object();
}

// Differs from meta_of on purpose of use: a truthy "meta" that is not an object counts here, while
// meta_of gives an empty object for it.
bool meta_nonempty(const json::object& response) {
    const auto* m = response.if_contains("meta");
    return m && velk::is_truthy(*m);
}

// Adds one page's body size to the bytes gathered so far; past the cap the fetch stops.
void count_bytes(const json::object& facts, std::size_t& gathered, std::size_t max_bytes) {
    // A missing or non-numeric "bytes" adds nothing. A number without an exact unsigned form, such
    // as -1 or 1.5, makes to_number throw.
    const auto* bytes = facts.if_contains("bytes");
    if (bytes && bytes->is_number()) gathered += bytes->to_number<std::uint64_t>();
    // Reaching the cap exactly is allowed: with a cap of 100, pages of 60 and 40 pass, and one
    // more byte throws.
    if (gathered > max_bytes)
        throw velk::RuntimeError("Pagination stopped: the pages hold more than " + std::to_string(max_bytes) + " bytes");
}

const json::object& input_mapping(const json::value& input) {
    if (!input.is_object()) throw velk::TypeError("input_ must be a mapping of the endpoint's parameters");
    return input.get_object();
}

}  // namespace

QIRAConnector::QIRAConnector(const std::optional<std::string>& api_base_url, const std::optional<std::string>& api_key,
                             QIRAConnectorOptions options_)
    : options(std::move(options_)) {
    // Checked before the client is built, so a connector never exists without both a URL and a
    // key.
    if (!api_base_url || api_base_url->empty() || !api_key || api_key->empty())
        throw velk::ValueError("QIRA_API_BASE_URL and QIRA_API_KEY must be provided");
    // No single page may be larger than what the whole fetch may gather.
    qira_connectors::ConnectorOptions client = options.client;
    // Only the local copy is lowered; the options member keeps the caller's value. With max_body
    // 50 and max_bytes 20, the client gets 20.
    client.max_body = std::min(client.max_body, options.max_bytes);
    qira = std::make_shared<qira_connectors::QiraConnector>(*api_base_url, *api_key, std::move(client));
}

// Returns true when a list was appended and the caller may look for a next page. False ends the
// fetch: "data" is missing or falsy, or it is a non-list in an answer without pagination facts.
bool QIRAConnector::take_page(const json::object& response, json::array& all_data) {
    const auto* data = response.if_contains("data");
    if (!data || !velk::is_truthy(*data)) return false;
    if (!data->is_array()) {
        // A paged answer must carry a list; without pagination facts the answer's own
        // "data" is taken whole by the result.
        if (meta_nonempty(response)) throw velk::ValueError("The platform answered a page whose \"data\" is not a list");
        return false;
    }
    for (const auto& item : data->get_array()) all_data.push_back(item);
    return true;
}

std::pair<json::object, json::array> QIRAConnector::_fetch_with_cursor_pagination(const std::string& action,
                                                                                  const std::string& endpoint,
                                                                                  const json::value& input_,
                                                                                  int max_attempts) {
    json::array all_data;
    std::size_t gathered = 0;
    json::object current = input_mapping(input_);
    std::set<std::string> cursors_sent;
    // The caller's own starting cursor counts as sent, so an answer pointing back to it is caught.
    // Serialized text lets cursors of any JSON type be compared, and keeps the string "5" apart
    // from the number 5.
    if (const auto* c = current.if_contains("cursor")) cursors_sent.insert(json::serialize(*c));
    for (int page = 1;; ++page) {
        auto [response, facts] = qira->execute(action, endpoint, max_attempts, current);
        count_bytes(facts, gathered, options.max_bytes);
        if (!take_page(response, all_data)) return {std::move(response), std::move(all_data)};
        const json::object& meta = meta_of(response);
        const auto* has_next = meta.if_contains("has_next");
        const auto* cursor = meta.if_contains("forwards_cursor");
        if (meta.empty() || !has_next || !velk::is_truthy(*has_next) || !cursor)
            return {std::move(response), std::move(all_data)};
        // insert reports false for a cursor already in the set. If the answers give A, B and then
        // A again, the third one throws instead of looping forever.
        if (!cursors_sent.insert(json::serialize(*cursor)).second)
            throw velk::RuntimeError("Pagination stopped: the platform repeated a cursor");
        // Tested only once another page is known to exist. With max_pages 3, a third page that is
        // the last returns normally, while a third page with a successor throws before a fourth
        // request.
        if (page >= options.max_pages)
            throw velk::RuntimeError("Pagination stopped after " + std::to_string(options.max_pages) + " pages");
        json::object next = current;
        // Only the cursor changes; the caller's other parameters go out again with each page. The
        // value is copied, because the pointer leads into a response that dies at the end of this
        // round.
        next["cursor"] = *cursor;
        current = std::move(next);
    }
}

std::pair<json::object, json::array> QIRAConnector::_fetch_with_page_pagination(const std::string& action,
                                                                                const std::string& endpoint,
                                                                                const json::value& input_,
                                                                                int max_attempts) {
    constexpr auto last_page = std::numeric_limits<std::int64_t>::max();
    json::array all_data;
    std::size_t gathered = 0;
    json::object current = input_mapping(input_);
    // Without a "page" from the caller, the first request is sent without one and is counted as
    // page 1, so the second request asks for page 2.
    std::int64_t page_number = 1;
    if (const auto* p = current.if_contains("page")) {
        // Integers only: a string such as "2" and a floating 2.0 are both refused.
        if (!p->is_int64() && !p->is_uint64()) throw velk::TypeError("input_ \"page\" must be an integer");
        if (p->is_uint64() && p->get_uint64() > static_cast<std::uint64_t>(last_page))
            throw velk::ValueError("input_ \"page\" is past the largest page number");
        page_number = p->to_number<std::int64_t>();
    }
    for (int pages = 1;; ++pages) {
        auto [response, facts] = qira->execute(action, endpoint, max_attempts, current);
        count_bytes(facts, gathered, options.max_bytes);
        if (!take_page(response, all_data)) return {std::move(response), std::move(all_data)};
        const json::object& meta = meta_of(response);
        const auto* has_next = meta.if_contains("has_next");
        if (meta.empty() || !has_next || !velk::is_truthy(*has_next)) return {std::move(response), std::move(all_data)};
        if (pages >= options.max_pages)
            throw velk::RuntimeError("Pagination stopped after " + std::to_string(options.max_pages) + " pages");
        // Must come before the increment, because overflowing a signed integer is undefined
        // behaviour.
        if (page_number == last_page)
            throw velk::RuntimeError("Pagination stopped: the next page number is past the largest page number");
        ++page_number;
        json::object next = current;
        next["page"] = page_number;
        current = std::move(next);
    }
}

// With a truthy "meta", the gathered items replace the last page's own list: three pages of 10
// items give 30 items beside the third page's "meta". Without it, the response's own "data" is
// passed on. The fallback for missing "data" is a list in the first case and an object in the
// second.
json::object QIRAConnector::_format_response(const json::object& response, const json::array& all_data) {
    json::object out;
    const auto* zero = response.if_contains("0");
    out["0"] = zero ? *zero : json::value(json::object{});
    const auto* data = response.if_contains("data");
    const auto* meta = response.if_contains("meta");
    if (meta && velk::is_truthy(*meta)) {
        if (!all_data.empty()) out["data"] = all_data;
        else out["data"] = data ? *data : json::value(json::array{});
        out["meta"] = *meta;
    } else {
        out["data"] = data ? *data : json::value(json::object{});
        out["meta"] = meta ? *meta : json::value(json::object{});
    }
    return out;
}

json::object QIRAConnector::execute_endpoint(const std::string& action, const std::string& endpoint,
                                             const json::value& input_, int max_attempts, bool forwards_cursor) {
    log().info("Executing endpoint: " + endpoint);
    try {
        // Both loops check input_ themselves, so a non-mapping input also ends in the error answer
        // below and does not reach the caller as an exception.
        auto [response, all_data] = forwards_cursor
                                        ? _fetch_with_cursor_pagination(action, endpoint, input_, max_attempts)
                                        : _fetch_with_page_pagination(action, endpoint, input_, max_attempts);
        return _format_response(response, all_data);
    } catch (const std::exception& e) {
        std::string text = e.what();
        log().error("Error fetching data from " + endpoint + ": " + text);
        // Keeps the keys "0", "data" and "meta" of a normal answer, so "error" is what tells a
        // failure from an empty result.
        return json::object{{"0", json::object{}}, {"data", json::array{}}, {"meta", json::object{}}, {"error", text}};
    }
}

}  // namespace velk_agents::tools
