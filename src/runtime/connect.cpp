/*
 * Turns an address text and a port into a connected TCP socket under one deadline. Literals are
 * parsed directly; other names go through resolve_tcp on the blocking pool. Each endpoint is then
 * tried in order, with a SocketDeadline bound to the socket cutting off an attempt at the
 * deadline.
 */
#include "runtime/connect.hpp"

#include "runtime/resolve.hpp"
#include "runtime/socket_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace tessary {

using tcp = asio::ip::tcp;

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string owned(text);
    in_addr v4{};
    // inet_pton yields network byte order; ntohl gives the host-order integer that address_v4
    // takes.
    if (inet_pton(AF_INET, owned.c_str(), &v4) == 1) return asio::ip::address_v4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, owned.c_str(), &v6) == 1) {
        asio::ip::address_v6::bytes_type bytes{};
        // The 16 bytes of in6_addr are already in network order, the layout bytes_type holds.
        std::memcpy(bytes.data(), &v6, bytes.size());
        return asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

awaitable<std::optional<tcp::socket>> connect_tcp(std::string address, std::uint16_t port,
                                                 Clock::time_point deadline) {
    if (address.find('\0') != std::string::npos) co_return std::nullopt;
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = parse_ip_literal(address)) {
        endpoints.emplace_back(*literal, port);
    } else {
        // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
        auto lookup = resolve_tcp(std::move(address), port, deadline);
        endpoints = co_await std::move(lookup);
    }

    tcp::socket socket(co_await asio::this_coro::executor);
    SocketDeadline timer(socket);
    for (const auto& endpoint : endpoints) {
        // The deadline is checked before each attempt, so endpoints left once it has passed are
        // not tried.
        if (Clock::now() >= deadline) break;
        timer.start(deadline);
        auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        timer.stop();
        if (!ec) co_return std::optional<tcp::socket>(std::move(socket));
        // An expired timer means the deadline has passed, so later endpoints are skipped.
        if (timer.expired()) break;
        boost::system::error_code ignored;
        // Closed before the next attempt so async_connect opens a fresh socket of that endpoint's
        // family.
        socket.close(ignored);
    }
    co_return std::nullopt;
}

}  // namespace tessary
