#pragma once
/// @file
/// @brief `QIRA_AUTOMATED_TOOLS`: the tools the platform generates for each of its apps,
/// fetched on the first lookup of the app's name and kept for the process.

#include <chat/tools.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk_agents::tools {

/// The app names of the catalogue; informative only: the apps that count are those the
/// platform lists at run time.
extern const std::vector<std::string> QIRA_MODULES;

using ToolList = std::vector<velk::chat::ToolPtr>;

/// The platform's app names, tried up to `QIRA_FETCH_MAX_RETRIES` times while the answer
/// is empty; an empty list after the last attempt. Errors of the platform client pass out.
std::vector<std::string> get_qira_modules_with_retry();

/// The app names, listed once per process (an empty listing is kept too; a listing that
/// raises keeps nothing). Always the same list object once listed.
/// @par Thread safety
/// Concurrent first calls list once.
const std::vector<std::string>& get_qira_modules();

/// @brief Lazy dictionary for QIRA tools.
///
/// `operator[]` (the index lookup) generates a missing app's tools; every other member
/// sees only the entries already stored.
/// @par Thread safety
/// Every member may be called from any thread; concurrent lookups of a missing app
/// generate its tools once.
class LazyQiraToolsDict {
public:
    /// The stored list, or the app's tools generated now (up to `QIRA_FETCH_MAX_RETRIES`
    /// attempts while the generator answers nothing); a non-empty result is stored and the
    /// very stored list returned, an empty one is returned new and not stored.
    /// @par Errors `velk::ValueError` "Invalid app name: <app>" for an app the platform did
    /// not list; errors of the platform client pass out and nothing is stored.
    std::shared_ptr<ToolList> operator[](const std::string& app);

    bool contains(const std::string& app) const;
    /// The stored list, or null; never generates.
    std::shared_ptr<ToolList> get(const std::string& app) const;
    std::size_t size() const;
    std::vector<std::string> keys() const;

    /// Drops every entry. For tests.
    void clear();

private:
    std::shared_ptr<ToolList> missing(const std::string& app);

    mutable std::mutex mutex_;
    std::mutex generate_mutex_;
    std::map<std::string, std::shared_ptr<ToolList>> entries_;
    std::vector<std::string> order_;
};

/// The one shared lazy mapping.
LazyQiraToolsDict& QIRA_AUTOMATED_TOOLS();

/// Forgets the app-list memo and the stored tools. For tests.
void reset_qira_tools_for_testing();

}  // namespace velk_agents::tools
