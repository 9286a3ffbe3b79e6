#pragma once
// Deadlines by racing a timer: whichever of the operation and the timer finishes first wins,
// and the other is cancelled before the race returns.

#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <variant>

namespace tessary {

using Clock = std::chrono::steady_clock;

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

}  // namespace tessary
