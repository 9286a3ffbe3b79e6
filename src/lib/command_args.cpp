#include "lib/command_args.hpp"

#include <cmath>
#include <limits>

namespace tessary {

namespace {

// How the mismatch text names the value it got.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::string: return "string " + to_json_text(v);
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "a value";
    }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace

const nlohmann::json* ArgReader::member(std::string_view key) const {
    if (const auto* bytes = std::get_if<RawBytes>(payload_.get())) {
        (void)bytes;
        throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " +
                          command_ + " expected a value for key " + std::string(key) +
                          " but the IPC call used a bytes payload");
    }
    const auto& value = std::get<nlohmann::json>(*payload_);
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* ArgReader::required(std::string_view key) const {
    const auto* v = member(key);
    if (!v) {
        throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " +
                          command_ + " missing required key " + std::string(key));
    }
    return v;
}

const nlohmann::json* ArgReader::optional(std::string_view key) const {
    const auto* v = member(key);
    return (v && !v->is_null()) ? v : nullptr;
}

void ArgReader::mismatch(std::string_view key, const std::string& description) const {
    throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + description);
}

std::uint64_t ArgReader::unsigned_value(std::string_view key, const nlohmann::json& v, std::uint64_t max,
                                        std::string_view type) const {
    // A parsed payload holds non-negative numbers as unsigned, one built in code may not.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        auto n = v.get<std::uint64_t>();
        if (n > max) mismatch(key, "invalid value: " + describe(v) + ", expected " + std::string(type));
        return n;
    }
    if (v.is_number_integer()) {  // negative
        mismatch(key, "invalid value: " + describe(v) + ", expected " + std::string(type));
    }
    mismatch(key, invalid_type(v, type));
}

std::string ArgReader::text(std::string_view key) const {
    const auto* v = required(key);
    if (!v->is_string()) mismatch(key, invalid_type(*v, "a string"));
    return v->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) const {
    const auto* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) mismatch(key, invalid_type(*v, "a string"));
    return v->get<std::string>();
}

std::optional<bool> ArgReader::optional_bool(std::string_view key) const {
    const auto* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) mismatch(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

std::uint8_t ArgReader::u8(std::string_view key) const {
    return static_cast<std::uint8_t>(unsigned_value(key, *required(key), 0xFF, "u8"));
}

std::uint16_t ArgReader::u16(std::string_view key) const {
    return static_cast<std::uint16_t>(unsigned_value(key, *required(key), 0xFFFF, "u16"));
}

std::uint64_t ArgReader::u64(std::string_view key) const {
    return unsigned_value(key, *required(key), std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::optional<std::uint16_t> ArgReader::optional_u16(std::string_view key) const {
    const auto* v = optional(key);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(unsigned_value(key, *v, 0xFFFF, "u16"));
}

std::optional<std::uint64_t> ArgReader::optional_u64(std::string_view key) const {
    const auto* v = optional(key);
    if (!v) return std::nullopt;
    return unsigned_value(key, *v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

}  // namespace tessary
