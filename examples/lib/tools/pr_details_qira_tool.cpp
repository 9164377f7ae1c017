#include "tools/pr_details_qira_tool.hpp"

#include "tools/json_integers.hpp"

#include "velk_agents/tools/constants.hpp"

#include <logging/logging.hpp>
#include <velk/errors.hpp>
#include <velk/truthy.hpp>

namespace velk_agents::examples::tools::pr_details_qira_tool {

namespace json = boost::json;
using velk::chat::FieldSpec;
using velk::chat::FieldType;
using velk_agents::tools::constants::Action;
using velk_agents::tools::constants::GitHubEndpoint;

namespace {
// Named after the module and taken from the logging facility itself, not the logger
// manager: its records go wherever the process sent that facility's output.
velk::logging::Logger& logger() { return velk::logging::get_logger("velk_agents.examples.tools.pr_details_qira_tool"); }
}  // namespace

velk::chat::Schema GitHubPRDetailsSchema() {
    return velk::chat::Schema(
        "GitHubPRDetailsSchema", "Schema for retrieving details of specific GitHub Pull Requests.",
        {FieldSpec{.name = "repository", .type = FieldType::String,
                   .description = "Repository in 'owner/name' format (e.g., 'owner/repo')"},
         FieldSpec{.name = "pr_numbers", .type = FieldType::Array,
                   .description = "List of specific pull request numbers to retrieve", .min_length = 1,
                   .items = FieldType::Integer}});
}

GitHubPRDetailsTool::GitHubPRDetailsTool()
    : QiraLangchainTool("github_prs_details", "Retrieve detailed information about specific GitHub pull requests.",
                        std::make_shared<const velk::chat::Schema>(GitHubPRDetailsSchema())) {}

json::value GitHubPRDetailsTool::_get_data_qira(velk_agents::tools::QiraCall call) {
    std::string repository;
    if (const auto* r = call.kwargs.if_contains("repository"); r && r->is_string())
        repository = std::string(r->get_string());
    const auto [owner, repo] = _resolve_repository(repository);
    json::array output;
    if (const auto* numbers = call.kwargs.if_contains("pr_numbers"); numbers && numbers->is_array()) {
        for (const auto& n : numbers->get_array()) {
            // A number that is no 64-bit integer is reported, not dropped without a word.
            std::int64_t pr_number = 0;
            if (read_int64(n, pr_number) != IntegerRead::ok) {
                output.push_back(json::object{{"pr_number", n}, {"error", "not a valid PR number"}});
                continue;
            }
            for (auto& record : _process_pr_number(pr_number, owner, repo)) output.push_back(std::move(record));
        }
    }
    return json::object{{"output", std::move(output)}};
}

json::array GitHubPRDetailsTool::_process_pr_number(std::int64_t pr_number, const std::string& owner,
                                                    const std::string& repo) {
    try {
        if (!_qira_connector || !*_qira_connector) throw velk::AttributeError("'NoneType' object has no attribute 'execute_endpoint'");
        const std::string action(velk_agents::tools::constants::value(Action::GITHUB));
        const std::string endpoint(velk_agents::tools::constants::value(GitHubEndpoint::GET_PULL));
        const json::value input = json::object{{"owner", owner}, {"repo", repo}, {"pull_number", pr_number}};
        const json::object result = (*_qira_connector)->execute_endpoint(action, endpoint, input, MAX_ATTEMPTS);
        json::value record = json::object{};
        if (const auto* d = result.if_contains("data")) record = *d;
        if (!velk::is_truthy(record)) return {};
        return json::array{std::move(record)};
    } catch (const std::exception& e) {
        logger().exception("Error retrieving PR #" + std::to_string(pr_number) + " from " + owner + "/" + repo + ": " +
                           e.what());
        return {};
    }
}

std::pair<std::string, std::string> GitHubPRDetailsTool::_resolve_repository(const std::string& repository) {
    const auto slash = repository.find('/');
    if (slash == std::string::npos) return {DEFAULT_OWNER, repository};
    if (repository.find('/', slash + 1) != std::string::npos)
        throw velk::ValueError("too many values to unpack (expected 2)");
    return {repository.substr(0, slash), repository.substr(slash + 1)};
}

json::value GitHubPRDetailsTool::_format_response(json::value data) {
    auto* o = data.if_object();
    if (!o) return data;
    auto* items = o->if_contains("output");
    if (!items || !items->is_array()) return data;
    for (auto& item : items->get_array()) {
        auto* record = item.if_object();
        if (!record) continue;
        for (const char* key : {"body", "body_html", "body_text"}) {
            // Keeps the order of the other keys: object::erase would move the last one.
            if (record->contains(key)) record->stable_erase(key);
        }
    }
    return data;
}

}  // namespace velk_agents::examples::tools::pr_details_qira_tool
