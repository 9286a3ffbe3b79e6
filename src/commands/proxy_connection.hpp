#pragma once
// One browser connection to the loopback proxy: the first head is read and checked, then the
// connection is joined to the controller (plain TCP or pinned TLS) and relayed byte for byte.

#include "commands/proxy_unreachable.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessary {

// The proxy's fixed times and the controller's plain port. The defaults are the product's;
// tests shorten the long ones and point the plain upstream at a fake controller.
struct ProxySettings {
    std::uint16_t plain_port = 80;
    Clock::duration head_read_timeout = std::chrono::seconds(10);  // per read of the first head
    Clock::duration plain_connect_timeout = std::chrono::seconds(30);
    Clock::duration tls_connect_budget = std::chrono::seconds(30);  // both TLS attempts together
    Clock::duration idle_limit = std::chrono::milliseconds(15000);  // idle TLS link, answer received
    Clock::duration lifetime = std::chrono::seconds(14400);         // accepting, per proxy
    // Told the head buffer's size after each read of a first head; empty in the product. Tests
    // wait on it to split a head across two reads for certain.
    std::function<void(std::size_t)> head_read;
};

inline constexpr std::size_t kHeadChunk = 2048;
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kPlainRelayBuffer = 8192;
inline constexpr std::size_t kTlsRelayFromBrowser = 8192;
inline constexpr std::size_t kTlsRelayFromController = 16384;  // one full TLS record

// Serves one accepted connection to its end. Reports nothing: a refused head gets the 403
// answer; a controller that cannot be reached, or that ends before a byte of its answer, gets
// the browser the unreachable answer of `notices` instead, and one whose TLS handshake failed on
// the pin its certificate-changed answer. Once some of an answer has gone to the browser,
// nothing of the proxy's own is written to it.
awaitable<void> handle_proxy_connection(asio::ip::tcp::socket client, std::string ip, std::optional<std::string> pin,
                                        std::optional<std::uint16_t> https_port, std::uint16_t proxy_port,
                                        std::shared_ptr<const ProxyNotices> notices, ProxySettings settings = {});

}  // namespace tessary
