#pragma once
// The host command through which the page sends every request to a controller: one HTTP/1.0
// request over plain TCP (port 80) or over pinned TLS, answered as one JSON value.

#include "commands/http_message.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The command's arguments, already decoded. Page keys: ip, path, method, bodyJson, token,
// origin, timeoutSecs, httpsPort, pin; a missing or null optional one is absent here.
struct HttpNativeArgs {
    std::string ip;
    std::string path;
    std::string method;
    std::optional<std::string> body_json;
    std::optional<std::string> token;
    bool origin = false;
    std::optional<std::uint64_t> timeout_secs;
    std::optional<std::uint16_t> https_port;  // present: TLS to this port, no plain fallback
    std::optional<std::string> pin;           // used with https_port only
};

inline constexpr std::uint64_t kDefaultTimeoutSecs = 5;
inline constexpr std::uint64_t kMaxTimeoutSecs = 30;

// Absent 5, 0 gives 1, above 30 gives 30.
std::uint64_t effective_timeout_secs(std::optional<std::uint64_t> given);

// X-Session-Token (when a token is given, even an empty one), then Origin (when asked for).
ExtraHeaders http_native_headers(const HttpNativeArgs& args);

// The answer body: lossily decoded, trimmed, and parsed as exactly one JSON document; else
// {"raw": the trimmed text}.
nlohmann::json body_value(std::string_view body);

// Never fails: null when no exchange took place, {body, pinMismatch, status} on a changed
// certificate, else {body, location?, pin?, status}. Objects keep their keys sorted.
awaitable<nlohmann::json> http_native(HttpNativeArgs args);

}  // namespace tessary
