#include "commands/plain_http.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace tessary {

namespace {

using tcp = asio::ip::tcp;

// The system's name resolution, run on the blocking pool. Every address family, in the order
// the resolver gives them.
std::vector<tcp::endpoint> resolve_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    std::vector<tcp::endpoint> out;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        out.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
}

// A connected socket to address:port, or nothing. One deadline covers the resolution and
// every attempt.
awaitable<std::optional<tcp::socket>> connect_until(const std::string& address, std::uint16_t port,
                                                    Clock::time_point deadline) {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code parse_error;
    const auto v4 = asio::ip::make_address_v4(address, parse_error);
    if (!parse_error) {
        endpoints.emplace_back(v4, port);
    } else {
        if (address.empty()) co_return std::nullopt;
        // A named callable: GCC 12 mishandles lambda temporaries inside a co_await expression.
        auto lookup = [address, port] { return resolve_blocking(address, port); };
        auto resolved = co_await run_blocking_until(std::move(lookup), deadline);
        if (!resolved) co_return std::nullopt;
        endpoints = std::move(*resolved);
    }

    auto executor = co_await asio::this_coro::executor;
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(executor);
        auto attempt = co_await until_deadline(
            socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)), deadline);
        if (!attempt) co_return std::nullopt;  // the deadline passed; the socket closes with this frame
        auto [ec] = *attempt;
        if (!ec) co_return std::optional<tcp::socket>(std::move(socket));
    }
    co_return std::nullopt;
}

}  // namespace

awaitable<std::optional<ParsedResponse>> plain_http_exchange(std::string address, std::string path,
                                                             std::string method, ExtraHeaders headers,
                                                             std::optional<std::string> body,
                                                             std::uint64_t timeout_secs, std::uint16_t port) {
    auto connected = co_await connect_until(address, port, deadline_after_secs(timeout_secs));
    if (!connected) co_return std::nullopt;
    tcp::socket& socket = *connected;

    const std::string request = build_http_request(address, path, method, headers, body);
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)written;
    boost::system::error_code ignored;
    if (write_error) {
        socket.close(ignored);
        co_return std::nullopt;
    }

    // The controller sees the end of the request before the host reads anything.
    socket.shutdown(tcp::socket::shutdown_send, ignored);

    const Bytes received = co_await read_http_response(socket, timeout_secs);
    socket.close(ignored);
    co_return parse_http_response(received);
}

awaitable<std::optional<ParsedResponse>> plain_http_exchange(std::string address, std::string path,
                                                             std::string method, ExtraHeaders headers,
                                                             std::optional<std::string> body,
                                                             std::uint64_t timeout_secs) {
    co_return co_await plain_http_exchange(std::move(address), std::move(path), std::move(method),
                                           std::move(headers), std::move(body), timeout_secs, kHttpPort);
}

}  // namespace tessary
