#pragma once
/// @file
/// @brief The platform layer's shared values: the platform's address and key (read from
/// the environment once, on first use), the fetch attempt budget, and the catalogue of the
/// platform's apps (actions) and their endpoint names.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_agents::tools::constants {

/// The platform's public API address, used when QIRA_API_BASE_URL is not set.
inline constexpr std::string_view QIRA_DEFAULT_API_BASE_URL = "https://api.qira.velk.ai/v1";

/// Attempts (not retries) for listing the platform's apps and generating one app's tools.
inline constexpr int QIRA_FETCH_MAX_RETRIES = 3;

/// @brief The platform settings.
struct QiraSettings {
    /// "QIRA_API_BASE_URL"; the default only when the variable is absent (set but empty
    /// gives the empty text).
    std::string api_base_url;
    /// "QIRA_API_KEY"; none when absent.
    std::optional<std::string> api_key;
};

/// @brief The settings, read from the environment on the first call and fixed from then on:
/// a later change of the environment (a `.env` loaded later included) does not reach them.
/// @par Thread safety
/// Safe from any thread.
const QiraSettings& qira_settings();
/// `qira_settings().api_base_url`.
std::string QIRA_API_BASE_URL();
/// `qira_settings().api_key`.
std::optional<std::string> QIRA_API_KEY();
/// Forgets the settings, so the next call reads the environment again. For tests.
void reset_qira_settings_for_testing();

/// @brief One member of a catalogue enumeration: its name and the text the platform expects.
struct EnumEntry {
    std::string_view name;
    std::string_view value;
};

/// @brief What a catalogue enumeration is: its class name, its description and its members
/// in declaration order.
struct EnumInfo {
    std::string_view class_name;
    std::string_view doc;
    std::span<const EnumEntry> entries;
};

/// Enumerations are plain: a member is not its text. `value(m)` is the text to pass on,
/// `name(m)` the member's name, `members<E>()` every member in declaration order.
template <class E> struct EnumTraits;

template <class E> std::string_view value(E m) { return EnumTraits<E>::info().entries[static_cast<std::size_t>(m)].value; }
template <class E> std::string_view name(E m) { return EnumTraits<E>::info().entries[static_cast<std::size_t>(m)].name; }
template <class E> std::vector<E> members() {
    std::vector<E> out;
    for (std::size_t i = 0; i < EnumTraits<E>::info().entries.size(); ++i) out.push_back(static_cast<E>(i));
    return out;
}

/// Actions for QIRA Connector.
enum class Action { GITHUB, GOOGLE, GOOGLE_DRIVE, GOOGLE_MAIL, TWITTER };

/// GitHub endpoints for QIRA Connector.
enum class GitHubEndpoint {
    INTEGRATIONS, USER_HAS_INTEGRATION, SUCCESS_AUTHORIZE_CALLBACK,
    CREATE_ISSUE_HANDLER, GET_ISSUE_HANDLER, LIST_ISSUES, LIST_ISSUES_COMMENTS, SEARCH_ALL_ISSUES, GET_COMMITS,
    SEARCH_COMMITS, GET_COLLABORATORS, GET_RELEASES, GET_CONTRIBUTORS, GET_LANGUAGES, SEARCH_CONTRIBUTIONS,
    LIST_PULL_REQUESTS, SEARCH_PR, GET_PULL, GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES, GET_COMMIT_ACTIVITY,
    GET_WEEKLY_COMMIT_COUNTS, GET_USER_CONTRIBUTION_STATISTICS, LIST_PROJECT_ITEMS, LIST_PROJECTS,
};

/// Google Drive endpoints for QIRA Connector.
enum class GoogleDriveEndpoint {
    INTEGRATIONS, USER_HAS_INTEGRATION, SUCCESS_AUTHORIZE_CALLBACK,
    SEARCH_FILES, GET_FILE, CREATE_FILE, CREATE_FOLDER, UPDATE_FILE, UPDATE_FOLDER, COPY_FILE, DELETE_FILE,
    SUMMARIZE_FOLDER_FILES_BY_TYPE, SUMMARIZE_TOTAL_FILES_BY_TYPE, RECENT_FILES, CREATE_PERMISSION,
    LIST_PERMISSIONS, GET_PERMISSION, UPDATE_PERMISSION, DELETE_PERMISSION, DOWNLOAD_FILE,
};

/// Google Docs endpoints for QIRA Connector.
enum class GoogleDocsEndpoint {
    INTEGRATIONS, USER_HAS_INTEGRATION, SUCCESS_AUTHORIZE_CALLBACK,
    GET_DOCUMENT, LIST_DOCUMENTS, CREATE_DOCUMENT, UPDATE_DOCUMENT, COPY_CONTENT, UPDATE_DOCUMENT_MARKDOWN,
    LIST_COMMENTS, SUMMARIZE_COMMENTS,
};

/// Google endpoints for QIRA Connector.
enum class GoogleEndpoint { INTEGRATIONS, USER_HAS_INTEGRATION, SUCCESS_AUTHORIZE_CALLBACK, USERINFO };

/// Twitter endpoints for QIRA Connector.
enum class TwitterEndpoint {
    INTEGRATIONS, USER_HAS_INTEGRATION, SUCCESS_AUTHORIZE_CALLBACK, SEARCH, GET_TWEETS, GET_THREAD, GET_USERS,
};

/// Google Mail endpoints for QIRA Connector.
enum class GoogleMailEndpoint {
    INTEGRATIONS, USER_HAS_INTEGRATION, SUCCESS_AUTHORIZE_CALLBACK,
    CREATE_DRAFT, LIST_DRAFTS, SEND_DRAFT, GET_DRAFT, MODIFY_DRAFT, LIST_LABELS, LABEL_STATS, GET_LABEL_DETAILS,
    CREATE_LABELS, MODIFY_LABELS, DELETE_LABELS, SEND_EMAIL, LIST_EMAILS, GET_EMAIL_DETAILS, MODIFY_EMAIL,
    DELETE_EMAIL, TRASH_EMAIL, UNTRASH_EMAIL, LIST_THREADS, THREAD_DETAILS, MODIFY_THREAD, GET_AUTO_REPLY,
    SET_AUTO_REPLY, GET_ATTACHMENT, USERINFO,
};

#define VELK_QIRA_ENUM_TRAITS(E) \
    template <> struct EnumTraits<E> { static const EnumInfo& info(); };
VELK_QIRA_ENUM_TRAITS(Action)
VELK_QIRA_ENUM_TRAITS(GitHubEndpoint)
VELK_QIRA_ENUM_TRAITS(GoogleDriveEndpoint)
VELK_QIRA_ENUM_TRAITS(GoogleDocsEndpoint)
VELK_QIRA_ENUM_TRAITS(GoogleEndpoint)
VELK_QIRA_ENUM_TRAITS(TwitterEndpoint)
VELK_QIRA_ENUM_TRAITS(GoogleMailEndpoint)
#undef VELK_QIRA_ENUM_TRAITS

/// @brief Maps Action enums to their corresponding Endpoint enums.
struct ActionEndpointMap {
    /// In order: GITHUB, GOOGLE, GOOGLE_DRIVE, GOOGLE_MAIL, TWITTER. Google Docs has no
    /// action and no entry.
    static const std::vector<std::pair<Action, const EnumInfo*>> MAP;
    /// The endpoint catalogue of an action.
    static const EnumInfo& of(Action action);
};

}  // namespace velk_agents::tools::constants
