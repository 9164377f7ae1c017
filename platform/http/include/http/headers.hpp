#pragma once
/// @file
/// @brief `Headers`: an ordered list of HTTP header fields with case-insensitive names.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::http {

/// @brief Header fields in the order they were added. Names compare without regard to
/// ASCII case; a name may occur more than once (`add`), `set` keeps exactly one.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields);

    /// Replaces every field named `name` with one field (kept at the first one's place).
    void set(std::string_view name, std::string_view value);
    /// Appends a field, keeping earlier ones of the same name.
    void add(std::string_view name, std::string_view value);
    /// Removes every field named `name`; answers how many were removed.
    std::size_t remove(std::string_view name);
    /// The first value of `name`, or none.
    std::optional<std::string> get(std::string_view name) const;
    /// Every value of `name`, in order.
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const;

    bool empty() const noexcept { return fields_.empty(); }
    std::size_t size() const noexcept { return fields_.size(); }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }
    const std::vector<Field>& fields() const noexcept { return fields_; }

private:
    std::vector<Field> fields_;
};

/// ASCII case-insensitive equality, as header names and schemes compare.
bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace velk::http
