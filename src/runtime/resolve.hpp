#pragma once
// The system's name resolution for outgoing TCP connections. It blocks, so it runs on the
// blocking pool; the caller may leave at its deadline or on an abort without waiting for it.

#include "runtime/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tessary {

// Every IPv4 and IPv6 address of `host`, in the resolver's order; empty when the name does not
// resolve or the deadline passes first.
awaitable<std::vector<asio::ip::tcp::endpoint>> resolve_tcp(std::string host, std::uint16_t port,
                                                            Clock::time_point deadline);

}  // namespace tessary
