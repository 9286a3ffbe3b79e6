#include "commands/subnet_scan.hpp"

#include "runtime/socket_deadline.hpp"
#include "util/decimal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace tessary {

namespace {

// Far beyond any connect the system keeps trying, and still clear of the clock's range.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{1} << 40;

// A port: at most five digits, leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.size() > 5) return std::nullopt;
    return parse_digits<std::uint16_t>(text);
}

// A part of a dotted address: no leading zero.
std::optional<std::uint8_t> parse_address_part(std::string_view text) {
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    return parse_digits<std::uint8_t>(text);
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> parse_socket_address_v4(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto dot = host.find('.');
        if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
        const auto part = parse_address_part(host.substr(0, dot));
        if (!part) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(*part);
        host = i < 3 ? host.substr(dot + 1) : std::string_view{};
    }
    return asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), *port);
}

std::uint8_t host_sort_key(std::string_view address) {
    const auto dot = address.rfind('.');
    const auto tail = dot == std::string_view::npos ? address : address.substr(dot + 1);
    return parse_decimal_u8(tail).value_or(0);
}

awaitable<std::optional<std::string>> probe_tcp_port(std::string target, std::string address,
                                                     Clock::duration timeout) {
    const auto endpoint = parse_socket_address_v4(target);
    if (!endpoint) co_return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    SocketDeadline timer(socket);
    timer.start(deadline);
    auto [ec] = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
    timer.stop();
    if (ec) co_return std::nullopt;  // refused, unreachable, or cancelled at the deadline
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return address;
}

awaitable<nlohmann::json> scan_subnet(std::string subnet, std::uint8_t start_host, std::uint8_t end_host,
                                      std::uint16_t port, std::uint64_t timeout_ms) {
    const auto timeout = std::chrono::milliseconds(std::min(timeout_ms, kLongestTimeoutMs));
    std::vector<std::uint16_t> hosts;
    for (std::uint16_t h = start_host; h <= end_host; ++h) hosts.push_back(h);

    // The probes share the sweep's worker: each is mostly a wait, and their completions then
    // need no other thread.
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> found;
    for (std::size_t first = 0; first < hosts.size(); first += kSubnetScanChunk) {
        const std::size_t last = std::min(hosts.size(), first + kSubnetScanChunk);
        using Probe = decltype(asio::co_spawn(executor,
                                              probe_tcp_port({}, {}, timeout), asio::deferred));
        std::vector<Probe> probes;
        probes.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            std::string address = subnet + "." + std::to_string(hosts[i]);
            std::string target = address + ":" + std::to_string(port);
            probes.push_back(asio::co_spawn(executor,
                                            probe_tcp_port(std::move(target), std::move(address), timeout),
                                            asio::deferred));
        }
        // The group starts every probe of the chunk at once and hands back the results in
        // the order the probes were made, whichever finished first.
        auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(probes))
                                            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!errors[i] && results[i]) found.push_back(std::move(*results[i]));
        }
    }

    std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return host_sort_key(a) < host_sort_key(b);
    });
    co_return nlohmann::json(found);
}

}  // namespace tessary
