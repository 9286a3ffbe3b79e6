#pragma once
// Test helpers for the loopback proxy: a blocking browser-side client and a plain fake
// controller that speaks raw bytes on 127.0.0.1, one thread per connection.

#include "support/test_certs.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary::proxytest {

using namespace std::chrono_literals;

// A connected TCP socket, optionally with TLS on top, with blocking calls that never wait longer than asked.
class Conn {
public:
    explicit Conn(int fd = -1, SSL* tls = nullptr) : fd_(fd), tls_(tls) {}
    Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), tls_(std::exchange(o.tls_, nullptr)) {}
    Conn& operator=(Conn&& o) noexcept;
    ~Conn();

    // Connects to address:port; throws when it cannot.
    static Conn connect(std::uint16_t port, const std::string& address = "127.0.0.1");
    // Connects, or an empty Conn when refused.
    static std::optional<Conn> try_connect(std::uint16_t port, const std::string& address = "127.0.0.1");

    bool send(std::string_view bytes);
    void shutdown_send();
    void close();
    int fd() const { return fd_; }

    // Whatever arrives until the peer ends its stream, the connection fails, `limit` passes
    // or `max` bytes are in.
    struct Read {
        std::string bytes;
        bool ended = false;  // end of stream or reset seen
    };
    Read read_until_end(std::chrono::milliseconds limit = 10s, std::size_t max = SIZE_MAX);
    // One read: nothing when `limit` passes, empty at the end of the stream.
    std::optional<std::string> read_some(std::chrono::milliseconds limit = 10s);
    // Exactly `n` bytes unless the stream ends or `limit` passes first.
    std::string read_exact(std::size_t n, std::chrono::milliseconds limit = 10s);
    // True when the peer ends its stream (or resets) within `limit`; data on the way is skipped.
    bool closed_within(std::chrono::milliseconds limit);

private:
    bool wait_readable(std::chrono::milliseconds limit) const;
    long recv_some(char* buf, std::size_t size);

    int fd_ = -1;
    SSL* tls_ = nullptr;
};

// A fake controller on a loopback address: each accepted connection is served by `serve` on a
// thread of its own. Everything stops and joins in the destructor.
class FakeServer {
public:
    using Serve = std::function<void(Conn&)>;

    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // any free port
        // False: the port is bound but refuses connections until listen() is called.
        bool listen_now = true;
        // Serves TLS with this context; the handshake runs before `serve`.
        std::shared_ptr<SSL_CTX> tls = nullptr;
        // The first this many connections are closed as soon as they are accepted (counted),
        // before any handshake: a quick failure the client can see.
        int drop_first = 0;
    };

    explicit FakeServer(Serve serve) : FakeServer(std::move(serve), Options{}) {}
    FakeServer(Serve serve, Options options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void listen();
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int handshakes() const { return handshakes_.load(); }
    // Waits until at least `n` connections were accepted.
    bool wait_accepted(int n, std::chrono::milliseconds limit = 10s) const;

private:
    void accept_loop();

    Serve serve_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::shared_ptr<SSL_CTX> tls_;
    int drop_first_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::thread> workers_;
    std::vector<int> open_fds_;
};

// A TLS 1.2/1.3 server context with this identity.
std::shared_ptr<SSL_CTX> make_server_tls(const test::TestIdentity& identity);

// Serving behaviours.
// Sends every byte back as it comes, until the peer ends its stream.
void echo(Conn& c);

// The bytes the fake received on each connection, in order of acceptance.
class Recorder {
public:
    void append(int conn, std::string_view bytes);
    std::string received(int conn) const;
    // Waits until connection `conn` received at least `n` bytes.
    bool wait_for(int conn, std::size_t n, std::chrono::milliseconds limit = 10s) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> data_;
};

// What the proxy has read of first heads, through ProxySettings::head_read: a test writes part
// of a head, waits until the proxy holds exactly that much, then writes the rest, so the two
// parts arrive in two reads whatever the machine's load.
class HeadReads {
public:
    HeadReads();
    std::function<void(std::size_t)> hook() const;
    // Waits until a read has left some head buffer holding exactly `size` bytes.
    bool wait_for(std::size_t size, std::chrono::milliseconds limit = 10s) const;

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the hook, which may outlive this object
};

// The fake controllers' TLS identity, made once per test program, and a server with it.
const test::TestIdentity& tls_identity();
FakeServer::Options tls_server_options();

// True once the controller gate of `address` has both slots free and nobody waiting.
bool gate_slots_all_free(const std::string& address = "127.0.0.1",
                         std::chrono::milliseconds limit = 10s);

// A request head for the proxy on `port`, with extra header lines (each ending in CR LF).
std::string head_for(std::uint16_t port, std::string_view extra = "", std::string_view target = "/");

}  // namespace tessary::proxytest
