#pragma once
/// @file
/// @brief URLs of the HTTP client: parsing into the parts a connection needs, and joining.

#include <string>
#include <string_view>

namespace velk::http {

/// @brief An absolute http or https URL split into what a connection needs.
struct Url {
    std::string scheme;   ///< "http" or "https", lower case
    std::string host;     ///< host name or address; an IPv6 address without brackets
    unsigned short port;  ///< explicit port, else 80 / 443 by scheme
    std::string target;   ///< path and query as sent in the request line ("/" at least)

    bool tls() const noexcept { return scheme == "https"; }
    /// "host:port" with IPv6 addresses in brackets; always carries the port.
    std::string endpoint() const;
    /// The Host header value: the host, plus ":port" when it is not the scheme's default.
    std::string host_header() const;
    /// "scheme://host[:port]", the origin used to compare redirects.
    std::string origin() const;
    /// The URL without its query and fragment, for error texts and logs.
    std::string redacted() const;
    /// The full URL again.
    std::string str() const;
};

/// Parses an absolute URL. Throws `HttpError` (`invalid_url`) when it does not parse, its
/// scheme is not http/https, it has no host, or it carries user information. The
/// fragment is dropped; the query is kept in `target` as given.
Url parse_url(std::string_view url);

/// Appends `path` to the path of `base`, with exactly one "/" between them:
/// join("http://h:1/api/", "/x") and join("http://h:1/api", "x") both give
/// "http://h:1/api/x". An empty path gives `base` unchanged. A query on `path` is kept;
/// a query or fragment on `base` is dropped.
std::string join(std::string_view base, std::string_view path);

/// Resolves a reference against a base URL as browsers do (RFC 3986 section 5):
/// resolve("http://h/sse", "/messages/?s=1") gives "http://h/messages/?s=1", an
/// absolute reference replaces the base. Throws `HttpError` (`invalid_url`).
std::string resolve(std::string_view base, std::string_view reference);

/// Percent-encodes `text` as one path segment (every byte outside the unreserved set).
std::string encode_path_segment(std::string_view text);

}  // namespace velk::http
