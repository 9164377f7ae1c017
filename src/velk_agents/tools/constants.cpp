/*
 * Holds the names and strings of the QIRA actions and endpoints, together with the connection
 * settings. Constant tables carry the entries, EnumTraits ties each table to its enum type, and
 * ActionEndpointMap leads from an action to the endpoint table that belongs to it. The settings
 * are read from the environment on first use, shared behind a mutex and kept until a reset.
 */
#include "velk_agents/tools/constants.hpp"

#include "velk/env.hpp"

#include <array>
#include <memory>
#include <mutex>

namespace velk_agents::tools::constants {

namespace {

std::mutex settings_mutex;
// Null until the first qira_settings() call and again after a reset.
std::unique_ptr<QiraSettings> settings;

// The three entries that head each endpoint table. They count towards the array sizes:
// google_entries has these plus USERINFO, which makes 4.
#define COMMON_ENDPOINTS                                                                          \
    EnumEntry{"INTEGRATIONS", "integrations"}, EnumEntry{"USER_HAS_INTEGRATION", "integration-exists"}, \
        EnumEntry{"SUCCESS_AUTHORIZE_CALLBACK", "success-authorize-callback"}

// In these tables the size has to match the list: extra entries do not compile, while a size that
// is too large leaves empty entries at the end.
constexpr std::array<EnumEntry, 5> action_entries{{
    {"GITHUB", "github"}, {"GOOGLE", "google"}, {"GOOGLE_DRIVE", "google_drive"},
    {"GOOGLE_MAIL", "google_mail"}, {"TWITTER", "twitter"},
}};

// The second string cannot be worked out from the first: GET_COMMITS goes with "list_commits" and
// SEARCH_ALL_ISSUES with "search_issues".
constexpr std::array<EnumEntry, 24> github_entries{{
    COMMON_ENDPOINTS,
    {"CREATE_ISSUE_HANDLER", "create_issue"},
    {"GET_ISSUE_HANDLER", "get_issue"},
    {"LIST_ISSUES", "list_issues"},
    {"LIST_ISSUES_COMMENTS", "list_issues_comments"},
    {"SEARCH_ALL_ISSUES", "search_issues"},
    {"GET_COMMITS", "list_commits"},
    {"SEARCH_COMMITS", "search_commits"},
    {"GET_COLLABORATORS", "list_collaborators"},
    {"GET_RELEASES", "list_releases"},
    {"GET_CONTRIBUTORS", "list_contributors"},
    {"GET_LANGUAGES", "list_languages"},
    {"SEARCH_CONTRIBUTIONS", "search_contributions"},
    {"LIST_PULL_REQUESTS", "list_pull_requests"},
    {"SEARCH_PR", "search_pull_requests"},
    {"GET_PULL", "get_pull"},
    {"GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES", "get_all_contributor_commit_activities"},
    {"GET_COMMIT_ACTIVITY", "get_the_last_year_of_commit_activity"},
    // The platform's name carries the trailing blank; it is passed on as it is.
    {"GET_WEEKLY_COMMIT_COUNTS", "get_weekly_commit_count "},
    {"GET_USER_CONTRIBUTION_STATISTICS", "get_user_contribution_statistics"},
    {"LIST_PROJECT_ITEMS", "list_project_items"},
    {"LIST_PROJECTS", "list_projects"},
}};

// The 3 shared entries and 17 of its own make the 20.
constexpr std::array<EnumEntry, 20> drive_entries{{
    COMMON_ENDPOINTS,
    {"SEARCH_FILES", "search_files"},
    {"GET_FILE", "get_file"},
    {"CREATE_FILE", "create_file"},
    {"CREATE_FOLDER", "create_folder"},
    {"UPDATE_FILE", "update_file"},
    {"UPDATE_FOLDER", "update_folder"},
    {"COPY_FILE", "copy_file"},
    {"DELETE_FILE", "delete_file"},
    {"SUMMARIZE_FOLDER_FILES_BY_TYPE", "summarize_folder_files_by_type"},
    {"SUMMARIZE_TOTAL_FILES_BY_TYPE", "summarize_total_files_by_type"},
    {"RECENT_FILES", "list_recent_files_from_yesterday"},
    {"CREATE_PERMISSION", "create_permission"},
    {"LIST_PERMISSIONS", "list_permissions"},
    {"GET_PERMISSION", "get_permission"},
    {"UPDATE_PERMISSION", "update_permission"},
    {"DELETE_PERMISSION", "delete_permission"},
    {"DOWNLOAD_FILE", "download_file"},
}};

// None of the actions leads to this table; it is reached through
// EnumTraits<GoogleDocsEndpoint>::info().
constexpr std::array<EnumEntry, 11> docs_entries{{
    COMMON_ENDPOINTS,
    {"GET_DOCUMENT", "get_document"},
    {"LIST_DOCUMENTS", "list_documents"},
    {"CREATE_DOCUMENT", "create_document"},
    {"UPDATE_DOCUMENT", "update_document"},
    {"COPY_CONTENT", "copy_content"},
    {"UPDATE_DOCUMENT_MARKDOWN", "update_document_markdown"},
    {"LIST_COMMENTS", "list_comments"},
    {"SUMMARIZE_COMMENTS", "summarize_comments"},
}};

constexpr std::array<EnumEntry, 4> google_entries{{COMMON_ENDPOINTS, {"USERINFO", "userinfo"}}};

constexpr std::array<EnumEntry, 7> twitter_entries{{
    COMMON_ENDPOINTS,
    {"SEARCH", "tweet_search"},
    {"GET_TWEETS", "get_tweets"},
    {"GET_THREAD", "get_thread"},
    {"GET_USERS", "get_users"},
}};

// 25 entries follow the 3 shared ones. USERINFO is also in google_entries with the same string, so
// the string alone does not tell which table it came from.
constexpr std::array<EnumEntry, 28> mail_entries{{
    COMMON_ENDPOINTS,
    {"CREATE_DRAFT", "create_draft"},
    {"LIST_DRAFTS", "list_drafts"},
    {"SEND_DRAFT", "send_draft"},
    {"GET_DRAFT", "get_draft"},
    {"MODIFY_DRAFT", "modify_draft"},
    {"LIST_LABELS", "list_labels"},
    {"LABEL_STATS", "label_stats"},
    {"GET_LABEL_DETAILS", "get_label_details"},
    {"CREATE_LABELS", "create_labels"},
    {"MODIFY_LABELS", "modify_labels"},
    {"DELETE_LABELS", "delete_labels"},
    {"SEND_EMAIL", "send_email"},
    {"LIST_EMAILS", "list_emails"},
    {"GET_EMAIL_DETAILS", "get_email_details"},
    {"MODIFY_EMAIL", "modify_email"},
    {"DELETE_EMAIL", "delete_email"},
    {"TRASH_EMAIL", "trash_email"},
    {"UNTRASH_EMAIL", "untrash_email"},
    {"LIST_THREADS", "list_threads"},
    {"THREAD_DETAILS", "thread_details"},
    {"MODIFY_THREAD", "modify_thread"},
    {"GET_AUTO_REPLY", "get_auto_reply"},
    {"SET_AUTO_REPLY", "set_auto_reply"},
    {"GET_ATTACHMENT", "get_attachment"},
    {"USERINFO", "userinfo"},
}};

#undef COMMON_ENDPOINTS

}  // namespace

// Built on the first call, which lets MAP below take its address during static initialisation. The
// object lives until the program ends, so a pointer to it can be kept. The other info() functions
// work the same way.
const EnumInfo& EnumTraits<Action>::info() {
    static const EnumInfo i{"Action", "Actions for QIRA Connector.", action_entries};
    return i;
}
const EnumInfo& EnumTraits<GitHubEndpoint>::info() {
    static const EnumInfo i{"GitHubEndpoint", "GitHub endpoints for QIRA Connector.", github_entries};
    return i;
}
const EnumInfo& EnumTraits<GoogleDriveEndpoint>::info() {
    static const EnumInfo i{"GoogleDriveEndpoint", "Google Drive endpoints for QIRA Connector.", drive_entries};
    return i;
}
const EnumInfo& EnumTraits<GoogleDocsEndpoint>::info() {
    static const EnumInfo i{"GoogleDocsEndpoint", "Google Docs endpoints for QIRA Connector.", docs_entries};
    return i;
}
const EnumInfo& EnumTraits<GoogleEndpoint>::info() {
    static const EnumInfo i{"GoogleEndpoint", "Google endpoints for QIRA Connector.", google_entries};
    return i;
}
const EnumInfo& EnumTraits<TwitterEndpoint>::info() {
    static const EnumInfo i{"TwitterEndpoint", "Twitter endpoints for QIRA Connector.", twitter_entries};
    return i;
}
const EnumInfo& EnumTraits<GoogleMailEndpoint>::info() {
    static const EnumInfo i{"GoogleMailEndpoint", "Google Mail endpoints for QIRA Connector.", mail_entries};
    return i;
}

// Filled at program start by calling the info() functions. Static initialisers in other source
// files may run earlier, so they must not rely on it.
const std::vector<std::pair<Action, const EnumInfo*>> ActionEndpointMap::MAP = {
    {Action::GITHUB, &EnumTraits<GitHubEndpoint>::info()},
    {Action::GOOGLE, &EnumTraits<GoogleEndpoint>::info()},
    {Action::GOOGLE_DRIVE, &EnumTraits<GoogleDriveEndpoint>::info()},
    {Action::GOOGLE_MAIL, &EnumTraits<GoogleMailEndpoint>::info()},
    {Action::TWITTER, &EnumTraits<TwitterEndpoint>::info()},
};

// A linear search over the five pairs. An action added without a pair in MAP would get the GitHub
// table from the last line, not an error, so extend the two together.
const EnumInfo& ActionEndpointMap::of(Action action) {
    for (const auto& [a, info] : MAP)
        if (a == action) return *info;
    return *MAP.front().second;  // every action has an entry
}

// The environment is read once, under the lock; later changes to the variables show up after a
// reset. The reference can be used after the lock is released, because a reset does not destroy
// the record.
const QiraSettings& qira_settings() {
    std::lock_guard g(settings_mutex);
    if (!settings) {
        auto s = std::make_unique<QiraSettings>();
        s->api_base_url = velk::getenv_or("QIRA_API_BASE_URL", std::string(QIRA_DEFAULT_API_BASE_URL));
        // Has no default, so callers get an optional that may be empty.
        s->api_key = velk::getenv("QIRA_API_KEY");
        settings = std::move(s);
    }
    return *settings;
}

// Both accessors return copies, so their results do not depend on the record that a reset retires.
std::string QIRA_API_BASE_URL() { return qira_settings().api_base_url; }
std::optional<std::string> QIRA_API_KEY() { return qira_settings().api_key; }

void reset_qira_settings_for_testing() {
    // The lock also covers the static list below.
    std::lock_guard g(settings_mutex);
    // The old record stays alive: callers may still hold a reference to it.
    static std::vector<std::unique_ptr<QiraSettings>> retired;
    if (settings) retired.push_back(std::move(settings));
}

}  // namespace velk_agents::tools::constants
