#pragma once
// Reading a command's arguments by key and kind. Each reader throws ArgError
// with the complete rejection text when the argument is missing or unfit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoduraz::commands {

// The argument payload of one call: a JSON value, or raw bytes.
struct Payload {
    nlohmann::json json = nlohmann::json::object();
    bool raw_bytes = false;

    static Payload of(nlohmann::json j) { return {std::move(j), false}; }
    static Payload bytes() { return {nullptr, true}; }
};

class ArgError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Readers for one command; `command` names it in the rejection texts.
class ArgReader {
public:
    using Clock = std::chrono::steady_clock;

    ArgReader(const Payload& payload, std::string command, Clock::time_point made = Clock::now())
        : payload_(payload), command_(std::move(command)), made_(made) {}

    // When the call was made: a network command's overall limit runs from
    // here, its wait for a network turn included.
    Clock::time_point made() const { return made_; }

    std::string text(const std::string& key) const;
    bool flag(const std::string& key) const;
    std::optional<std::string> optional_text(const std::string& key) const;
    std::optional<bool> optional_flag(const std::string& key) const;
    std::optional<uint32_t> optional_count(const std::string& key) const;
    // An array of strings; absent or null gives an empty list.
    std::vector<std::string> optional_text_list(const std::string& key) const;
    std::vector<uint8_t> byte_list(const std::string& key) const;
    const nlohmann::json& json_value(const std::string& key) const;

    // Rejects the call for `key` with `reason`: for a module's own reader of
    // a record (below).
    [[noreturn]] void reject(const std::string& key, const std::string& reason) const { fail(key, reason); }

private:
    // The value under `key`, or nullptr when absent; throws for a bytes payload.
    const nlohmann::json* find(const std::string& key) const;
    [[noreturn]] void fail(const std::string& key, const std::string& reason) const;
    const nlohmann::json& require(const std::string& key) const;

    const Payload& payload_;
    std::string command_;
    Clock::time_point made_;
};

// The JSON reader's description of a mismatch ("invalid type: integer `5`,
// expected a string"); exposed for the feedback payload's nested readers.
std::string describe_unexpected(const nlohmann::json& value);

// What a module's own reader of a record argument builds on (the feedback
// payload's, feedback/payload.hpp): each gives the reason a value is unfit,
// or nothing when it reads.
using Reason = std::optional<std::string>;

// "invalid type: <what the value is>, expected <expected>".
std::string type_reason(const nlohmann::json& value, const char* expected);

// A record given as an object with every one of `fields`, or as an array of
// them in order; `field` reads each by its name.
Reason read_record(const nlohmann::json& value, const char* name, const std::vector<const char*>& fields,
                   const std::function<Reason(const std::string& field, const nlohmann::json& value)>& field);

// A string into `out`.
Reason read_string_field(const nlohmann::json& value, std::string& out);

// A list of numbers 0-255; `reason` is set when it is not one.
std::vector<uint8_t> read_bytes(const nlohmann::json& value, std::string& reason);

}  // namespace zoduraz::commands
