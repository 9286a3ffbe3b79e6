#pragma once
// The app-info request by which a controller makes itself known, for one address and as a
// sweep of a /24 subnet.

#include "commands/plain_http.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

inline constexpr std::string_view kAppInfoPath = "/dynamic/appinfo";
inline constexpr std::uint64_t kAppInfoTimeoutSecs = 3;
inline constexpr int kAppInfoBatch = 15;

// The body as one JSON document: a single value, white space around it allowed, nothing else
// (no byte-order mark, no trailing text, valid UTF-8 only).
std::optional<nlohmann::json> parse_json_body(std::string_view body);

// The JSON value of a 2xx answer to GET `path`, or nothing.
awaitable<std::optional<nlohmann::json>> http_get_json(std::string address, std::string path,
                                                       std::uint64_t timeout_secs, std::uint16_t port = kHttpPort);

// The app-info record of `address` with `ip` set to it, when the answer is an object whose
// `cName` is a string; otherwise nothing.
awaitable<std::optional<nlohmann::json>> probe_app_info(std::string address, std::uint16_t port = kHttpPort);

// Any JSON value of a 2xx app-info answer, unchanged but for member order; else null.
awaitable<nlohmann::json> fetch_app_info_native(std::string ip, std::uint16_t port = kHttpPort);

// The records of hosts 1 to 254 of `subnet`, asked fifteen at a time, in host order.
awaitable<nlohmann::json> scan_http_native(std::string subnet, std::uint16_t port = kHttpPort);

}  // namespace tessary
