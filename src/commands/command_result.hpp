#pragma once
// What every command body gives: a JSON value (null for none) or an error text.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zoduraz::commands {

struct CommandResult {
    bool ok = true;
    nlohmann::json value;  // null for unit
    std::string error;

    static CommandResult unit() { return {}; }
    static CommandResult of(nlohmann::json v) { return {true, std::move(v), {}}; }
    static CommandResult fail(std::string text) { return {false, nullptr, std::move(text)}; }
};

}  // namespace zoduraz::commands
