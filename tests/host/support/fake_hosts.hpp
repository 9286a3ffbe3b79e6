#pragma once
// A set of fake hosts on loopback addresses (127.x.y.z), each speaking exact bytes, served
// by one private thread. Everything stops when the set is destroyed; no connection outlives
// a few seconds, but for a drip, which lasts its bytes times its pace.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessary::test {

struct FakeReply {
    std::string bytes;                     // written once the request head has arrived
    std::chrono::milliseconds delay{0};    // wait before answering
    bool read_request = true;              // false: answer (or close) right after the accept
    // Answer only once this many connections have been open at the same time across the set;
    // a connection that waits 2 s for that closes without an answer.
    int answer_when_open = 0;
    // After `bytes`, these one at a time, `drip_every` apart: a host that keeps every read of
    // its client alive and never finishes in any useful time. It stops when the client leaves.
    std::string drip{};
    std::chrono::milliseconds drip_every{0};
};

// The answer of a controller: status line, Content-Length, and the body.
std::string http_reply(int status, const std::string& body, const std::string& content_type = "application/json");

class FakeHosts {
public:
    FakeHosts();
    ~FakeHosts();
    FakeHosts(const FakeHosts&) = delete;
    FakeHosts& operator=(const FakeHosts&) = delete;

    // Listens on address:port (0 picks a free port) and returns the port. Throws when the
    // address cannot be bound.
    std::uint16_t listen(const std::string& address, std::uint16_t port, FakeReply reply);

    // A host whose accept queue is full: connection attempts to it neither succeed nor fail.
    std::uint16_t listen_silent(const std::string& address, std::uint16_t port);

    int accepted(const std::string& address) const;
    // A sweep ends as soon as the kernel has completed its handshakes, which is before this
    // set's thread has run its accepts, and on a busy machine that thread may wait long for
    // a core. So this waits until `address` has accepted at least `n` connections, then
    // answers the count. The bound only ends a wait that has already failed.
    int accepted_at_least(const std::string& address, int n,
                          std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // When `address` accepted its first connection; nothing before that.
    std::optional<std::chrono::steady_clock::time_point> first_accept(const std::string& address) const;
    int total_accepted() const { return total_.load(); }
    int max_open() const { return max_open_.load(); }

private:
    struct Counters;
    boost::asio::io_context io_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> fillers_;
    mutable std::mutex mutex_;
    std::map<std::string, int> accepted_;
    std::map<std::string, std::chrono::steady_clock::time_point> first_accept_;
    std::atomic<int> total_{0};
    std::atomic<int> open_{0};
    std::atomic<int> max_open_{0};
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;

    void on_accept(const std::string& address);
};

}  // namespace tessary::test
