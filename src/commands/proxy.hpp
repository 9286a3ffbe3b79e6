#pragma once
// The loopback proxy as a whole: a listener on 127.0.0.1 per visit of a controller's web
// interface, the registry that finds it again by port, and the two host commands.

#include "commands/proxy_connection.hpp"
#include "commands/proxy_unreachable.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

// The abort handles of one proxy's connection tasks, in order of acceptance.
class ProxyConnections {
public:
    // Drops the handles of finished tasks, then keeps `handle`. After abort_all, a late
    // arrival is aborted at once instead, so a stop never misses one in flight.
    void add(AbortHandle handle);
    void abort_all();
    std::size_t size() const;
    // How many of the listed tasks have ended.
    std::size_t finished() const;

private:
    mutable std::mutex mutex_;
    std::vector<AbortHandle> handles_;
    bool stopped_ = false;
};

struct ProxyEntry {
    AbortHandle listener;
    std::shared_ptr<ProxyConnections> connections;
};

// Process-wide: local port → the proxy listening there.
class ProxyRegistry {
public:
    static ProxyRegistry& get();

    // Replaces an entry of the same port without aborting anything of it.
    void insert(std::uint16_t port, ProxyEntry entry);
    std::optional<ProxyEntry> remove(std::uint16_t port);
    std::shared_ptr<ProxyConnections> connections(std::uint16_t port) const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint16_t, ProxyEntry> entries_;
};

inline constexpr int kProxyBacklog = 128;

// Accepts for the proxy's lifetime, one detached task per connection; then closes the
// listening socket and leaves the open connections running.
awaitable<void> run_proxy_listener(asio::ip::tcp::acceptor listener, std::string ip, std::optional<std::string> pin,
                                   std::optional<std::uint16_t> https_port, std::uint16_t proxy_port,
                                   std::shared_ptr<ProxyConnections> connections,
                                   std::shared_ptr<const ProxyNotices> notices, ProxySettings settings = {});

// The proxy's port, or null: an HTTPS port needs a non-blank pin, and the listener must open.
// `notice` words the pages a browser gets when the controller cannot be reached or presents
// another certificate than the pinned one.
awaitable<nlohmann::json> start_controller_proxy(std::string ip, std::optional<std::uint16_t> https_port,
                                                 std::optional<std::string> pin, UnreachableNotice notice = {},
                                                 ProxySettings settings = {});

// Always null. Aborts the proxy's listener and every connection it knows; does not wait.
awaitable<nlohmann::json> stop_controller_proxy(std::uint16_t port);

}  // namespace tessary
