#pragma once
// Runs an awaitable as a task on the runtime and waits for it from the test's thread.

#include "runtime/runtime.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace tessary::test {

// The task's result, or its exception rethrown. Throws when it has not finished within
// `limit`, so a hanging test fails instead of blocking.
template <class T>
T run_task(awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    spawn_task(std::move(task), [done](std::exception_ptr e, T value) {
        if (e) done->set_exception(e);
        else done->set_value(std::move(value));
    });
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return result.get();
}

inline void run_task(awaitable<void> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    spawn_task(std::move(task), [done](std::exception_ptr e) {
        if (e) done->set_exception(e);
        else done->set_value();
    });
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    result.get();
}

}  // namespace tessary::test
