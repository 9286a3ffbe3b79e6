/*
 * Provides blocking client and server sockets for proxy tests, with optional TLS through OpenSSL.
 * Conn wraps one descriptor and, when set, an SSL object; its reads go through wait_readable and
 * recv_some, so every read is bounded by a time limit. FakeServer binds at construction and, once
 * listening, runs an accept thread that starts one worker per connection, does the TLS handshake
 * there and hands the Conn to the serve callback; open descriptors are tracked under mutex_ so the
 * destructor can unblock workers. Recorder and HeadReads gather data from server threads for tests
 * to wait on.
 */
#include "support/proxy_fixture.hpp"

#include "support/wait.hpp"
#include "tls/controller_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <cstring>

namespace tessary::proxytest {

namespace {

// OpenSSL writes with plain write(): a peer that is gone must fail the write, not end the test.
const bool kSigpipeIgnored = [] {
    // Runs once when the library is loaded, before any test opens a connection.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

sockaddr_in make_addr(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Only dotted IPv4 text is accepted; a name such as "localhost" throws.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad test address");
    return sa;
}

// Waits for `fd` to become readable; false when `limit` passes first.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        // Re-polls with the full limit after an interrupt, so a signal can lengthen the total
        // wait.
        r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

Conn& Conn::operator=(Conn&& o) noexcept {
    if (this != &o) {
        // The descriptor this Conn held is closed before it takes o's, and o is left at -1 so its
        // destructor closes nothing.
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Conn::~Conn() { close(); }

bool Conn::wait_readable(std::chrono::milliseconds limit) const {
    // Bytes already decrypted inside OpenSSL do not make the socket readable, so they must be
    // checked before polling.
    if (tls_ && SSL_pending(tls_) > 0) return true;
    return tessary::proxytest::wait_readable(fd_, limit);
}

long Conn::recv_some(char* buf, std::size_t size) {
    if (!tls_) {
        ssize_t n;
        do {
            n = ::recv(fd_, buf, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    // SSL_read takes an int length, so the request is capped at 2^30 bytes.
    int n = SSL_read(tls_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    // A clean TLS close maps to 0 like end of stream on a plain socket; every other failure maps
    // to -1.
    return n > 0 ? n : (SSL_get_error(tls_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
}

std::optional<Conn> Conn::try_connect(std::uint16_t port, const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    auto sa = make_addr(address, port);
    // A refused or failed connect is reported as no Conn, leaving it to connect() to throw.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return Conn(fd);
}

Conn Conn::connect(std::uint16_t port, const std::string& address) {
    auto c = try_connect(port, address);
    if (!c) throw std::runtime_error("connect to " + address + ":" + std::to_string(port) + " failed");
    return std::move(*c);
}

bool Conn::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (tls_) {
            // Same int cap as in recv_some; any SSL_write failure ends the send.
            int n = SSL_write(tls_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Conn::shutdown_send() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Conn::close() {
    if (tls_) {
        SSL_free(tls_);
        tls_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Reads until `max` bytes, the end of the stream, or the time limit; ended is set only on end or
// error, so a timeout returns the bytes with ended false.
Conn::Read Conn::read_until_end(std::chrono::milliseconds limit, std::size_t max) {
    Read out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.bytes.size() < max) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(left)) break;
        // Never asks for more than is missing, so read_exact(n) stops at n bytes even when more
        // has arrived.
        long n = recv_some(buf, std::min(sizeof buf, max - out.bytes.size()));
        if (n <= 0) {
            out.ended = true;
            break;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> Conn::read_some(std::chrono::milliseconds limit) {
    if (!wait_readable(limit)) return std::nullopt;
    char buf[65536];
    long n = recv_some(buf, sizeof buf);
    // An empty string means the peer ended or failed, while nullopt means nothing arrived in time.
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string Conn::read_exact(std::size_t n, std::chrono::milliseconds limit) {
    return read_until_end(limit, n).bytes;
}

bool Conn::closed_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Bytes that arrive keep the loop going; a round that ends by timeout with no bytes means
        // the peer is still open.
        auto r = read_until_end(left);
        if (r.ended) return true;
        if (r.bytes.empty()) return false;
    }
}

FakeServer::FakeServer(Serve serve, Options options)
    : serve_(std::move(serve)), tls_(std::move(options.tls)), drop_first_(options.drop_first) {
    const std::string& address = options.address;
    const std::uint16_t port = options.port;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto sa = make_addr(address, port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Binding without listening lets a test hold the port while connections to it are refused,
    // then call listen() later.
    if (options.listen_now) listen();
}

void FakeServer::listen() {
    if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
    acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeServer::accept_loop() {
    while (!stop_.load()) {
        // The 20 ms poll bounds how long the loop takes to see stop_.
        if (!wait_readable(listen_fd_, 20ms)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Re-checked under the lock the destructor takes, so no worker starts after it has shut
        // the open descriptors down.
        if (stop_.load()) {
            ::close(fd);
            break;
        }
        // The first drop_first_ connections are accepted and closed at once; they still count in
        // accepted_, so wait_accepted includes them.
        if (accepted_.load() < drop_first_) {
            ++accepted_;
            ::close(fd);
            continue;
        }
        open_fds_.push_back(fd);
        ++accepted_;
        workers_.emplace_back([this, fd] {
            SSL* ssl = tls_ ? SSL_new(tls_.get()) : nullptr;
            Conn c(fd, ssl);
            bool ready = true;
            if (ssl) {
                // Bounded: a client that never finishes its handshake cannot hold the thread.
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                SSL_set_fd(ssl, fd);
                ready = SSL_accept(ssl) == 1;
                tv = {};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                if (ready) ++handshakes_;
            }
            try {
                // An exception from serve_ ends only this connection; the descriptor is still
                // forgotten and closed below.
                if (ready) serve_(c);
            } catch (...) {
            }
            // Forgotten under the lock before closing, so the destructor never shuts down a
            // number the system has handed out again.
            std::lock_guard lock(mutex_);
            std::erase(open_fds_, fd);
            c.close();
        });
    }
}

FakeServer::~FakeServer() {
    // Set before shutting down sockets so the accept loop stops starting workers.
    stop_.store(true);
    {
        std::lock_guard lock(mutex_);
        // Shutting down both directions wakes workers blocked in reads on these sockets without
        // closing their descriptors.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Workers are joined outside the lock because each one takes mutex_ as it finishes;
        // holding it here would block them forever.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
}

bool FakeServer::wait_accepted(int n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (accepted_.load() < n) {
        // Polled every 5 ms; accepted_ includes connections dropped by drop_first.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::shared_ptr<SSL_CTX> make_server_tls(const test::TestIdentity& identity) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) throw std::runtime_error("SSL_CTX_new");
    // Clients offering only versions below TLS 1.2 fail the handshake.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (!test::install_identity(ctx.get(), identity)) throw std::runtime_error("test identity");
    return ctx;
}

void echo(Conn& c) {
    for (;;) {
        auto r = c.read_some(10s);
        // Stops on 10 s of silence, on the peer's end or error, or on a failed send.
        if (!r || r->empty() || !c.send(*r)) return;
    }
}

void Recorder::append(int conn, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // Grows the list so any connection index can be recorded first; slots for skipped indices stay
    // empty.
    if (data_.size() <= static_cast<std::size_t>(conn)) data_.resize(conn + 1);
    data_[conn].append(bytes);
}

std::string Recorder::received(int conn) const {
    std::lock_guard lock(mutex_);
    if (data_.size() <= static_cast<std::size_t>(conn)) return {};
    // Returns a copy, so the caller can use it after the lock is released.
    return data_[conn];
}

bool Recorder::wait_for(int conn, std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms; only the count of bytes is compared, not their content.
    while (received(conn).size() < n) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct HeadReads::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> sizes;
};

// State is shared so hooks handed out keep it alive even after this HeadReads is gone.
HeadReads::HeadReads() : state_(std::make_shared<State>()) {}

std::function<void(std::size_t)> HeadReads::hook() const {
    return [state = state_](std::size_t size) {
        {
            std::lock_guard lock(state->mutex);
            state->sizes.push_back(size);
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        state->changed.notify_all();
    };
}

bool HeadReads::wait_for(std::size_t size, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Waits for a read of exactly `size` bytes, recorded at any time before or during the wait.
    return state_->changed.wait_for(lock, limit, [&] {
        return std::find(state_->sizes.begin(), state_->sizes.end(), size) != state_->sizes.end();
    });
}

const test::TestIdentity& tls_identity() {
    // Made once on first use and then shared by every caller; static initialisation is
    // thread-safe.
    static const auto id = test::make_test_identity();
    return id;
}

FakeServer::Options tls_server_options() { return {.tls = make_server_tls(tls_identity())}; }

bool gate_slots_all_free(const std::string& address, std::chrono::milliseconds limit) {
    return test::eventually([&] {
        auto found = controller_gates().lookup(address);
        // True only when the gate for address exists, all kTlsSlotsPerController slots are free
        // and nothing is waiting; an address with no gate counts as not free.
        return found && found->gate->free_slots() == kTlsSlotsPerController && found->waiting == 0;
    }, limit);
}

std::string head_for(std::uint16_t port, std::string_view extra, std::string_view target) {
    std::string h = "GET ";
    h += target;
    h += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    h += extra;
    h += "\r\n";
    return h;
}

}  // namespace tessary::proxytest
