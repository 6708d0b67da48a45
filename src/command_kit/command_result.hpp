#pragma once
// What every command body gives: a JSON value (null for none) or an error
// text, and the one text in which an answer goes to the page.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/outcome.hpp"

namespace zoduraz::commands {

struct CommandResult {
    bool ok = true;
    // Null for unit. Objects keep the member order their body wrote: an
    // answer whose members have a fixed order builds it in that order, one
    // built as a plain nlohmann::json keeps that type's sorted order.
    nlohmann::ordered_json value;
    std::string error;

    static CommandResult unit() { return {}; }
    static CommandResult of(nlohmann::ordered_json v) { return {true, std::move(v), {}}; }
    static CommandResult fail(std::string text) { return {false, nullptr, std::move(text)}; }
    // Unit, or the body's error text.
    static CommandResult from(const base::ErrorText& error) { return error ? fail(*error) : unit(); }
    // The body's value, or its error text.
    template <class T>
    static CommandResult from(base::Outcome<T> outcome) {
        return outcome ? of(std::move(*outcome)) : fail(std::move(outcome.error));
    }
};

// The answer as compact JSON text: the value, or the error text as a JSON
// string. Members in the value's own order, every character outside ASCII
// escaped (the text goes into a script) and ill-formed UTF-8 replaced.
inline std::string answer_text(const CommandResult& r) {
    constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
    if (!r.ok) return nlohmann::ordered_json(r.error).dump(-1, ' ', true, replace);
    return r.value.dump(-1, ' ', true, replace);
}

}  // namespace zoduraz::commands
