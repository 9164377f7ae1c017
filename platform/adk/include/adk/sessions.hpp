#pragma once
/// @file
/// @brief Sessions and the in-memory session service.

#include "adk/events.hpp"

#include <boost/json/object.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velk::adk {

/// @brief A state value with its pending changes.
struct State {
    boost::json::object value;
    boost::json::object delta;
    /// The value with the changes applied.
    boost::json::object to_dict() const;
};

/// @brief One conversation: its events in order and its state.
struct Session {
    std::string id;
    std::string app_name;
    std::string user_id;
    boost::json::object state;
    std::vector<Event> events;
    double last_update_time = 0;
};

using SessionPtr = std::shared_ptr<Session>;

/// @brief Keeps sessions in memory, by application, user and session id.
///
/// `create_session` is synchronous: the session is there for a runner at once. Asked for a
/// session id it already holds, it keeps that session (and its events), so a conversation
/// goes on across runs that name the same id.
///
/// @par Thread safety
/// Locked: the loops of a server that runs one agent on several threads share one service.
/// The lock guards the map and what `append_event` changes; read a session's events
/// through `read_session` while runs on other loops may append to it.
class InMemorySessionService {
public:
    struct CreateOptions {
        std::string app_name;
        std::string user_id;
        std::optional<boost::json::object> state;
        /// Absent or empty: a new UUID.
        std::optional<std::string> session_id;
    };

    SessionPtr create_session(CreateOptions options);
    /// The session, or null.
    SessionPtr get_session(const std::string& app_name, const std::string& user_id, const std::string& session_id) const;
    /// Appends the event (a partial one is not kept) and applies its state changes.
    void append_event(const SessionPtr& session, const Event& event);
    /// `read(session)` under the service's lock; its result is returned.
    template <class Read>
    auto read_session(const Session& session, Read&& read) const {
        std::lock_guard lock(mutex_);
        return std::forward<Read>(read)(session);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return sessions_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::tuple<std::string, std::string, std::string>, SessionPtr> sessions_;
};

}  // namespace velk::adk
