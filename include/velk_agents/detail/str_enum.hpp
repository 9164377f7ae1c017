#pragma once
/// @file
/// @brief Base of the string enumerations: a member is its text.

#include "velk/errors.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace velk_agents::detail {

/// @brief A member of a string enumeration `Derived`: it equals its text, hashes like it,
/// converts to it and is stored in JSON as it.
///
/// `Derived` provides `static constexpr std::string_view class_name` and
/// `static std::span<const Derived> members() noexcept` (in declaration order).
template <class Derived>
class StrEnum {
public:
    constexpr std::string_view value() const noexcept { return value_; }
    constexpr operator std::string_view() const noexcept { return value_; }
    std::string str() const { return std::string(value_); }

    /// The member whose value is `text`, or none.
    static std::optional<Derived> find(std::string_view text) noexcept {
        for (const auto& m : Derived::members())
            if (m.value_ == text) return m;
        return std::nullopt;
    }

    /// The member whose value is `text`.
    /// @throws velk::ValueError "'<text>' is not a valid <class name>"
    static Derived parse(std::string_view text) {
        if (auto m = find(text)) return *m;
        std::string msg = "'";
        msg += text;
        msg += "' is not a valid ";
        msg += Derived::class_name;
        throw velk::ValueError(msg);
    }

    friend constexpr bool operator==(const Derived& a, const Derived& b) noexcept {
        return a.value_ == b.value_;
    }
    friend constexpr bool operator==(const Derived& a, std::string_view b) noexcept {
        return a.value_ == b;
    }
    friend std::ostream& operator<<(std::ostream& os, const Derived& m) { return os << m.value_; }
    friend void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Derived& m) {
        jv = m.value_;
    }

protected:
    constexpr explicit StrEnum(std::string_view value) noexcept : value_(value) {}

private:
    std::string_view value_;
};

}  // namespace velk_agents::detail

/// Members hash like their text.
template <class T>
    requires std::is_base_of_v<velk_agents::detail::StrEnum<T>, T>
struct std::hash<T> {
    std::size_t operator()(const T& m) const noexcept {
        return std::hash<std::string_view>{}(m.value());
    }
};
