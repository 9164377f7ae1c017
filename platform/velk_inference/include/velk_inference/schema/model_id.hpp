#pragma once
/// @file
/// @brief `ModelProvider` and `ModelId`: which model of which provider an invoker calls.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace velk_inference::schema {

/// @brief The model providers. A member is not its text: read the text with `value()`.
class ModelProvider {
public:
    static const ModelProvider OPENAI;             ///< "openai"
    static const ModelProvider AZURE_OPENAI;       ///< "azure-openai"
    static const ModelProvider OPENAI_COMPATIBLE;  ///< "openai-compatible"
    static const ModelProvider ANTHROPIC;          ///< "anthropic"
    static const ModelProvider GOOGLE;             ///< "google"

    /// Every member, in declaration order.
    static std::span<const ModelProvider> members() noexcept;
    /// The member whose text is `text` (exact, case-sensitive), or none.
    static std::optional<ModelProvider> find(std::string_view text) noexcept;
    /// The member whose text is `text`.
    /// @throws velk::ValueError "'<text>' is not a valid ModelProvider"
    static ModelProvider parse(std::string_view text);

    constexpr std::string_view value() const noexcept { return value_; }
    std::string str() const { return std::string(value_); }

    friend constexpr bool operator==(ModelProvider a, ModelProvider b) noexcept { return a.value_ == b.value_; }
    friend constexpr bool operator<(ModelProvider a, ModelProvider b) noexcept { return a.value_ < b.value_; }
    /// Prints the qualified name, as "ModelProvider.OPENAI".
    friend std::ostream& operator<<(std::ostream& os, ModelProvider p);
    /// "ModelProvider.OPENAI".
    std::string repr() const;

private:
    constexpr explicit ModelProvider(std::string_view v) noexcept : value_(v) {}
    std::string_view value_;
};

inline constexpr ModelProvider ModelProvider::OPENAI{"openai"};
inline constexpr ModelProvider ModelProvider::AZURE_OPENAI{"azure-openai"};
inline constexpr ModelProvider ModelProvider::OPENAI_COMPATIBLE{"openai-compatible"};
inline constexpr ModelProvider ModelProvider::ANTHROPIC{"anthropic"};
inline constexpr ModelProvider ModelProvider::GOOGLE{"google"};

/// @brief A model identifier: provider, model name and, for endpoints of one's own
/// (openai-compatible, azure-openai), the endpoint's base address.
///
/// Text form "<provider>/<name>", or "<provider>/<path>:<name>" when `path` is set;
/// `from_string(to_string())` gives the same identifier back.
struct ModelId {
    ModelProvider provider = ModelProvider::OPENAI;
    std::string name;
    std::optional<std::string> path;

    /// Parses "<provider>/<rest>". The provider is the text before the first "/". For
    /// "openai-compatible" and "azure-openai" the rest is "<base_url>:<model>", split at the
    /// last ":" that belongs neither to the URL's scheme ("http:") nor to its port
    /// (":8000"); for the other providers the rest is the model name, which may itself
    /// contain "/" or ":".
    /// @throws velk::ValueError for an identifier without "/", an unknown provider, an
    ///         empty model name, or a custom provider's rest without a base URL and model.
    static ModelId from_string(std::string_view text);

    std::string to_string() const;

    friend bool operator==(const ModelId&, const ModelId&) = default;
    friend std::ostream& operator<<(std::ostream& os, const ModelId& id) { return os << id.to_string(); }
};

/// True for the providers whose identifiers carry an endpoint ("openai-compatible",
/// "azure-openai").
bool needs_endpoint(ModelProvider p) noexcept;

}  // namespace velk_inference::schema

namespace velk_inference {
using schema::ModelId;
using schema::ModelProvider;
}  // namespace velk_inference

template <>
struct std::hash<velk_inference::schema::ModelProvider> {
    std::size_t operator()(velk_inference::schema::ModelProvider p) const noexcept {
        return std::hash<std::string_view>{}(p.value());
    }
};
