#include "commands/proxy.hpp"

#include "runtime/deadline.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <utility>

namespace tessary {

using tcp = asio::ip::tcp;

void ProxyConnections::add(AbortHandle handle) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        // The handle is aborted only after the mutex is released, so the abort never runs while
        // the mutex is held.
        lock.unlock();
        handle.abort();
        return;
    }
    // Pruning on each add keeps the list to unfinished tasks plus the newest, so size() is not a
    // count of every connection ever accepted.
    std::erase_if(handles_, [](const AbortHandle& h) { return h.finished(); });
    handles_.push_back(std::move(handle));
}

void ProxyConnections::abort_all() {
    std::lock_guard lock(mutex_);
    // add checks stopped_ under the same mutex, so a handle either sits in handles_ and is aborted
    // here, or finds stopped_ set and aborts itself.
    stopped_ = true;
    for (const auto& h : handles_) h.abort();
    handles_.clear();
}

std::size_t ProxyConnections::size() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

std::size_t ProxyConnections::finished() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(handles_.begin(), handles_.end(), [](const AbortHandle& h) { return h.finished(); }));
}

ProxyRegistry& ProxyRegistry::get() {
    static ProxyRegistry registry;
    return registry;
}

void ProxyRegistry::insert(std::uint16_t port, ProxyEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(port, std::move(entry));
}

std::optional<ProxyEntry> ProxyRegistry::remove(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(port);
    if (it == entries_.end()) return std::nullopt;
    // The entry is moved out before the erase, so the caller can abort it once the registry's lock
    // is released.
    ProxyEntry entry = std::move(it->second);
    entries_.erase(it);
    return entry;
}

std::shared_ptr<ProxyConnections> ProxyRegistry::connections(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(port);
    if (it == entries_.end()) return nullptr;
    return it->second.connections;
}

awaitable<void> run_proxy_listener(tcp::acceptor listener, std::string ip, std::optional<std::string> pin,
                                   std::optional<std::uint16_t> https_port, std::uint16_t proxy_port,
                                   std::shared_ptr<ProxyConnections> connections,
                                   std::shared_ptr<const ProxyNotices> notices, ProxySettings settings) {
    // The end is fixed once, and both the loop test and until_deadline use it, so an accept still
    // pending at that moment is cut off too; with the default 14400 s, nothing is accepted after
    // four hours.
    const auto end = Clock::now() + settings.lifetime;
    while (Clock::now() < end) {
        // Accepted straight onto the worker its task will run on, so the connection's
        // completions never pass through this thread.
        const auto worker = Runtime::get().next_executor();
        auto accepted =
            co_await until_deadline(listener.async_accept(worker, asio::as_tuple(asio::use_awaitable)), end);
        // No value means the deadline passed, and an error means the accept failed; either one
        // ends accepting for good, with no retry.
        if (!accepted) break;
        auto [ec, socket] = std::move(*accepted);
        if (ec) break;
        auto handle =
            spawn_detached_on(worker, [socket = std::move(socket), ip, pin, https_port, proxy_port, notices,
                                       settings]() mutable {
                return handle_proxy_connection(std::move(socket), ip, pin, https_port, proxy_port, notices,
                                               settings);
            });
        connections->add(std::move(handle));
    }
    boost::system::error_code ignored;
    listener.close(ignored);
}

awaitable<nlohmann::json> start_controller_proxy(std::string ip, std::optional<std::uint16_t> https_port,
                                                 std::optional<std::string> pin, UnreachableNotice notice,
                                                 ProxySettings settings) {
    // A blank pin is none; a kept pin stays as given, the TLS connect normalises it.
    if (pin && trim_white_space(*pin).empty()) pin.reset();
    // Only an HTTPS port demands a pin; the plain path connects without one.
    if (https_port && !pin) co_return nullptr;

    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which is then read back from local_endpoint.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    // Made for the worker the accept loop will run on.
    const auto worker = Runtime::get().next_executor();
    tcp::acceptor acceptor(worker);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(kProxyBacklog, ec);
    if (ec) co_return nullptr;
    const auto local = acceptor.local_endpoint(ec);
    if (ec) co_return nullptr;
    const std::uint16_t port = local.port();

    auto connections = std::make_shared<ProxyConnections>();
    // Worded once per proxy; every connection that needs it writes the same bytes.
    auto notices = std::make_shared<const ProxyNotices>(proxy_notices(notice));
    AbortHandle listener = spawn_detached_on(worker, [acceptor = std::move(acceptor), ip = std::move(ip), pin = std::move(pin),
                                           https_port, port, connections, notices, settings]() mutable {
        return run_proxy_listener(std::move(acceptor), std::move(ip), std::move(pin), https_port, port,
                                  std::move(connections), std::move(notices), settings);
    });
    // The caller gets this port as the result and later hands it to stop_controller_proxy to find
    // the entry.
    ProxyRegistry::get().insert(port, ProxyEntry{std::move(listener), std::move(connections)});
    co_return port;
}

awaitable<nlohmann::json> stop_controller_proxy(std::uint16_t port) {
    // Removed first and the registry released before anything is aborted.
    auto entry = ProxyRegistry::get().remove(port);
    if (entry) {
        // A connection accepted between these two aborts is still caught, because add aborts
        // anything that arrives after abort_all.
        entry->listener.abort();
        entry->connections->abort_all();
    }
    co_return nullptr;
}

}  // namespace tessary
