#pragma once
/// @file
/// @brief The error service's DSN: where envelopes go and how they are signed.

#include <optional>
#include <string>
#include <string_view>

namespace qira_core::telemetry {

/// @brief A parsed DSN `scheme://public_key[:secret_key]@host[:port][/path]/project_id`.
///
/// The keys are secrets: no text of this type (errors included) carries them.
struct Dsn {
    std::string scheme;  ///< "http" or "https"
    std::string public_key;
    std::optional<std::string> secret_key;
    std::string host;
    unsigned short port = 0;
    std::string path;  ///< "" or "/prefix" (no trailing "/")
    std::string project_id;

    /// @par Errors `velk::ValueError` "Invalid DSN: <what is wrong>" (never the DSN itself).
    static Dsn parse(std::string_view dsn);

    /// "<scheme>://<host>[:port]<path>/api/<project_id>/envelope/"
    std::string envelope_url() const;
    /// The X-Sentry-Auth header value.
    std::string auth_header(std::string_view client) const;
};

}  // namespace qira_core::telemetry
