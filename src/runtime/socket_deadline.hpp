#pragma once
// Deadlines for one connection's operations with a single timer. Starting an operation only
// stamps the time it is due; the timer, when it fires early, is re-armed from the latest stamp,
// so an operation that ends in time costs no timer arm and cancel. An operation still pending
// at its due time is cancelled on the socket and ends with operation_aborted.

#include "runtime/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

namespace tessary {

class SocketDeadline {
public:
    using Socket = asio::ip::tcp::socket::lowest_layer_type;

    // The timer runs on the socket's executor, where the socket's operations complete.
    explicit SocketDeadline(Socket& socket);
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // The operation about to start must end by `due`; time_point::max() sets no deadline.
    void start(Clock::time_point due);
    // The operation has ended: a later firing cancels nothing.
    void stop();
    // The last started operation was cancelled because its due time came.
    bool expired() const { return state_->expired; }

private:
    struct State {
        explicit State(Socket& s) : timer(s.get_executor()), socket(&s) {}
        asio::steady_timer timer;
        Socket* socket;  // null once the owner is gone
        Clock::time_point due = Clock::time_point::max();
        std::uint64_t generation = 0;  // a wait of an older generation was superseded
        bool armed = false;
        bool expired = false;
    };
    static void arm(const std::shared_ptr<State>& state, Clock::time_point at);

    std::shared_ptr<State> state_;
};

}  // namespace tessary
