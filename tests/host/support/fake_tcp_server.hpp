#pragma once
// A fake peer on 127.0.0.0/8 for exchange tests: it accepts a fixed number of connections and
// runs a script (or any handler) on each, on its own thread, with plain blocking sockets.
// Everything it does is bounded by one time limit, after which every wait returns and the
// server stops by itself; the destructor stops it earlier and joins its threads.
//
//   FakeTcpServer server(Script().read_until("\r\n\r\n").sleep(2500ms).write("HTTP/1.0 200 OK\r\n\r\n"));
//   ... connect to 127.0.0.1:server.port() ...
//   EXPECT_EQ(server.received(0), "GET / HTTP/1.0\r\n...");

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary::test {

using namespace std::chrono_literals;

class FakeTcpServer;

// One accepted connection, as the handler sees it. Reads and sleeps end early when the
// server's time limit passes or the server is stopped; reads record what arrived.
class FakeConnection {
public:
    // Reads until `marker` has arrived (or end of stream, an error, the limit); returns all
    // bytes received so far on this connection.
    std::string read_until(std::string_view marker);
    // Reads until the peer ends its sending direction (or an error, the limit).
    std::string read_to_end();
    // Reads what arrives within `wait`, at most one read; empty on nothing.
    std::string read_some(std::chrono::milliseconds wait);
    // Writes all bytes; false when the peer is gone.
    bool write(std::string_view bytes);
    void sleep(std::chrono::milliseconds d);
    // Ends our sending direction (the peer reads end of stream) but keeps reading possible.
    void shutdown_send();
    // Closes with a TCP reset instead of an orderly close.
    void reset();
    void close();

    // The accepted socket, non-blocking, for handlers that speak something else over it
    // (a TLS handshake, say); -1 once closed or reset.
    int fd() const { return fd_; }
    std::size_t index() const { return index_; }
    const std::string& received() const { return received_; }

    ~FakeConnection();

private:
    friend class FakeTcpServer;
    FakeConnection(FakeTcpServer& server, int fd, std::size_t index) : server_(server), fd_(fd), index_(index) {}
    bool read_once(std::chrono::milliseconds wait);  // false on end, error or limit

    FakeTcpServer& server_;
    int fd_;
    std::size_t index_;
    bool peer_done_ = false;
    std::string received_;
};

using ConnectionHandler = std::function<void(FakeConnection&)>;

// A linear script of steps for one connection; converts to a ConnectionHandler. The
// connection is closed (orderly) after the last step unless a step already closed it.
class Script {
public:
    Script& read_until(std::string marker);
    Script& read_request() { return read_until("\r\n\r\n"); }
    Script& read_to_end();
    Script& write(std::string bytes);
    Script& sleep(std::chrono::milliseconds d);
    Script& shutdown_send();
    Script& reset();
    // Keeps the connection open and silent until the server stops or its time limit passes.
    Script& hold();

    operator ConnectionHandler() const;  // NOLINT: a script is used where a handler is expected

private:
    std::vector<std::function<void(FakeConnection&)>> steps_;
};

struct FakeServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port chosen by the system
    std::size_t connections = 1;
    std::chrono::milliseconds time_limit = 30s;
    int backlog = 16;
};

class FakeTcpServer {
public:
    // One handler for every connection.
    explicit FakeTcpServer(ConnectionHandler handler, FakeServerOptions options = {});
    // Handler i for connection i; accepts as many connections as there are handlers (a single
    // handler serves options.connections connections).
    explicit FakeTcpServer(std::vector<ConnectionHandler> handlers, FakeServerOptions options = {});
    ~FakeTcpServer();

    FakeTcpServer(const FakeTcpServer&) = delete;
    FakeTcpServer& operator=(const FakeTcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return options_.address; }

    // Waits until every expected connection has been handled (or `wait` passes).
    bool wait_done(std::chrono::milliseconds wait = 10s);
    // Connections accepted so far.
    std::size_t accepted() const;
    // What connection i received (its handler's reads), once it has been handled.
    std::string received(std::size_t i) const;

    void stop();
    bool stopping() const { return stop_.load(); }
    std::chrono::steady_clock::time_point limit() const { return limit_; }

private:
    void accept_loop();
    void serve(int fd, std::size_t index);

    FakeServerOptions options_;
    std::vector<ConnectionHandler> handlers_;
    bool one_handler_;
    std::chrono::steady_clock::time_point limit_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that wakes every poll on stop
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    std::size_t accepted_ = 0;
    std::size_t finished_ = 0;
    std::vector<std::string> received_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;

    friend class FakeConnection;
};

// A port on 127.0.0.1 that refuses connections for as long as this object lives: bound, never
// listening, so nobody else can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tessary::test
