#pragma once
// The process-wide asynchronous runtime: one worker thread per core, each with an event loop
// of its own, for every host command and its child tasks, and a pool for work that blocks
// (name resolution, adapter enumeration). A task stays on the worker it was placed on for its
// whole life, and so do the sockets it makes, so their completions never wake another thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary {

namespace asio = boost::asio;

template <class T>
using awaitable = asio::awaitable<T>;

class Runtime {
public:
    using Executor = asio::io_context::executor_type;

    // Started on first use; lives until the process ends.
    static Runtime& get();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // The worker for a new task, in turn; a task keeps it for its life.
    Executor next_executor();

    asio::thread_pool& blocking_pool() { return blocking_; }

    std::size_t thread_count() const { return workers_.size(); }

private:
    Runtime();

    struct Worker {
        // One thread runs it, which lets the loop skip locking on its own thread.
        asio::io_context io{1};
        asio::executor_work_guard<Executor> work{asio::make_work_guard(io)};
        std::thread thread;
    };

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
    asio::thread_pool blocking_;
};

// Stops a detached task at its next wait. Copies share the task; safe from any thread.
class AbortHandle {
public:
    AbortHandle() = default;

    void abort() const;
    bool finished() const { return state_ && state_->finished.load(); }
    bool valid() const { return state_ != nullptr; }

private:
    struct State {
        explicit State(Runtime::Executor e) : executor(std::move(e)) {}
        Runtime::Executor executor;
        asio::cancellation_signal signal;  // touched only on the task's worker
        std::atomic<bool> finished{false};
        // Set before the abort's emit is queued. The worker's own posts may run after a later
        // post from another thread, so the spawn checks it once the slot is in place.
        std::atomic<bool> aborted{false};
    };
    explicit AbortHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

    std::shared_ptr<State> state_;

    template <class Make, class Done>
    friend AbortHandle spawn_on(Runtime::Executor executor, Make make, Done on_done);
};

// The one way a detached task starts: on `executor`, with an abort that reaches it however
// early it comes. `make` is called on that worker and returns the task's awaitable; `on_done`
// runs there with the outcome.
template <class Make, class Done>
AbortHandle spawn_on(Runtime::Executor executor, Make make, Done on_done) {
    auto state = std::make_shared<AbortHandle::State>(std::move(executor));
    // The spawn itself happens on the worker, so the signal's slot is never installed while
    // an abort from another thread emits on it.
    asio::post(state->executor, [state, make = std::move(make), on_done = std::move(on_done)]() mutable {
        asio::co_spawn(
            state->executor, make(),
            asio::bind_cancellation_slot(
                state->signal.slot(),
                [state, on_done = std::move(on_done)](std::exception_ptr e, auto&&... value) mutable {
                    state->finished.store(true);
                    on_done(e, std::forward<decltype(value)>(value)...);
                }));
        if (state->aborted.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
    return AbortHandle(state);
}

// Starts `task` as a detached task on the next worker, from any thread (a runtime thread or
// not). `on_done` runs on the task's worker with (std::exception_ptr, T) or
// (std::exception_ptr) for void. An aborted task ends with an exception (operation_aborted),
// handed to `on_done`.
template <class T, class Done>
AbortHandle spawn_task(awaitable<T> task, Done on_done) {
    return spawn_on(
        Runtime::get().next_executor(), [task = std::move(task)]() mutable { return std::move(task); },
        std::move(on_done));
}

// Starts a detached task whose outcome nobody waits for, on `executor` (a worker's, from
// Runtime::next_executor). `make` is called on that worker and returns the awaitable<void>;
// exceptions end the task quietly. A caller that made the task's socket for that worker first
// keeps the socket's completions on the task's thread.
template <class Make>
AbortHandle spawn_detached_on(Runtime::Executor executor, Make make) {
    return spawn_on(std::move(executor), std::move(make), [](std::exception_ptr) {});
}

// The same on the next worker.
template <class Make>
AbortHandle spawn_detached(Make make) {
    return spawn_detached_on(Runtime::get().next_executor(), std::move(make));
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// An abort of the caller does not interrupt `fn`; the caller waits for it.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    // Named, not a temporary inside the co_await: GCC 12 destroys a lambda temporary there
    // twice, which frees its captures twice when they copy instead of moving.
    auto call = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(Runtime::get().blocking_pool(), std::move(call), asio::use_awaitable);
}

}  // namespace tessary
