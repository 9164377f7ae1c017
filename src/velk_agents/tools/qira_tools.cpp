/*
 * Builds the tool list of an app on its first lookup and serves it from memory afterwards. A
 * lookup that finds nothing takes the generation lock, checks the app against the module list,
 * which is itself fetched once, and then runs the generator with retries. An unknown app throws
 * ValueError. The generation lock is taken before the others, while the map's own lock is held
 * only for short reads and writes.
 */
#include "velk_agents/tools/qira_tools.hpp"

#include "velk_agents/tools/constants.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include "qira_connectors/connector.hpp"
#include "qira_connectors/tool_generator.hpp"
#include "velk/errors.hpp"

#include <algorithm>

namespace velk_agents::tools {

namespace {

velk::logging::Logger& log() {
    static velk::logging::Logger& l = utils::LoggerManager().get_logger("velk_agents.tools.qira_tools");
    return l;
}

// Guards both the cached list and the retired ones.
std::mutex modules_mutex;
std::unique_ptr<const std::vector<std::string>> modules_cache;
// Lists handed out stay valid after a reset.
std::vector<std::unique_ptr<const std::vector<std::string>>> retired_modules;

}  // namespace

const std::vector<std::string> QIRA_MODULES = {"github", "twitter", "google", "google_drive", "google_mail", "google_docs"};

std::vector<std::string> get_qira_modules_with_retry() {
    using constants::QIRA_FETCH_MAX_RETRIES;
    qira_connectors::QiraConnector client(constants::QIRA_API_BASE_URL(), constants::QIRA_API_KEY());
    // An empty answer is what counts as a failed attempt. An exception from the client is not
    // caught here and ends the loop at once.
    for (int attempt = 0; attempt < QIRA_FETCH_MAX_RETRIES; ++attempt) {
        std::vector<std::string> names = client.get_available_modules();
        if (!names.empty()) return names;
        log().warning("Failed to get QIRA available modules, retrying... (attempt " + std::to_string(attempt + 1) + " / " +
                      std::to_string(QIRA_FETCH_MAX_RETRIES) + ")");
    }
    log().error("Failed to get QIRA available modules after maximum retries");
    return {};
}

const std::vector<std::string>& get_qira_modules() {
    // Held during the fetch too, so threads arriving together wait for one fetch and share its
    // result.
    std::lock_guard g(modules_mutex);
    if (!modules_cache) modules_cache = std::make_unique<const std::vector<std::string>>(get_qira_modules_with_retry());
    return *modules_cache;
}

std::shared_ptr<ToolList> LazyQiraToolsDict::operator[](const std::string& app) {
    // Looked up first without the generation lock, so apps already built are served while another
    // one is being generated.
    if (auto found = get(app)) return found;
    // One generation at a time, so concurrent lookups of one app generate it once.
    std::lock_guard g(generate_mutex_);
    // Another thread may have built this app while we waited for the lock; without this second
    // look it would be generated again.
    if (auto found = get(app)) return found;
    return missing(app);
}

// Called by operator[] with generate_mutex_ held. It takes mutex_ only to store the result, so
// readers are not blocked by the slow generation.
std::shared_ptr<ToolList> LazyQiraToolsDict::missing(const std::string& app) {
    using constants::QIRA_FETCH_MAX_RETRIES;
    const auto& modules = get_qira_modules();
    if (std::find(modules.begin(), modules.end(), app) == modules.end())
        throw velk::ValueError("Invalid app name: " + app);
    for (int attempt = 0; attempt < QIRA_FETCH_MAX_RETRIES; ++attempt) {
        qira_connectors::QIRAConnectorToolGenerator generator(constants::QIRA_API_BASE_URL(), constants::QIRA_API_KEY(),
                                                              app);
        auto tools = std::make_shared<ToolList>(generator.generate_tools());
        if (!tools->empty()) {
            std::lock_guard g(mutex_);
            // Must run before the entry is stored, since count would then find the app and its
            // name would never reach order_. The test also keeps order_ free of duplicates.
            if (!entries_.count(app)) order_.push_back(app);
            entries_[app] = tools;
            return tools;
        }
        log().warning("Failed to create QIRA tools, retrying... (attempt " + std::to_string(attempt + 1) + " / " +
                      std::to_string(QIRA_FETCH_MAX_RETRIES) + ")");
    }
    log().error("Failed to create QIRA tools after maximum retries");
    // This empty list is not stored, so the next lookup of the app tries again.
    return std::make_shared<ToolList>();
}

bool LazyQiraToolsDict::contains(const std::string& app) const {
    std::lock_guard g(mutex_);
    return entries_.count(app) > 0;
}

// Hands out shared ownership, so a list in use survives clear(). Null means the app has not been
// built.
std::shared_ptr<ToolList> LazyQiraToolsDict::get(const std::string& app) const {
    std::lock_guard g(mutex_);
    auto it = entries_.find(app);
    return it == entries_.end() ? nullptr : it->second;
}

std::size_t LazyQiraToolsDict::size() const {
    std::lock_guard g(mutex_);
    return entries_.size();
}

// A copy, in the order in which the apps were first stored.
std::vector<std::string> LazyQiraToolsDict::keys() const {
    std::lock_guard g(mutex_);
    return order_;
}

void LazyQiraToolsDict::clear() {
    std::lock_guard g(mutex_);
    entries_.clear();
    order_.clear();
}

LazyQiraToolsDict& QIRA_AUTOMATED_TOOLS() {
    static LazyQiraToolsDict dict;
    return dict;
}

void reset_qira_tools_for_testing() {
    {
        std::lock_guard g(modules_mutex);
        // Moving the pointer leaves the vector at its address, so references returned by
        // get_qira_modules stay good. The lock is released before the dictionary is cleared.
        if (modules_cache) retired_modules.push_back(std::move(modules_cache));
    }
    QIRA_AUTOMATED_TOOLS().clear();
}

}  // namespace velk_agents::tools
