/*
 * Checks how the Qira settings are cached and how the endpoint catalogue is laid out. The settings
 * are shared by the whole process, so the first test resets them around its changes to the
 * environment and leaves both unset at the end. The second test pins member counts, spelled values
 * and order, because the endpoint map is walked in sequence and its entries are indexed by enum
 * position.
 */
#include "velk_agents/tools/constants.hpp"

#include "velk/env.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_agents::tools::constants;

TEST(QiraSettings, ReadOnceFromTheEnvironment) {
    velk::unsetenv("QIRA_API_BASE_URL");
    velk::unsetenv("QIRA_API_KEY");
    // The variables are cleared before the reset, so values exported by the machine running the
    // test cannot reach the checks below.
    reset_qira_settings_for_testing();
    EXPECT_EQ(QIRA_API_BASE_URL(), QIRA_DEFAULT_API_BASE_URL);
    EXPECT_EQ(QIRA_API_KEY(), std::nullopt);
    // Later changes do not reach the settings.
    velk::setenv("QIRA_API_BASE_URL", "http://127.0.0.1:1");
    velk::setenv("QIRA_API_KEY", "k");
    EXPECT_EQ(QIRA_API_BASE_URL(), QIRA_DEFAULT_API_BASE_URL);
    EXPECT_EQ(QIRA_API_KEY(), std::nullopt);
    // Present but empty gives the empty text.
    velk::setenv("QIRA_API_BASE_URL", "");
    // Until this reset the getters keep the default URL and no key. After it the empty URL stays
    // empty instead of falling back to the default.
    reset_qira_settings_for_testing();
    EXPECT_EQ(QIRA_API_BASE_URL(), "");
    EXPECT_EQ(QIRA_API_KEY(), "k");
    velk::unsetenv("QIRA_API_BASE_URL");
    velk::unsetenv("QIRA_API_KEY");
    reset_qira_settings_for_testing();
    EXPECT_EQ(QIRA_FETCH_MAX_RETRIES, 3);
    EXPECT_TRUE(QIRA_DEFAULT_API_BASE_URL.starts_with("https://"));
}

TEST(QiraCatalogue, MembersValuesAndMap) {
    EXPECT_EQ(members<Action>().size(), 5u);
    EXPECT_EQ(members<GitHubEndpoint>().size(), 24u);
    EXPECT_EQ(members<GoogleDriveEndpoint>().size(), 20u);
    EXPECT_EQ(members<GoogleDocsEndpoint>().size(), 11u);
    EXPECT_EQ(members<GoogleEndpoint>().size(), 4u);
    EXPECT_EQ(members<TwitterEndpoint>().size(), 7u);
    EXPECT_EQ(members<GoogleMailEndpoint>().size(), 28u);
    EXPECT_EQ(value(Action::GITHUB), "github");
    EXPECT_EQ(name(Action::GOOGLE_DRIVE), "GOOGLE_DRIVE");
    EXPECT_EQ(value(GitHubEndpoint::GET_PULL), "get_pull");
    EXPECT_EQ(value(GitHubEndpoint::GET_WEEKLY_COMMIT_COUNTS), "get_weekly_commit_count ");
    EXPECT_EQ(value(GitHubEndpoint::LIST_PROJECTS), "list_projects");
    EXPECT_EQ(value(GoogleMailEndpoint::USERINFO), "userinfo");
    EXPECT_EQ(members<GoogleMailEndpoint>().back(), GoogleMailEndpoint::USERINFO);
    EXPECT_EQ(value(GoogleDriveEndpoint::RECENT_FILES), "list_recent_files_from_yesterday");
    EXPECT_EQ(value(TwitterEndpoint::SEARCH), "tweet_search");
    // The size check guards the three index reads that follow. A failed ASSERT in a lambda leaves
    // just the lambda, so the loop below still visits the remaining enums.
    auto check_common = [](const EnumInfo& info) {
        SCOPED_TRACE(std::string(info.class_name));
        ASSERT_GE(info.entries.size(), 3u);
        EXPECT_EQ(info.entries[0].value, "integrations");
        EXPECT_EQ(info.entries[1].value, "integration-exists");
        EXPECT_EQ(info.entries[2].value, "success-authorize-callback");
        // No two members share a value.
        for (std::size_t i = 0; i < info.entries.size(); ++i)
            for (std::size_t j = i + 1; j < info.entries.size(); ++j) EXPECT_NE(info.entries[i].value, info.entries[j].value);
    };
    ASSERT_EQ(ActionEndpointMap::MAP.size(), 5u);
    std::vector<std::string> order;
    for (const auto& [action, info] : ActionEndpointMap::MAP) {
        order.emplace_back(info->class_name);
        check_common(*info);
    }
    // This enum has no entry in the map, as the expected order below shows, so it is checked
    // directly.
    check_common(EnumTraits<GoogleDocsEndpoint>::info());
    EXPECT_EQ(order, (std::vector<std::string>{"GitHubEndpoint", "GoogleEndpoint", "GoogleDriveEndpoint",
                                               "GoogleMailEndpoint", "TwitterEndpoint"}));
    // The enumerator's number serves as the index into entries, which works as long as both keep
    // the same order.
    EXPECT_EQ(ActionEndpointMap::of(Action::GITHUB).entries[static_cast<std::size_t>(GitHubEndpoint::GET_PULL)].value, "get_pull");
}

}  // namespace
