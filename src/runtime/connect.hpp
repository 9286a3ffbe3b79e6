#pragma once
// The one TCP connect for every outgoing connection (plain exchange, proxy upstream, pinned
// TLS), with one rule for address texts.

#include "runtime/deadline.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// An IPv4 or IPv6 address literal, the whole text; nothing for any other text, also one with
// a NUL inside (the C library would read only the part before it).
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

// A connected socket on the caller's executor, or nothing. An address literal is used as it is;
// any other text goes through the system's name resolution, and its addresses are tried in
// turn. One deadline covers the resolution and every attempt. A text with a NUL inside
// connects nowhere.
awaitable<std::optional<asio::ip::tcp::socket>> connect_tcp(std::string address, std::uint16_t port,
                                                           Clock::time_point deadline);

}  // namespace tessary
