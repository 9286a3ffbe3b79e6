#include "commands/plain_http.hpp"

#include "runtime/resolve.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace tessary {

namespace {

using tcp = asio::ip::tcp;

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
        auto lookup = resolve_tcp(address, port, deadline);
        endpoints = co_await std::move(lookup);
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
