/*
 * Converts an amount at the rate belonging to the calling tenant, once the tenant's key has been
 * checked. `_arun` goes through `_run`, which unpacks the JSON input for `convert`; there the
 * tenant and key come from the per-tool configuration and not from the model's arguments. The key
 * table is fixed when the tool is built, and a call changes nothing in the tool. Refusals are
 * returned as plain text, a success as a command that updates the graph state.
 */
#include "tools/langchain_currency_exchange_tool.hpp"

#include "velk_agents/tools/tool_config_injector.hpp"

#include <velk/env.hpp>
#include <velk/text.hpp>

#include <cstdio>

namespace velk_agents::examples::tools::langchain_currency_exchange_tool {

namespace json = boost::json;
using velk::chat::FieldSpec;
using velk::chat::FieldType;

namespace {

// Demo keys of the two tenants; a deployment sets its own through the environment.
const std::map<std::string, std::string>& demo_keys() {
    // `default_keys` walks this table, so a tenant added to `rates()` needs an entry here too, or
    // it has no default key and `convert` refuses it.
    static const std::map<std::string, std::string> keys = {{"premium_corp", "orchard_tag_804"},
                                                            {"standard_business", "lanterns_tag_917"}};
    return keys;
}

std::string upper(std::string s) {
    // Changes ASCII letters only and does not depend on the locale; digits and underscores stay,
    // so premium_corp becomes PREMIUM_CORP.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

double number_of(const json::value& v) {
    // Boost.JSON keeps a parsed number as one of three kinds: 100 arrives as a signed integer and
    // 100.5 as a double. A value of another kind counts as 0.0.
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return 0.0;
}

std::string text_of(const json::object& o, std::string_view key) {
    // An absent key and a value that is not text both come back as an empty string, so callers
    // cannot tell them apart.
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// ".2f": glibc rounds the exact binary value, an exact tie to the even digit.
// Sized from the number: 1e300 has 301 digits before the point.
std::string fixed2(double v) {
    // The first call only measures. For 2.5 it returns 4, the buffer gets 5 characters to hold the
    // terminator, and the last resize cuts that off to leave "2.50".
    const int n = std::snprintf(nullptr, 0, "%.2f", v);
    if (n <= 0) return "nan";
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.2f", v);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

velk::chat::Schema CurrencyConfig() {
    return velk::chat::Schema("CurrencyConfig", "Tool configuration schema.",
                              {FieldSpec{.name = "tenant_id", .type = FieldType::String, .description = "Tenant identifier"},
                               FieldSpec{.name = "auth_key", .type = FieldType::String, .description = "Authentication key"}});
}

velk::chat::Schema CurrencyInput() {
    return velk::chat::Schema(
        "CurrencyInput", "Input schema for currency exchange.",
        {FieldSpec{.name = "amount", .type = FieldType::Number, .description = "Amount to convert", .gt = 0.0},
         FieldSpec{.name = "from_currency", .type = FieldType::String, .description = "Source currency (USD, EUR)"},
         FieldSpec{.name = "to_currency", .type = FieldType::String, .description = "Target currency (USD, EUR)"}});
}

const std::map<std::string, double>& rates() {
    // Built on the first call and shared from then on, so references and iterators into it stay
    // valid between calls.
    static const std::map<std::string, double> table = {{"premium_corp", 0.85}, {"standard_business", 1.5}};
    return table;
}

std::map<std::string, std::string> default_keys() {
    std::map<std::string, std::string> keys;
    for (const auto& [tenant, demo] : demo_keys()) {
        // The environment is read when the table is made, so a variable changed later does not
        // reach a tool that already exists.
        auto set = velk::getenv("CURRENCY_TENANT_KEY_" + upper(tenant));
        keys[tenant] = set && !set->empty() ? *set : demo;
    }
    return keys;
}

bool keys_equal(const std::string& given, const std::string& expected) noexcept {
    // Every byte of the longer text is visited, so the time tells only the lengths.
    const std::size_t n = given.size() > expected.size() ? given.size() : expected.size();
    // Unequal lengths start with a difference. Without this, the zero padding below would make a
    // text equal to the same text followed by zero bytes.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        // OR keeps each difference found: 'a' and 'c' leave 0x02, and no later equal byte can
        // clear it. Leaving the loop early would make the time depend on the content.
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

// A table passed in replaces the defaults as a whole and is not merged with them. Tenants it
// leaves out are refused, and an empty table refuses all of them.
CurrencyExchangeTool::CurrencyExchangeTool(std::optional<std::map<std::string, std::string>> keys)
    : keys_(keys ? std::move(*keys) : default_keys()) {
    name = "currency_exchange";
    description = "Convert currencies with tenant-specific rates";
    args_schema = std::make_shared<const velk::chat::Schema>(CurrencyInput());
    tool_config_schema = std::make_shared<const velk::chat::Schema>(CurrencyConfig());
}

velk::chat::ToolOutput CurrencyExchangeTool::_run(const json::value& input,
                                                  const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                                                  const velk::chat::RunnableConfig& config) {
    // Input that is not an object reaches `convert` as a zero amount with empty currency names.
    double amount = 0.0;
    std::string from, to;
    if (const auto* o = input.if_object()) {
        if (const auto* a = o->if_contains("amount")) amount = number_of(*a);
        from = text_of(*o, "from_currency");
        to = text_of(*o, "to_currency");
    }
    return convert(amount, from, to, config);
}

boost::asio::awaitable<velk::chat::ToolOutput> CurrencyExchangeTool::_arun(
    json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun>, velk::chat::RunnableConfig config) {
    // `_run` ignores its run manager, so null is fine here. The coroutine owns `input` and
    // `config` by value, which keeps the references given to `_run` valid.
    co_return _run(input, nullptr, config);
}

velk::chat::ToolOutput CurrencyExchangeTool::convert(double amount, const std::string& from_currency,
                                                     const std::string& to_currency,
                                                     const velk::chat::RunnableConfig& config) const {
    const std::optional<json::object> tool_config = velk_agents::tools::get_tool_config(*this, config);
    if (!tool_config) return std::string("❌ No configuration provided");
    const std::string tenant_id = text_of(*tool_config, "tenant_id");
    const std::string auth_key = text_of(*tool_config, "auth_key");

    // The iterator is dereferenced further down only after `valid` has held. An unknown tenant and
    // a wrong key end in the same message.
    const auto rate_it = rates().find(tenant_id);
    bool valid = rate_it != rates().end();
    if (valid) {
        const auto key_it = keys_.find(tenant_id);
        valid = key_it != keys_.end() && keys_equal(auth_key, key_it->second);
    }
    if (!valid) return "❌ Invalid tenant: " + tenant_id;

    // The table's rate applies when the source is USD: for premium_corp, 100 USD gives 100 * 0.85
    // = 85.00. For a EUR source the reciprocal is used, so 85 EUR gives 85 / 0.85 = 100.00.
    const double rate = from_currency == "USD" ? rate_it->second : 1.0 / rate_it->second;
    const double converted = amount * rate;
    std::string text = "💱 " + velk::float_repr(amount) + " " + from_currency + " = " + fixed2(converted) + " " +
                       to_currency + " (tenant: " + tenant_id + ")";
    velk::graph::Command command;
    command.update.set("result", json::value(std::move(text)));
    command.update.set("metadata", json::value(json::object{{"message", "Conversion successful"}}));
    return command;
}

}  // namespace velk_agents::examples::tools::langchain_currency_exchange_tool
