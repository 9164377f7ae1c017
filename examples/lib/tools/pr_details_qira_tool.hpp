#pragma once
/// @file
/// @brief `GitHubPRDetailsTool`: details of pull requests through the QIRA platform's GitHub
/// app, without their long body texts.

#include "velk_agents/tools/base_qira_tools.hpp"

#include <chat/schema.hpp>

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace velk_agents::examples::tools::pr_details_qira_tool {

/// The owner used when the repository text names none.
inline constexpr const char* DEFAULT_OWNER = "KWZ-ADMIN";
/// Attempts of each pull-request request.
inline constexpr int MAX_ATTEMPTS = 3;

/// Schema for retrieving details of specific GitHub Pull Requests: "repository" (text) and
/// "pr_numbers" (list of integers, at least one), both required.
velk::chat::Schema GitHubPRDetailsSchema();

/// @brief Tool for retrieving details of specific pull requests.
///
/// Each call probes the platform first (the base's step); when it answers, every number is
/// fetched in order with the "github"/"get_pull" endpoint, and {"output": [records]} holds
/// each record that came back, less its top-level "body", "body_html" and "body_text". A
/// number that fails is left out. Without the platform the answer is the base's fallback.
///
/// @par Errors
/// `velk::ValueError` "too many values to unpack (expected 2)" for a repository text with
/// more than one "/" (after the probe, before any pull-request request). Construction:
/// the connector's `velk::ValueError` when the platform settings are missing.
/// @par Thread safety
/// Calls block their thread while the requests run, one after another.
class GitHubPRDetailsTool : public velk_agents::tools::QiraLangchainTool {
public:
    GitHubPRDetailsTool();
    /// Builds the tool and its connector.
    static std::shared_ptr<GitHubPRDetailsTool> create() { return BaseQiraTool::create<GitHubPRDetailsTool>(); }
    std::string class_name() const override { return "GitHubPRDetailsTool"; }

    /// Reads "pr_numbers" and "repository" from the named arguments; ignores the rest.
    boost::json::value _get_data_qira(velk_agents::tools::QiraCall call) override;
    /// Removes the body keys of the records under "output", in place; returns `data`.
    boost::json::value _format_response(boost::json::value data) override;

    /// [record] for a pull request that came back with data, else []. Never throws: an error
    /// is logged with its traceback and gives [].
    boost::json::array _process_pr_number(std::int64_t pr_number, const std::string& owner, const std::string& repo);
    /// (owner, name): split at "/" into exactly two parts, else (DEFAULT_OWNER, repository).
    static std::pair<std::string, std::string> _resolve_repository(const std::string& repository);
};

}  // namespace velk_agents::examples::tools::pr_details_qira_tool
