/*
 * Reads and changes the process environment, and fills it from dotenv text. parse_dotenv walks the
 * text from top to bottom and gives the pairs in file order; a value that is not single-quoted
 * goes through expand, which sees the keys read so far and the live environment. load_dotenv
 * parses the whole file before it sets the first variable, so a file's own values reach expand
 * through the map of read keys and not through the environment.
 */
#include "velk/env.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace velk {

std::optional<std::string> getenv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// A variable that is set but empty counts as found: the result is then "" and not the fallback.
std::string getenv_or(const std::string& name, std::string fallback) {
    auto v = getenv(name);
    return v ? *v : std::move(fallback);
}

void setenv(const std::string& name, const std::string& value, bool overwrite) {
    ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

void unsetenv(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Replaces ${NAME} and ${NAME:-default}. The default applies only when the name is found nowhere;
// a name found with an empty value gives empty text. With A=1 read and neither name in the
// environment, "x${A}y${B:-2}" gives "x1y2". Inserted text is not scanned again.
std::string expand(const std::string& value, const std::map<std::string, std::string>& read,
                   bool override_env) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '{') {
            // The first '}' ends the reference; without one, the "${" is copied as plain text.
            auto close = value.find('}', i + 2);
            if (close != std::string::npos) {
                std::string inner = value.substr(i + 2, close - i - 2);
                std::string name = inner, fallback;
                if (auto d = inner.find(":-"); d != std::string::npos) {
                    name = inner.substr(0, d);
                    fallback = inner.substr(d + 2);
                }
                std::optional<std::string> found;
                auto from_file = [&]() -> std::optional<std::string> {
                    auto it = read.find(name);
                    if (it == read.end()) return std::nullopt;
                    return it->second;
                };
                // The same precedence as load_dotenv has when it sets variables: the file wins
                // when overriding, else the environment.
                if (override_env) {
                    found = from_file();
                    if (!found) found = getenv(name);
                } else {
                    found = getenv(name);
                    if (!found) found = from_file();
                }
                out += found ? *found : fallback;
                i = close;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text, bool override_env) {
    std::vector<std::pair<std::string, std::string>> out;
    std::map<std::string, std::string> read;
    size_t pos = 0;
    // A last line without '\n' puts next at size + 1, which ends the loop; a text that ends in
    // '\n' gives one more, empty line.
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string line = trim(text.substr(pos, eol - pos));
        size_t next = eol + 1;
        if (line.empty() || line[0] == '#') {
            pos = next;
            continue;
        }
        if (line.rfind("export ", 0) == 0) line = trim(std::string_view(line).substr(7));
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            pos = next;
            continue;
        }
        std::string key = trim(std::string_view(line).substr(0, eq));
        std::string rest = trim(std::string_view(line).substr(eq + 1));
        std::string value;
        if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
            char q = rest[0];
            // A quoted value may span lines: take text up to the closing quote.
            std::string_view src = text.substr(pos);
            // Searches the raw text again because line is a trimmed copy; this is the same first
            // '=' as eq, so start lands on the opening quote.
            size_t start = src.find('=') + 1;
            while (start < src.size() && is_space(src[start])) ++start;
            size_t i = start + 1;
            std::string raw;
            bool closed = false;
            for (; i < src.size(); ++i) {
                char c = src[i];
                if (q == '"' && c == '\\' && i + 1 < src.size()) {
                    char n = src[++i];
                    switch (n) {
                        case 'n': raw += '\n'; break;
                        case 't': raw += '\t'; break;
                        case 'r': raw += '\r'; break;
                        case '"': raw += '"'; break;
                        case '\\': raw += '\\'; break;
                        default: raw += '\\'; raw += n;
                    }
                    continue;
                }
                if (q == '\'' && c == '\\' && i + 1 < src.size() && src[i + 1] == '\'') {
                    raw += '\'';
                    ++i;
                    continue;
                }
                if (c == q) {
                    closed = true;
                    break;
                }
                raw += c;
            }
            // Without a closing quote only this line is dropped; the lines after it are parsed on
            // their own.
            if (!closed) {
                pos = next;
                continue;
            }
            value = q == '"' ? expand(raw, read, override_env) : raw;
            size_t end_line = src.find('\n', i);
            next = end_line == std::string_view::npos ? text.size() + 1 : pos + end_line + 1;
        } else {
            // A '#' starts a comment only after a space: "a#b" is kept whole, "a #b" gives "a".
            if (auto c = rest.find(" #"); c != std::string::npos) rest = trim(std::string_view(rest).substr(0, c));
            value = expand(rest, read, override_env);
        }
        if (!key.empty()) {
            read[key] = value;
            out.emplace_back(key, value);
        }
        pos = next;
    }
    return out;
}

// False when the file cannot be opened, with nothing set. If a key is repeated, the last entry
// wins with override_env, and without it the first, because setenv then leaves a present variable
// alone.
bool load_dotenv(const std::filesystem::path& path, bool override_env) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    for (auto& [k, v] : parse_dotenv(ss.str(), override_env)) setenv(k, v, override_env);
    return true;
}

}  // namespace velk
