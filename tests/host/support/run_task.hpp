#pragma once
// Runs a coroutine as a detached task on the runtime and waits for it from the test thread,
// bounded: a task that outlives `bound` is aborted and the wait throws.

#include "runtime/runtime.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tessary::test {

template <class T>
T run_task(awaitable<T> task, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    AbortHandle handle = spawn_task(std::move(task), [done](std::exception_ptr e, T value) {
        if (e) {
            done->set_exception(e);
        } else {
            done->set_value(std::move(value));
        }
    });
    if (future.wait_for(bound) != std::future_status::ready) {
        handle.abort();
        if (future.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
            throw std::runtime_error("task ran past its bound and was aborted");
        }
        throw std::runtime_error("task ran past its bound and did not stop when aborted");
    }
    return future.get();
}

// The same for a task without a result.
inline void run_task(awaitable<void> task, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    auto wrapped = [](awaitable<void> t) -> awaitable<bool> {
        co_await std::move(t);
        co_return true;
    };
    run_task(wrapped(std::move(task)), bound);
}

}  // namespace tessary::test
