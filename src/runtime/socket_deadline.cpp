#include "runtime/socket_deadline.hpp"

namespace tessary {

SocketDeadline::SocketDeadline(Socket& socket) : state_(std::make_shared<State>(socket)) {}

SocketDeadline::~SocketDeadline() {
    // A wait still queued finds no socket and no current generation.
    state_->socket = nullptr;
    ++state_->generation;
    state_->timer.cancel();
}

void SocketDeadline::start(Clock::time_point due) {
    auto& s = *state_;
    s.expired = false;
    s.due = due;
    if (due == Clock::time_point::max()) return;
    // Due times usually only move later, so the armed timer fires early and is re-armed
    // then; only an earlier due time needs the timer moved now.
    if (!s.armed || s.timer.expiry() > due) arm(state_, due);
}

void SocketDeadline::stop() { state_->due = Clock::time_point::max(); }

void SocketDeadline::arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    const std::uint64_t generation = ++state->generation;
    state->armed = true;
    state->timer.expires_at(at);
    state->timer.async_wait([state, generation](const boost::system::error_code&) {
        auto& s = *state;
        if (generation != s.generation || !s.socket) return;
        s.armed = false;
        if (s.due == Clock::time_point::max()) return;  // nothing pending: wait for the next start
        if (Clock::now() < s.due) {
            arm(state, s.due);
            return;
        }
        s.expired = true;
        s.due = Clock::time_point::max();
        boost::system::error_code ignored;
        s.socket->cancel(ignored);
    });
}

}  // namespace tessary
