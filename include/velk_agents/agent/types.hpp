#pragma once
/// @file
/// @brief Configuration types of the agent core: stream modes, HTTP client options, the
/// A2A client configuration and the two-level agent configuration.
///
/// Records are built from a mapping of named values (`model_validate`) or field by field,
/// and dumped back in declaration order followed by the further values that open records
/// keep. A value of the wrong type fails with `velk::ValidationError` whose text names the
/// record, the field and the rule, never the value (a key given as configuration must not
/// reach a log line).

#include "velk_agents/detail/str_enum.hpp"

#include "velk_core/utils/retry.hpp"
#include "velk_inference/lm_invoker/invoker_config.hpp"

#include <a2a/types.hpp>
#include <chat/tools.hpp>

#include <boost/json/object.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_agents::agent {

/// @brief Graph stream modes. A member equals its text.
class StreamMode : public detail::StrEnum<StreamMode> {
public:
    static constexpr std::string_view class_name = "StreamMode";
    /// The state after each step.
    static const StreamMode VALUES;
    /// Items that nodes and tools write to the stream writer.
    static const StreamMode CUSTOM;
    static std::span<const StreamMode> members() noexcept;

private:
    friend class detail::StrEnum<StreamMode>;
    constexpr explicit StreamMode(std::string_view v) noexcept : StrEnum(v) {}
};
inline constexpr StreamMode StreamMode::VALUES{"values"};
inline constexpr StreamMode StreamMode::CUSTOM{"custom"};

/// @brief The two options of a dump.
struct DumpOptions {
    /// Leave out fields (and further values) whose value is absent (null).
    bool exclude_none = false;
    /// Leave out these names.
    std::set<std::string, std::less<>> exclude;
};

/// An ordered mapping whose values are JSON, a retry configuration or a tool list.
using ConfigMapping = velk_inference::lm_invoker::LMInvokerConfig;

/// @brief Settings of the HTTP client that discovery opens. Open: further settings are
/// kept and dumped after `timeout`.
struct HttpxClientOptions {
    /// Seconds; absent: the client's own default.
    std::optional<double> timeout = 30.0;
    /// Further settings, in the order given.
    boost::json::object extra;

    /// @throws velk::ValidationError when "timeout" is neither a number nor null.
    static HttpxClientOptions model_validate(const boost::json::object& values);
    boost::json::object model_dump(const DumpOptions& options = {}) const;
};

/// @brief Configuration of an agent's A2A client side. Closed: undeclared values are
/// dropped when it is built.
struct A2AClientConfig {
    /// Base addresses to discover agents from.
    std::optional<std::vector<std::string>> discovery_urls;
    /// Agent cards by name, for the caller to fill.
    std::map<std::string, velk::a2a::AgentCard> known_agents;
    /// Settings of the discovery client; absent leaves the client at its defaults.
    std::optional<HttpxClientOptions> httpx_client_options = HttpxClientOptions{};

    /// @throws velk::ValidationError naming the field for a value of the wrong type
    ///         ("known_agents" must be a mapping of agent cards).
    static A2AClientConfig model_validate(const boost::json::object& values);
    boost::json::object model_dump(const DumpOptions& options = {}) const;
};

/// @brief The configuration every agent has. Open: further values are kept and dumped
/// after the declared fields.
class BaseAgentConfig {
public:
    BaseAgentConfig() = default;
    virtual ~BaseAgentConfig() = default;
    BaseAgentConfig(const BaseAgentConfig&) = default;
    BaseAgentConfig& operator=(const BaseAgentConfig&) = default;

    /// The tools available to the agent.
    std::optional<std::vector<velk::chat::ToolPtr>> tools;
    /// Default hyperparameters for the language model.
    std::optional<boost::json::object> default_hyperparameters;
    /// Further named values, in the order given.
    boost::json::object extra;

    /// "BaseAgentConfig" or the name of the derived record.
    virtual std::string_view class_name() const noexcept { return "BaseAgentConfig"; }

    /// Builds a record from named values. A mapping cannot carry tool objects, so "tools"
    /// there must be null; set `tools` directly instead.
    /// @throws velk::ValidationError naming the field and the rule.
    static BaseAgentConfig model_validate(const boost::json::object& values);

    /// The fields in declaration order, then the further values. "tools" holds the tool
    /// list itself; every other value is JSON.
    virtual ConfigMapping model_dump(const DumpOptions& options = {}) const;

protected:
    /// Reads the two declared fields; answers whether `key` was one of them.
    bool read_base_field(std::string_view record, std::string_view key, const boost::json::value& v);
    void dump_base_fields(ConfigMapping& out, const DumpOptions& options) const;
    void dump_extra(ConfigMapping& out, const DumpOptions& options) const;
};

/// @brief The agent configuration with language-model settings.
class AgentConfig : public BaseAgentConfig {
public:
    std::optional<std::string> lm_name;
    std::optional<boost::json::object> lm_hyperparameters;
    std::optional<std::string> lm_provider;
    std::optional<std::string> lm_base_url;
    /// The API key of the model service. Never dumped into a log line by this record.
    std::optional<std::string> lm_api_key;
    /// Retry settings for the model; null means absent.
    std::shared_ptr<const velk_core::utils::RetryConfig> lm_retry_config;

    std::string_view class_name() const noexcept override { return "AgentConfig"; }

    /// As `BaseAgentConfig::model_validate`, plus the six language-model fields;
    /// "lm_retry_config" may be a mapping of the retry configuration's named values.
    static AgentConfig model_validate(const boost::json::object& values);

    /// Base fields, the six language-model fields ("lm_retry_config" as the retry
    /// configuration itself), then the further values.
    ConfigMapping model_dump(const DumpOptions& options = {}) const override;
};

}  // namespace velk_agents::agent
