#pragma once
/// @file
/// @brief `CurrencyExchangeTool`: converts an amount at the rate of the caller's tenant,
/// with the tenant and its access key given as per-tool configuration.

#include <chat/schema.hpp>
#include <chat/tools.hpp>

#include <map>
#include <optional>
#include <string>

namespace velk_agents::examples::tools::langchain_currency_exchange_tool {

/// Tool configuration schema: "tenant_id" and "auth_key", both required texts.
velk::chat::Schema CurrencyConfig();

/// Input schema for currency exchange: "amount" (a number above 0), "from_currency" and
/// "to_currency" (texts), all required.
velk::chat::Schema CurrencyInput();

/// Tenant id to conversion rate: premium_corp 0.85, standard_business 1.5.
const std::map<std::string, double>& rates();

/// @brief The tenants' access keys: for each tenant of `rates()`, the environment variable
/// CURRENCY_TENANT_KEY_<TENANT ID IN UPPER CASE> when set and non-empty, else the demo key
/// the example programs use.
std::map<std::string, std::string> default_keys();

/// True when `given` equals `expected`, in time that depends only on their lengths.
bool keys_equal(const std::string& given, const std::string& expected) noexcept;

/// @brief Convert currencies with tenant-specific rates.
///
/// Each call takes its configuration from `get_tool_config` (injected by the agent):
/// "❌ No configuration provided" without one; "❌ Invalid tenant: <tenant_id>" for a tenant
/// without a rate or a key that does not match; otherwise a command whose update is
/// {"result": "💱 <amount> <from> = <converted> <to> (tenant: <tenant_id>)", "metadata":
/// {"message": "Conversion successful"}}. A source currency other than exactly "USD" uses
/// the reciprocal of the rate.
///
/// @par Secrets
/// Access keys are compared in constant time and never logged or echoed.
/// @par Errors
/// `velk::AttributeError` when the tool was never given the configuration operations.
class CurrencyExchangeTool : public velk::chat::BaseTool {
public:
    /// @param keys the key table; none reads `default_keys()`.
    explicit CurrencyExchangeTool(std::optional<std::map<std::string, std::string>> keys = std::nullopt);
    std::string class_name() const override { return "CurrencyExchangeTool"; }

    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;
    /// Awaits nothing: the conversion runs on the caller's loop.
    boost::asio::awaitable<velk::chat::ToolOutput> _arun(
        boost::json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
        velk::chat::RunnableConfig config) override;

    /// One conversion with the configuration in force for `config`.
    velk::chat::ToolOutput convert(double amount, const std::string& from_currency, const std::string& to_currency,
                                   const velk::chat::RunnableConfig& config) const;

private:
    std::map<std::string, std::string> keys_;
};

}  // namespace velk_agents::examples::tools::langchain_currency_exchange_tool
