#pragma once
// The two shapes of a result that can fail with a text for the operator:
// ErrorText, for an action that gives nothing back (nothing on success,
// else the error text), and Outcome<T>, for one that gives a value or the
// error text.

#include <optional>
#include <string>
#include <utility>

namespace zoduraz::base {

// Nothing when the action succeeded, else its error text.
using ErrorText = std::optional<std::string>;

// A value or the error text.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;

    static Outcome ok(T v) { return {std::optional<T>(std::move(v)), {}}; }
    static Outcome fail(std::string e) { return {std::nullopt, std::move(e)}; }
    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }
};

}  // namespace zoduraz::base
