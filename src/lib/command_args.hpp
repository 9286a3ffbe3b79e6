#pragma once
// Reads a command's named arguments from its payload, one key at a time, in the order the
// command reads them. The first argument that cannot be read ends the call with its rejection.

#include "lib/command_call.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessary {

// Thrown by a reader; what() is the rejection text the page receives.
class InvalidArgs : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ArgReader {
public:
    ArgReader(std::string command, std::shared_ptr<const Payload> payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}

    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    std::optional<bool> optional_bool(std::string_view key) const;
    std::uint8_t u8(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::optional<std::uint16_t> optional_u16(std::string_view key) const;
    std::optional<std::uint64_t> optional_u64(std::string_view key) const;

    const std::string& command() const { return command_; }

private:
    // The member under `key`, nothing when missing (or when the payload is not an object).
    const nlohmann::json* member(std::string_view key) const;
    const nlohmann::json* required(std::string_view key) const;
    const nlohmann::json* optional(std::string_view key) const;
    std::uint64_t unsigned_value(std::string_view key, const nlohmann::json& v, std::uint64_t max,
                                 std::string_view type) const;
    [[noreturn]] void mismatch(std::string_view key, const std::string& description) const;

    std::string command_;
    std::shared_ptr<const Payload> payload_;
};

}  // namespace tessary
