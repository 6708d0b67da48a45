#pragma once
// The three failure types of the Ember+ consumer's socket layer. Each holds
// only its message text, which what() returns; all three are copyable.

#include <stdexcept>
#include <string>

namespace zoduraz::ember_client {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    explicit Exception(const char* message) : std::runtime_error(message) {}
};

class TimeoutException : public Exception {
public:
    using Exception::Exception;
};

class NetException : public Exception {
public:
    using Exception::Exception;
};

}  // namespace zoduraz::ember_client
