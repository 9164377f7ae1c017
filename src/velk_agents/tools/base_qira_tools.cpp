/*
 * Fetches data through a QIRA connector when a probe request succeeds and gives a fallback answer
 * otherwise. A call goes from _run to _get_data, which probes and picks the source, and then
 * through _format_response. The asynchronous entry follows the same path after settling the run
 * manager. QiraLangchainTool converts JSON input to a QiraCall and the answer to a tool output.
 * _init_qira_connector has to run before data is requested.
 */
#include "velk_agents/tools/base_qira_tools.hpp"

#include "velk_agents/tools/constants.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"

namespace velk_agents::tools {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// An object becomes the keyword arguments; any other value becomes the single positional argument.
QiraCall call_of(const json::value& input, std::shared_ptr<velk::chat::CallbackManagerForToolRun> rm) {
    QiraCall call;
    if (input.is_object()) call.kwargs = input.get_object();
    else call.args.push_back(input);
    call.run_manager = std::move(rm);
    return call;
}

}  // namespace

void BaseQiraTool::_init_qira_connector() {
    _qira_connector = std::make_shared<QIRAConnector>(constants::QIRA_API_BASE_URL(), constants::QIRA_API_KEY());
}

bool BaseQiraTool::_check_qira_availability() {
    // Unset and set but empty differ: the first means the connector was not initialised and
    // throws, the second just counts as unavailable.
    if (!_qira_connector) throw velk::AttributeError("'BaseQiraTool' object has no attribute '_qira_connector'");
    if (!*_qira_connector) return false;
    try {
        json::object input{{"organization", PROBE_ORGANIZATION}};
        json::object result = (*_qira_connector)->execute_endpoint(PROBE_ACTION, PROBE_ENDPOINT, input);
        // A missing "data" key throws here and ends in the handler as false. An empty array,
        // object or string also counts as unavailable, so the probe needs at least one element.
        const json::value& data = result.at("data");
        if (const auto* a = data.if_array()) return !a->empty();
        if (const auto* o = data.if_object()) return !o->empty();
        if (const auto* s = data.if_string()) return !s->empty();
        return false;  // a value without a length
    } catch (const std::exception&) {
        return false;
    }
}

json::value BaseQiraTool::_get_data_qira(QiraCall) { return json::object{{"output", "QIRA base tool worked!"}}; }

json::value BaseQiraTool::_get_data_fallback(QiraCall) {
    return json::object{{"output", "QIRA Connector is unavailable."}};
}

// The probe runs before each fetch, so a usable connector costs one extra endpoint call every
// time.
json::value BaseQiraTool::_get_data(QiraCall call) {
    if (_check_qira_availability()) return _get_data_qira(std::move(call));
    return _get_data_fallback(std::move(call));
}

json::value BaseQiraTool::_format_response(json::value data) { return data; }

json::value BaseQiraTool::_run(QiraCall call) { return _format_response(_get_data(std::move(call))); }

asio::awaitable<json::value> BaseQiraTool::_arun(std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
                                                 QiraCall call) {
    // A missing run manager is replaced by one that reports to no one, so a direct call
    // works like a call through the tool runner.
    call.run_manager = run_manager ? run_manager->get_sync()
                                   : std::make_shared<velk::chat::CallbackManagerForToolRun>(
                                         velk::chat::Callbacks{}, velk::uuid4(), std::nullopt);
    // The work is done by the synchronous _run, with no suspension while it lasts.
    co_return _run(std::move(call));
}

velk::chat::ToolOutput QiraLangchainTool::_run(const json::value& input,
                                               const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                               const velk::chat::RunnableConfig&) {
    return velk::chat::make_tool_output(BaseQiraTool::_run(call_of(input, run_manager)));
}

asio::awaitable<velk::chat::ToolOutput> QiraLangchainTool::_arun(
    json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager, velk::chat::RunnableConfig) {
    // The null run manager does not last: BaseQiraTool::_arun sets that field before the call
    // runs.
    json::value out = co_await BaseQiraTool::_arun(std::move(run_manager), call_of(input, nullptr));
    co_return velk::chat::make_tool_output(std::move(out));
}

}  // namespace velk_agents::tools
