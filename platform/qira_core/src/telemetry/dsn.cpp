#include "qira_core/telemetry/dsn.hpp"

#include <velk/errors.hpp>

#include <charconv>

namespace qira_core::telemetry {

namespace {

// Callers pass fixed reasons, not the DSN's text, so its keys stay out of the exception.
[[noreturn]] void invalid(const std::string& why) { throw velk::ValueError("Invalid DSN: " + why); }

}  // namespace

Dsn Dsn::parse(std::string_view text) {
    Dsn d;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) invalid("no scheme");
    d.scheme = std::string(text.substr(0, scheme_end));
    if (d.scheme != "http" && d.scheme != "https") invalid("unsupported scheme");
    std::string_view rest = text.substr(scheme_end + 3);
    // The last '@' splits, so one inside the secret stays in the user part.
    auto at = rest.rfind('@');
    if (at == std::string_view::npos) invalid("no public key");
    std::string_view user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = user.find(':');
    d.public_key = std::string(user.substr(0, colon));
    // Stays unset without a colon; "key:" sets an empty secret, which auth_header still writes.
    if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
    if (d.public_key.empty()) invalid("no public key");
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) invalid("no project id");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        std::string_view p = authority.substr(port_colon + 1);
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        // The end pointer check refuses trailing characters such as "80x"; an empty port fails in
        // from_chars.
        if (ec != std::errc() || ptr != p.data() + p.size() || value == 0 || value > 65535) invalid("bad port");
        d.port = static_cast<unsigned short>(value);
        authority = authority.substr(0, port_colon);
    } else {
        d.port = d.scheme == "https" ? 443 : 80;
    }
    if (authority.empty()) invalid("no host");
    d.host = std::string(authority);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The path starts with '/', so one is always found: "/a/42/" is trimmed to "/a/42" and gives
    // project "42" and path "/a", while "/42" gives an empty path.
    auto last = path.rfind('/');
    d.project_id = std::string(path.substr(last + 1));
    d.path = std::string(path.substr(0, last));
    if (d.project_id.empty()) invalid("no project id");
    // The id goes into the URL unescaped, hence the narrow character set.
    for (char c : d.project_id)
        if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-' && c != '_')
            invalid("bad project id");
    return d;
}

std::string Dsn::envelope_url() const {
    bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    // A bare IPv6 host needs brackets, or its colons would read as a port.
    std::string h = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    return scheme + "://" + h + (default_port ? "" : ":" + std::to_string(port)) + path + "/api/" + project_id +
           "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
    std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
    if (secret_key) h += ", sentry_secret=" + *secret_key;
    return h;
}

}  // namespace qira_core::telemetry
