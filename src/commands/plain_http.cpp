/*
 * Carries out one HTTP exchange over plain TCP: connect, write the request under the exchange
 * ceiling, close the sending side, read the response and parse it. Only a failed connect or write
 * gives nullopt; any read result is parsed, and an empty read parses to status 0 with an empty
 * body. The shorter overload fixes the port to kHttpPort.
 */
#include "commands/plain_http.hpp"

#include "runtime/connect.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace tessary {

using tcp = asio::ip::tcp;

awaitable<std::optional<ParsedResponse>> plain_http_exchange(std::string address, std::string path,
                                                             std::string method, ExtraHeaders headers,
                                                             std::optional<std::string> body,
                                                             std::uint64_t timeout_secs, std::uint16_t port) {
    const Clock::time_point ceiling = exchange_ceiling(timeout_secs);
    // The connect has its own deadline from timeout_secs, while the write and the read are bounded
    // by the ceiling taken just before it.
    auto connect = connect_tcp(address, port, deadline_after_secs(timeout_secs));
    auto connected = co_await std::move(connect);
    if (!connected) co_return std::nullopt;
    tcp::socket& socket = *connected;

    const std::string request = build_http_request(address, path, method, headers, body);
    boost::system::error_code write_error;
    {
        // A host that takes none of a large request must not hold the exchange past its ceiling.
        SocketDeadline write_deadline(socket);
        write_deadline.start(ceiling);
        // as_tuple hands a failure back as an error code, so the write does not throw; the byte
        // count is not needed.
        auto [ec, written] =
            co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        (void)written;
        write_error = ec;
    }
    // Errors from close and shutdown are discarded; they do not change the result.
    boost::system::error_code ignored;
    if (write_error) {
        socket.close(ignored);
        co_return std::nullopt;
    }

    // The controller sees the end of the request before the host reads anything.
    socket.shutdown(tcp::socket::shutdown_send, ignored);

    const Bytes received = co_await read_http_response(socket, timeout_secs, ceiling);
    // Closed before parsing, which works only on the bytes already held in received.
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
