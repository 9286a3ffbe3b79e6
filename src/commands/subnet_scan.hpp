#pragma once
// The TCP sweep: which hosts of a subnet accept a connection on one port. It opens and
// closes connections only; nothing is sent or read.

#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

inline constexpr std::size_t kSubnetScanChunk = 64;

// "a.b.c.d:port" with an IPv4 literal (four decimal numbers 0 to 255, no leading zeros) and a
// decimal port; never a name to resolve.
std::optional<asio::ip::tcp::endpoint> parse_socket_address_v4(std::string_view text);

// The text after the last "." (all of it without one) as a number 0 to 255 with an optional
// leading "+"; 0 for anything else.
std::uint8_t host_sort_key(std::string_view address);

// `address` when a TCP connection to `target` was established within `timeout` (it is closed
// at once); nothing when the target does not parse, the connect fails or the time runs out.
awaitable<std::optional<std::string>> probe_tcp_port(std::string target, std::string address,
                                                     Clock::duration timeout);

// The addresses subnet.h, h from start_host to end_host, that accepted a connection on
// `port` within `timeout_ms`, probed 64 at a time, ascending by their last number.
awaitable<nlohmann::json> scan_subnet(std::string subnet, std::uint8_t start_host, std::uint8_t end_host,
                                      std::uint16_t port, std::uint64_t timeout_ms);

}  // namespace tessary
