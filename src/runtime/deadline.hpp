#pragma once
// Deadlines by racing a timer: whichever of the operation and the timer finishes first wins,
// and the other is cancelled before the race returns.

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace tessary {

using Clock = std::chrono::steady_clock;

// Now plus a time-out in whole seconds, saturated: a huge time-out means "no deadline" instead
// of overflowing into the past.
inline Clock::time_point deadline_after_secs(std::uint64_t secs) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (secs >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// The result of `op`, or nothing when `deadline` came first.
template <class T>
awaitable<std::optional<T>> until_deadline(awaitable<T> op, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
}

// For an operation without a value: true when it finished before `deadline`.
inline awaitable<bool> until_deadline(awaitable<void> op, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 0;
}

template <class T>
auto within(awaitable<T> op, Clock::duration timeout) {
    return until_deadline(std::move(op), Clock::now() + timeout);
}

// Waits for `d` on the caller's executor; an abort of the caller ends the wait with an exception.
inline awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs `fn` on the blocking pool and waits for its result until `deadline`. Unlike
// run_blocking, the caller can leave: at the deadline (or on an abort) it gets nothing at once,
// and `fn` finishes on the pool with its result dropped. For lookups that cannot be interrupted,
// such as getaddrinfo. The result type must be default-constructible.
template <class F>
awaitable<std::optional<std::invoke_result_t<F>>> run_blocking_until(F fn, Clock::time_point deadline) {
    using R = std::invoke_result_t<F>;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, R)>;
    // Shared with the pool task, which may outlive this frame.
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    asio::post(Runtime::get().blocking_pool(), [channel, fn = std::move(fn)]() mutable {
        try {
            channel->try_send(boost::system::error_code{}, fn());
        } catch (...) {
            channel->try_send(asio::error::make_error_code(asio::error::operation_aborted), R{});
        }
    });
    auto got = co_await until_deadline(channel->async_receive(asio::as_tuple(asio::use_awaitable)), deadline);
    if (!got) co_return std::nullopt;
    auto& [ec, value] = *got;
    if (ec) co_return std::nullopt;
    co_return std::optional<R>(std::move(value));
}

}  // namespace tessary
