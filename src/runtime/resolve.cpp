/*
 * Resolves a host name to TCP endpoints by running getaddrinfo on the blocking pool, bounded by a
 * deadline. The caller gets an empty list for an empty name, a failed lookup or a passed deadline.
 */
#include "runtime/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace tessary {

namespace {

using tcp = asio::ip::tcp;

std::vector<tcp::endpoint> resolve_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    std::vector<tcp::endpoint> out;
    // The port goes in as a decimal service string; any getaddrinfo error gives an empty list.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        // The raw socket address is copied into the endpoint's storage, and resize records its
        // length, which sets the endpoint's size for its family.
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        out.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace

awaitable<std::vector<tcp::endpoint>> resolve_tcp(std::string host, std::uint16_t port, Clock::time_point deadline) {
    if (host.empty()) co_return std::vector<tcp::endpoint>{};
    // A named callable: GCC 12 mishandles lambda temporaries inside a co_await expression.
    auto lookup = [host = std::move(host), port] { return resolve_blocking(host, port); };
    auto found = co_await run_blocking_until(std::move(lookup), deadline);
    // No value means the deadline passed or the lookup threw, and either case becomes an empty
    // list.
    co_return found.value_or(std::vector<tcp::endpoint>{});
}

}  // namespace tessary
