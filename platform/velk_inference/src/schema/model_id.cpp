/*
 * Converts model ids between text and their parts, and holds the text forms of providers, prompt
 * roles and tool outputs. Parsing cuts off the provider at the first slash, then lets
 * needs_endpoint decide whether the rest is a bare model name or a base URL and model joined by a
 * colon. Finding that colon is the hard part, as URLs contain colons of their own. Bad input
 * throws velk::ValueError.
 */
#include "velk_inference/schema/model_id.hpp"
#include "velk_inference/schema/prompt.hpp"

#include <velk/errors.hpp>

#include <boost/json/serialize.hpp>

#include <array>
#include <cctype>

namespace velk_inference::schema {
namespace {

// Both members and find read this table, so a provider missing here cannot be parsed.
constexpr std::array<ModelProvider, 5> kMembers = {ModelProvider::OPENAI, ModelProvider::AZURE_OPENAI,
                                                   ModelProvider::OPENAI_COMPATIBLE, ModelProvider::ANTHROPIC,
                                                   ModelProvider::GOOGLE};

// The last return catches whatever was not matched above, so a provider added without its own line
// would be shown as GOOGLE.
std::string_view member_name(ModelProvider p) noexcept {
    if (p == ModelProvider::OPENAI) return "OPENAI";
    if (p == ModelProvider::AZURE_OPENAI) return "AZURE_OPENAI";
    if (p == ModelProvider::OPENAI_COMPATIBLE) return "OPENAI_COMPATIBLE";
    if (p == ModelProvider::ANTHROPIC) return "ANTHROPIC";
    return "GOOGLE";
}

bool all_digits(std::string_view s) {
    // An empty run is not a port, so a colon with nothing after it does not qualify as the port
    // colon.
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Position of the ":" between base URL and model name in "<base_url>:<model>", or npos.
// Colons of the scheme ("http:"), of the port (":8000") and inside an IPv6 literal are
// not separators.
std::size_t endpoint_separator(std::string_view rest) {
    std::size_t authority_begin = 0;
    std::size_t scheme_colon = std::string_view::npos;
    if (auto p = rest.find("://"); p != std::string_view::npos) {
        scheme_colon = p;
        authority_begin = p + 3;
    }
    std::size_t authority_end = rest.find('/', authority_begin);
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    // A bracket counts only inside the authority; one further along, in the path or model name, is
    // ignored by resetting bracket_open.
    std::size_t bracket_open = rest.find('[', authority_begin);
    std::size_t bracket_close = std::string_view::npos;
    if (bracket_open != std::string_view::npos && bracket_open < authority_end)
        bracket_close = rest.find(']', bracket_open);
    else
        bracket_open = std::string_view::npos;

    // The port colon: the first colon of the authority outside brackets that is followed
    // by digits up to the end of the authority or up to the next colon.
    std::size_t port_colon = std::string_view::npos;
    {
        // Starting after the closing bracket keeps the colons of an IPv6 address from being tried
        // as the port colon.
        std::size_t from = bracket_close != std::string_view::npos ? bracket_close + 1 : authority_begin;
        std::size_t c = rest.find(':', from);
        if (c != std::string_view::npos && c < authority_end) {
            std::size_t end = rest.find(':', c + 1);
            if (end == std::string_view::npos || end > authority_end) end = authority_end;
            if (all_digits(rest.substr(c + 1, end - c - 1))) port_colon = c;
        }
    }

    // Scans from the end, so the last colon not ruled out wins. The decrement inside the condition
    // lets the unsigned index reach 0 without wrapping and handles empty text.
    for (std::size_t i = rest.size(); i-- > 0;) {
        if (rest[i] != ':') continue;
        if (i == scheme_colon || i == port_colon) continue;
        // If the bracket is never closed, every colon after it is ruled out.
        if (bracket_open != std::string_view::npos && i > bracket_open &&
            (bracket_close == std::string_view::npos || i < bracket_close))
            continue;
        return i;
    }
    return std::string_view::npos;
}

[[noreturn]] void invalid_id(std::string_view text, std::string_view why) {
    std::string msg = "Invalid model id '";
    msg += text;
    msg += "': ";
    msg += why;
    throw velk::ValueError(msg);
}

}  // namespace

std::span<const ModelProvider> ModelProvider::members() noexcept { return kMembers; }

// The match is exact, and unknown text gives nullopt; parse is the variant that throws.
std::optional<ModelProvider> ModelProvider::find(std::string_view text) noexcept {
    for (auto m : kMembers)
        if (m.value() == text) return m;
    return std::nullopt;
}

ModelProvider ModelProvider::parse(std::string_view text) {
    if (auto m = find(text)) return *m;
    throw velk::ValueError("'" + std::string(text) + "' is not a valid ModelProvider");
}

std::string ModelProvider::repr() const { return "ModelProvider." + std::string(member_name(*this)); }

std::ostream& operator<<(std::ostream& os, ModelProvider p) { return os << p.repr(); }

bool needs_endpoint(ModelProvider p) noexcept {
    return p == ModelProvider::OPENAI_COMPATIBLE || p == ModelProvider::AZURE_OPENAI;
}

ModelId ModelId::from_string(std::string_view text) {
    // Only the first slash separates, so later ones stay in the rest, as a URL or a model name
    // with slashes needs.
    auto slash = text.find('/');
    if (slash == std::string_view::npos) invalid_id(text, "expected '<provider>/<model>'");
    auto provider_text = text.substr(0, slash);
    auto provider = ModelProvider::find(provider_text);
    if (!provider) {
        std::string why = "unknown provider '";
        why += provider_text;
        why += "'";
        invalid_id(text, why);
    }
    auto rest = text.substr(slash + 1);
    ModelId id;
    id.provider = *provider;
    if (needs_endpoint(*provider)) {
        auto sep = endpoint_separator(rest);
        // Rejects a missing separator, an empty base URL (separator at 0) and an empty model name
        // (separator in last place).
        if (sep == std::string_view::npos || sep == 0 || sep + 1 >= rest.size())
            invalid_id(text, "expected '" + provider->str() + "/<base_url>:<model>'");
        id.path = std::string(rest.substr(0, sep));
        id.name = std::string(rest.substr(sep + 1));
    } else {
        if (rest.empty()) invalid_id(text, "the model name is empty");
        id.name = std::string(rest);
    }
    return id;
}

std::string ModelId::to_string() const {
    std::string s = provider.str();
    s += '/';
    // The presence of path, not the provider, decides the form. from_string sets it only for
    // endpoint providers, so its ids are put back together with the same slash and colon.
    if (path) {
        s += *path;
        s += ':';
    }
    s += name;
    return s;
}

// ---------------------------------------------------------------------------------------

std::string_view to_string(PromptRole role) noexcept {
    switch (role) {
        case PromptRole::SYSTEM: return "system";
        case PromptRole::USER: return "user";
        case PromptRole::ASSISTANT: return "assistant";
    }
    return "user";
}

// A string is returned bare, without JSON quotes, and null as empty text. Everything else stays
// JSON, including a list of text parts: ["a"] gives ["a"], not a.
std::string output_text(const boost::json::value& output) {
    if (output.is_string()) return std::string(output.get_string());
    if (output.is_null()) return "";
    return boost::json::serialize(output);
}

}  // namespace velk_inference::schema
