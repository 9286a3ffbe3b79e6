#pragma once
// Blocking work that a waiting task may walk away from. `run_blocking` makes an aborted or
// timed-out caller wait until the work is done; this one lets the caller go at once and
// drops the result when the work finishes later (name resolution under a connect deadline).

#include "runtime/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace tessary {

// Runs `fn` on the blocking pool. Cancellation of the caller (a deadline race, an abort)
// ends the wait with an exception; `fn` runs to its end regardless. `fn` must not throw.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking_abandonable(F fn) {
    using R = std::invoke_result_t<F>;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, R)>;
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    asio::post(Runtime::get().blocking_pool(), [channel, fn = std::move(fn)]() mutable {
        channel->try_send(boost::system::error_code(), fn());
    });
    co_return co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace tessary
