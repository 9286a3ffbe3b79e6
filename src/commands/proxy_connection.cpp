#include "commands/proxy_connection.hpp"

#include "commands/proxy_head.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace tessary {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

void close_connection(tcp::socket& s) {
    error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
}

// The whole buffer when the first head is complete and allowed; nothing when the connection
// must be refused (bad head, end of stream, failed or too slow read, no end within the limit).
awaitable<std::optional<std::string>> read_first_head(tcp::socket& client, std::uint16_t proxy_port,
                                                      Clock::duration per_read) {
    std::string buffer;
    buffer.reserve(kHeadChunk);
    std::array<char, kHeadChunk> chunk{};
    for (;;) {
        auto read = co_await within(client.async_read_some(asio::buffer(chunk), kAsTuple), per_read);
        if (!read) co_return std::nullopt;
        auto [ec, n] = *read;
        if (ec || n == 0) co_return std::nullopt;
        buffer.append(chunk.data(), n);
        // The whole buffer every time: a terminator may straddle two reads.
        if (auto end = find_head_end(buffer)) {
            if (!check_proxy_head(std::string_view(buffer).substr(0, *end), proxy_port)) co_return std::nullopt;
            co_return buffer;
        }
        // A buffer of exactly the limit still gets one more read.
        if (buffer.size() > kHeadLimit) co_return std::nullopt;
    }
}

awaitable<void> refuse(tcp::socket& client) {
    // async_write repeats interrupted writes; any other failure just ends the answer.
    co_await asio::async_write(client, asio::buffer(kProxyForbidden), kAsTuple);
    close_connection(client);
}

// Name resolution blocks, so it runs on the blocking pool; the caller waits on a timer that
// the lookup wakes, which lets a deadline or an abort walk away from a slow lookup.
awaitable<std::vector<tcp::endpoint>> resolve_abandonable(std::string host, std::uint16_t port) {
    struct Shared {
        explicit Shared(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
        asio::steady_timer wake;
        bool done = false;
        std::vector<tcp::endpoint> found;
    };
    auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
    asio::post(Runtime::get().blocking_pool(), [shared, host = std::move(host), port] {
        std::vector<tcp::endpoint> found;
        error_code ec;
        tcp::resolver resolver(Runtime::get().io());
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (!ec) {
            for (const auto& r : results) found.push_back(r.endpoint());
        }
        asio::post(shared->wake.get_executor(), [shared, found = std::move(found)]() mutable {
            shared->found = std::move(found);
            shared->done = true;
            shared->wake.cancel();
        });
    });
    co_await shared->wake.async_wait(kAsTuple);
    // Woken without `done`: the wait itself was cancelled.
    if (!shared->done) co_return std::vector<tcp::endpoint>{};
    co_return std::move(shared->found);
}

awaitable<std::optional<tcp::socket>> connect_plain(const std::string& host, std::uint16_t port,
                                                    Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        auto resolved = co_await until_deadline(resolve_abandonable(host, port), deadline);
        if (!resolved) co_return std::nullopt;
        endpoints = std::move(*resolved);
    }
    if (endpoints.empty()) co_return std::nullopt;
    tcp::socket socket(co_await asio::this_coro::executor);
    // Tries each address in turn until one connects.
    auto connected = co_await until_deadline(asio::async_connect(socket, endpoints, kAsTuple), deadline);
    if (!connected || std::get<0>(*connected)) co_return std::nullopt;
    co_return std::optional<tcp::socket>(std::move(socket));
}

awaitable<void> copy_until_end(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(kPlainRelayBuffer);
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), kAsTuple);
        if (rec || n == 0) co_return;
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAsTuple);
        if (wec) co_return;
    }
}

awaitable<void> proxy_over_plain(tcp::socket& client, std::string ip, std::string head,
                                 const ProxySettings& settings) {
    auto upstream = co_await connect_plain(ip, settings.plain_port, settings.plain_connect_timeout);
    if (!upstream) {
        close_connection(client);
        co_return;
    }
    auto [ec, n] = co_await asio::async_write(*upstream, asio::buffer(head), kAsTuple);
    if (!ec) {
        std::string().swap(head);
        using namespace asio::experimental::awaitable_operators;
        // Whichever direction ends first ends the link; the other is cancelled.
        co_await (copy_until_end(client, *upstream) || copy_until_end(*upstream, client));
    }
    close_connection(*upstream);
    close_connection(client);
}

}  // namespace

awaitable<void> handle_proxy_connection(tcp::socket client, std::string ip, std::optional<std::string> pin,
                                        std::optional<std::uint16_t> https_port, std::uint16_t proxy_port,
                                        ProxySettings settings) {
    auto head = co_await read_first_head(client, proxy_port, settings.head_read_timeout);
    if (!head) {
        co_await refuse(client);
        co_return;
    }
    if (https_port) {
        (void)pin;
        close_connection(client);  // TLS upstream: below
        co_return;
    }
    co_await proxy_over_plain(client, std::move(ip), std::move(*head), settings);
}

}  // namespace tessary
