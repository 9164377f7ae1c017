/*
 * Parses http and https URLs into their parts, writes them back as text, and combines or encodes
 * pieces of URLs. parse_url normalises scheme and host, fills in the port and keeps path and query
 * together as the target, still encoded; the text methods of Url build on those fields. Failures
 * to parse or resolve all leave through one helper, which shortens the URL before it enters the
 * error message.
 */
#include <http/error.hpp>
#include <http/url.hpp>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <charconv>

namespace velk::http {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The URL in an error text, cut before its query so that no credential carried there
// reaches a log.
std::string shown(std::string_view url) {
    std::string out(url.substr(0, url.find_first_of("?#")));
    // Drop user information ("user:password@") as well.
    if (auto start = out.find("//"); start != std::string::npos) {
        auto end = out.find('/', start + 2);
        auto at = out.rfind('@', end == std::string::npos ? out.size() : end);
        if (at != std::string::npos && at > start) out.erase(start + 2, at + 1 - (start + 2));
    }
    return out;
}

[[noreturn]] void invalid(std::string_view url, std::string_view why) {
    throw HttpError(HttpErrorCode::invalid_url, "invalid URL '" + shown(url) + "': " + std::string(why));
}

// An IPv6 address contains colons and needs brackets to stay apart from the port: "::1" becomes
// "[::1]".
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string Url::endpoint() const { return bracketed(host) + ":" + std::to_string(port); }

// The port is left out only when it is the default of this very scheme; http on 443 still shows
// ":443".
std::string Url::host_header() const {
    bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    return default_port ? bracketed(host) : endpoint();
}

std::string Url::origin() const { return scheme + "://" + host_header(); }

std::string Url::redacted() const { return origin() + shown(target); }

std::string Url::str() const { return origin() + target; }

Url parse_url(std::string_view text) {
    auto r = boost::urls::parse_uri(text);
    if (!r) invalid(text, r.error().message());
    const auto& u = *r;
    Url out;
    out.scheme = lower(u.scheme());
    if (out.scheme != "http" && out.scheme != "https") invalid(text, "scheme must be http or https");
    if (u.has_userinfo()) invalid(text, "user information in URLs is not supported");
    if (!u.has_authority()) invalid(text, "no host");
    out.host = u.host_address();
    if (out.host.empty()) invalid(text, "no host");
    // Only names are lowercased; address literals stay as parsed.
    if (u.host_type() == boost::urls::host_type::name) out.host = lower(out.host);
    std::string_view path = u.encoded_path();
    if (!path.empty() && path.front() != '/') invalid(text, "bad port");
    if (u.has_port()) {
        auto p = u.port();
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        // The number must use up the whole port text and lie within 1 to 65535; an empty port
        // after the colon is refused too.
        if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || value == 0 || value > 65535)
            invalid(text, "bad port");
        out.port = static_cast<unsigned short>(value);
    } else {
        out.port = out.scheme == "https" ? 443 : 80;
    }
    out.target = std::string(path);
    if (out.target.empty()) out.target = "/";
    // The query stays encoded, and a bare "?" is kept. A fragment is not copied into the target.
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    return out;
}

std::string join(std::string_view base, std::string_view path) {
    if (path.empty()) return std::string(base);
    std::string b(base);
    // Keep a query or fragment of the base out of the way: join works on the path.
    if (auto cut = b.find_first_of("?#"); cut != std::string::npos) b.resize(cut);
    while (!b.empty() && b.back() == '/') b.pop_back();
    std::size_t skip = 0;
    while (skip < path.size() && path[skip] == '/') ++skip;
    return b + "/" + std::string(path.substr(skip));
}

std::string resolve(std::string_view base, std::string_view reference) {
    auto b = boost::urls::parse_uri(base);
    if (!b) invalid(base, b.error().message());
    auto r = boost::urls::parse_uri_reference(reference);
    if (!r) invalid(reference, r.error().message());
    boost::urls::url dest;
    auto res = boost::urls::resolve(*b, *r, dest);
    if (!res) invalid(reference, res.error().message());
    return std::string(dest.buffer());
}

// Everything outside the unreserved characters is escaped, slashes too, so the text stays one
// segment: "a/b" becomes "a%2Fb".
std::string encode_path_segment(std::string_view text) {
    boost::urls::encoding_opts opts;
    return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

}  // namespace velk::http
