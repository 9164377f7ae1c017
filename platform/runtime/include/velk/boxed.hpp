#pragma once
/// @file
/// @brief `Boxed<T>`: an optional value kept on the heap; `Held<T>`: a value kept on
/// the heap.
///
/// For a large member that is usually absent: an empty box costs a pointer, where
/// `std::optional<T>` always takes the room of a `T`. Copies copy the value; the interface
/// is the part of `std::optional`'s that such members need.
///
/// `Held<T>` is for a large member that is always there, in a type that is rare beside
/// small ones (an alternative of a variant, which takes the room of its largest).

#include <memory>
#include <optional>
#include <utility>

namespace velk {

template <class T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) noexcept {}
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Boxed(std::optional<T> value) : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
    Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;

    bool has_value() const noexcept { return static_cast<bool>(value_); }
    explicit operator bool() const noexcept { return has_value(); }

    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return value_.get(); }
    const T* operator->() const noexcept { return value_.get(); }

    /// The value; throws `std::bad_optional_access` when there is none.
    const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }

    template <class... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

private:
    std::unique_ptr<T> value_;
};

/// Always holds a `T`, reached with `*` and `->`; the `T` is on the heap. Until one is
/// set or changed it reads as `T{}` and takes no allocation, and a moved-from one reads as
/// `T{}` again.
template <class T>
class Held {
public:
    Held() = default;
    Held(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Held(const Held& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    Held(Held&&) noexcept = default;
    Held& operator=(const Held& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    Held& operator=(Held&&) noexcept = default;

    T& operator*() {
        if (!value_) value_ = std::make_unique<T>();
        return *value_;
    }
    const T& operator*() const noexcept { return value_ ? *value_ : empty(); }
    T* operator->() { return &**this; }
    const T* operator->() const noexcept { return &**this; }

private:
    static const T& empty() noexcept {
        static const T value{};
        return value;
    }
    std::unique_ptr<T> value_;
};

}  // namespace velk
