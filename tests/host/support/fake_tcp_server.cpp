/*
 * Implements a scripted fake peer with raw POSIX sockets. The constructor binds a listener and
 * starts accept_loop on its own thread, which accepts up to options_.connections sockets and runs
 * serve on a new thread for each; serve wraps the socket in a FakeConnection, runs the handler,
 * and stores what it read. Every blocking wait goes through wait_for, which also watches a
 * self-pipe, so stop() or the fixed time limit ends all waits together. Script records steps as
 * closures and turns them into one handler. RefusingPort holds a bound but never listening socket.
 */
#include "support/fake_tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tessary::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    // Reads errno at the throw, so it must be called right after the failing system call.
    throw std::system_error(errno, std::generic_category(), what);
}

void set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

sockaddr_in make_address(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        throw std::invalid_argument("fake server address must be IPv4: " + address);
    }
    // Test traffic stays on the loopback network.
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
        throw std::invalid_argument("fake server address must be in 127.0.0.0/8: " + address);
    }
    return sa;
}

int poll_timeout_ms(Clock::time_point limit, std::chrono::milliseconds wait) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    // Clamped to [0, wait]: with the limit 300 ms away and wait 1 h this gives 300; once the limit
    // has passed it gives 0 and poll returns at once.
    const auto d = std::max(std::chrono::milliseconds(0), std::min(left, wait));
    return static_cast<int>(d.count());
}

// Waits for `events` on fd, or for the wake pipe, or until `wait`/the limit ends. True when fd is ready.
bool wait_for(int fd, short events, int wake, Clock::time_point limit, std::chrono::milliseconds wait) {
    for (;;) {
        // Both entries exist even when fd is -1, so fds[1] is always the wake pipe whichever slice
        // is polled.
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int timeout = poll_timeout_ms(limit, wait);
        // With no socket only the wake pipe is polled, which turns the call into a stoppable sleep
        // that returns false.
        pollfd* set = fd >= 0 ? fds : fds + 1;
        const nfds_t count = fd >= 0 ? 2 : 1;
        const int r = ::poll(set, count, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // The wake byte is never read, so after stop() every poll reports it and every wait
        // returns false.
        if (fds[1].revents) return false;  // stopping
        // Any revents counts as ready, including POLLHUP or POLLERR, so the following recv or send
        // reports the end or error itself.
        return fd >= 0 && fds[0].revents != 0;
    }
}

}  // namespace

// ---- FakeConnection

FakeConnection::~FakeConnection() { close(); }

bool FakeConnection::read_once(std::chrono::milliseconds wait) {
    if (fd_ < 0 || peer_done_) return false;
    if (!wait_for(fd_, POLLIN, server_.wake_[0], server_.limit_, wait)) return false;
    char area[4096];
    const ssize_t n = ::recv(fd_, area, sizeof area, 0);
    // Readiness without data (or an interrupted call) returns true so the caller tries again
    // rather than treating it as the end.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
        // End of stream or an error is remembered, so later reads return false at once without
        // polling.
        peer_done_ = true;
        return false;
    }
    received_.append(area, static_cast<std::size_t>(n));
    return true;
}

std::string FakeConnection::read_until(std::string_view marker) {
    while (received_.find(marker) == std::string::npos) {
        // Each round waits at most the time limit or a stop; the result may lack the marker when
        // the stream ends first.
        if (!read_once(std::chrono::hours(1))) break;
    }
    return received_;
}

std::string FakeConnection::read_to_end() {
    while (read_once(std::chrono::hours(1))) {
    }
    return received_;
}

std::string FakeConnection::read_some(std::chrono::milliseconds wait) {
    const std::size_t before = received_.size();
    // Returns only the bytes added by this one read, so it can be empty even when earlier reads
    // received data.
    read_once(wait);
    return received_.substr(before);
}

bool FakeConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The accepted socket is non-blocking, so a full send buffer waits for POLLOUT; a stop or
        // the limit during that wait gives false.
        if (n < 0 && errno == EAGAIN) {
            if (!wait_for(fd_, POLLOUT, server_.wake_[0], server_.limit_, std::chrono::hours(1))) return false;
            continue;
        }
        return false;
    }
    return true;
}

void FakeConnection::sleep(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // Adding 1 ms covers the truncation of `left` to whole milliseconds, so the last round
        // does not spin with a zero timeout; the loop leaves early on stop or when the limit
        // passes.
        if (wait_for(-1, 0, server_.wake_[0], server_.limit_, left + 1ms) || server_.stopping() ||
            Clock::now() >= server_.limit_) {
            return;
        }
    }
}

void FakeConnection::shutdown_send() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void FakeConnection::reset() {
    if (fd_ < 0) return;
    // A zero linger time makes close() discard unsent data and send a reset instead of a FIN.
    linger l{1, 0};  // close at once with RST
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

void FakeConnection::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    // Setting -1 makes close() and reset() safe to call again, including from the destructor.
    fd_ = -1;
}

// ---- Script

Script& Script::read_until(std::string marker) {
    // Each step is a closure over its own copy of the argument, run later against whichever
    // connection the handler gets.
    steps_.push_back([marker = std::move(marker)](FakeConnection& c) { c.read_until(marker); });
    return *this;
}

Script& Script::read_to_end() {
    steps_.push_back([](FakeConnection& c) { c.read_to_end(); });
    return *this;
}

Script& Script::write(std::string bytes) {
    steps_.push_back([bytes = std::move(bytes)](FakeConnection& c) { c.write(bytes); });
    return *this;
}

Script& Script::sleep(std::chrono::milliseconds d) {
    steps_.push_back([d](FakeConnection& c) { c.sleep(d); });
    return *this;
}

Script& Script::shutdown_send() {
    steps_.push_back([](FakeConnection& c) { c.shutdown_send(); });
    return *this;
}

Script& Script::reset() {
    steps_.push_back([](FakeConnection& c) { c.reset(); });
    return *this;
}

Script& Script::hold() {
    // An hour is longer than any time limit, so in practice the hold ends through stop() or the
    // server's limit.
    steps_.push_back([](FakeConnection& c) { c.sleep(std::chrono::hours(1)); });
    return *this;
}

Script::operator ConnectionHandler() const {
    // The steps are copied into the handler, so later changes to the Script do not alter a handler
    // already made.
    return [steps = steps_](FakeConnection& c) {
        for (const auto& step : steps) step(c);
    };
}

// ---- FakeTcpServer

FakeTcpServer::FakeTcpServer(ConnectionHandler handler, FakeServerOptions options)
    : FakeTcpServer(std::vector<ConnectionHandler>{std::move(handler)}, std::move(options)) {}

FakeTcpServer::FakeTcpServer(std::vector<ConnectionHandler> handlers, FakeServerOptions options)
    : options_(std::move(options)), handlers_(std::move(handlers)), one_handler_(handlers_.size() == 1) {
    // Given several handlers, their count replaces options_.connections, one connection per
    // handler.
    if (handlers_.empty()) throw std::invalid_argument("fake server without a handler");
    if (handlers_.size() > 1) options_.connections = handlers_.size();
    // Fixed once at construction: every wait of the acceptor and all connections ends by this one
    // instant.
    limit_ = Clock::now() + options_.time_limit;

    const sockaddr_in sa = make_address(options_.address, options_.port);
    if (::pipe(wake_) != 0) fail("pipe");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, options_.backlog) != 0) {
        // errno is saved before the close calls can change it; the fds are closed here because the
        // destructor does not run for a constructor that throws.
        const int e = errno;
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        throw std::system_error(e, std::generic_category(), "fake server bind " + options_.address);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
    // With port 0 this reads back the port the system picked.
    port_ = ntohs(bound.sin_port);
    // Non-blocking, so an accept4 after readiness that has gone away returns an error instead of
    // blocking the acceptor thread.
    set_non_blocking(listener_);
    // Sized up front so serve can store into its own index without growing the vector.
    received_.resize(options_.connections);
    // Started last, after every member accept_loop reads has been set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeTcpServer::~FakeTcpServer() {
    stop();
    // The acceptor is joined before the worker threads because it is the only thread that adds to
    // threads_.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    // accept_loop may already have closed the listener and set it to -1.
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void FakeTcpServer::stop() {
    // exchange makes a second stop() a no-op, so only one byte is ever written to the pipe.
    if (stop_.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);  // never read: every poll wakes
}

void FakeTcpServer::accept_loop() {
    for (std::size_t index = 0; index < options_.connections; ++index) {
        int fd = -1;
        while (fd < 0) {
            // A stop or the time limit ends accepting; waiters in wait_done are woken to re-check
            // their predicate.
            if (!wait_for(listener_, POLLIN, wake_[0], limit_, std::chrono::hours(1))) {
                std::lock_guard lock(mutex_);
                done_cv_.notify_all();
                return;
            }
            // A failed accept (the client gave up, say) leaves fd at -1 and the loop waits again.
            fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        std::lock_guard lock(mutex_);
        ++accepted_;
        // Each connection gets its own thread and keeps its accept order as its index.
        threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
    // Later connections are refused rather than left waiting in the backlog.
    std::lock_guard lock(mutex_);
    ::close(listener_);
    listener_ = -1;
}

void FakeTcpServer::serve(int fd, std::size_t index) {
    FakeConnection connection(*this, fd, index);
    try {
        // With several handlers, connection i runs handlers_[i]; with one, every connection runs
        // that one.
        handlers_[one_handler_ ? 0 : index](connection);
    } catch (...) {
        // A failing handler ends its connection; the test sees the effect on the client.
    }
    connection.close();
    std::lock_guard lock(mutex_);
    // Stored under the lock so received() from the test thread never sees a half-written string.
    received_[index] = connection.received();
    ++finished_;
    done_cv_.notify_all();
}

bool FakeTcpServer::wait_done(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Counts finished connections, not accepted ones, so it waits for every handler to return.
    return done_cv_.wait_for(lock, wait, [this] { return finished_ >= options_.connections; });
}

std::size_t FakeTcpServer::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::string FakeTcpServer::received(std::size_t i) const {
    std::lock_guard lock(mutex_);
    // An index beyond the expected connections gives an empty string, as does a connection not yet
    // handled.
    return i < received_.size() ? received_[i] : std::string();
}

// ---- RefusingPort

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    // Port 0: the system picks a free port, read back below.
    sockaddr_in sa = make_address("127.0.0.1", 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessary::test
