/*
 * Tests an asynchronous first-in-first-out semaphore. Awaiting acquire() yields a Permit that
 * gives its unit back when destroyed; available() counts free units and queued() counts waiters.
 * The tests hold permits in a task frame or a heap-held Permit, and release them by ending the
 * frame or resetting the pointer. They check granting order, that waits ended by deadline or abort
 * leave the queue, and that racing cancels and releases return every permit.
 */
#include "runtime/deadline.hpp"
#include "runtime/semaphore.hpp"
#include "support/wait.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Permit = FifoSemaphore::Permit;

using test::eventually;

TEST(FifoSemaphore, GrantsAtOnceWhilePermitsLast) {
    FifoSemaphore sem(2);
    auto task = [&]() -> awaitable<int> {
        auto a = co_await sem.acquire();
        auto b = co_await sem.acquire();
        // With both permits held, available() is 0, so 10 means both were granted at once.
        co_return static_cast<int>(sem.available()) + (a && b ? 10 : 0);
    };
    EXPECT_EQ(test::run_task(task()), 10);
    EXPECT_EQ(sem.available(), 2u);  // both came back with the frame
}

TEST(FifoSemaphore, ServesWaitersInArrivalOrder) {
    FifoSemaphore sem(1);
    // Held on the heap so that reset() releases the only permit once all six waiters are queued.
    auto held = std::make_unique<Permit>(test::run_task(sem.acquire()));

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        spawn_task(
            [](FifoSemaphore& s, std::mutex& m, std::vector<int>& o, int id) -> awaitable<void> {
                auto permit = co_await s.acquire();
                {
                    std::lock_guard lock(m);
                    o.push_back(id);
                }
                // The permit is kept across this sleep, so the next waiter is granted only after
                // this frame ends.
                co_await sleep_for(1ms);
            }(sem, mutex, order, i),
            [finished](std::exception_ptr) { finished->set_value(); });
        // Each waiter is queued before the next one starts.
        ASSERT_TRUE(eventually([&] { return sem.queued() == static_cast<std::size_t>(i + 1); }));
    }
    held.reset();
    for (auto& f : done) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    // Each spawn waited until its waiter was queued, so arrival order is spawn order.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, AbandonedWaitLeavesTheQueue) {
    FifoSemaphore sem(1);
    auto held = std::make_unique<Permit>(test::run_task(sem.acquire()));

    // Deadline: the wait gives up and is gone from the queue.
    auto timed = [&]() -> awaitable<bool> { co_return (co_await within(sem.acquire(), 30ms)).has_value(); };
    EXPECT_FALSE(test::run_task(timed()));
    EXPECT_EQ(sem.queued(), 0u);

    // Abort of the waiting task: the same.
    std::promise<bool> aborted;
    // The bare acquire() is the task, so an abort reaches its wait and ends it with an exception.
    AbortHandle h = spawn_task(sem.acquire(), [&](std::exception_ptr e, Permit) { aborted.set_value(e != nullptr); });
    ASSERT_TRUE(eventually([&] { return sem.queued() == 1u; }));
    h.abort();
    auto f = aborted.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(sem.queued(), 0u);

    // The released permit is not lost on a waiter that left.
    held.reset();
    EXPECT_EQ(sem.available(), 1u);
    // The freed permit is now granted within the 30 ms.
    EXPECT_TRUE(test::run_task(timed()));
}

TEST(FifoSemaphore, NoPermitIsLostWhenReleaseAndCancelRace) {
    FifoSemaphore sem(2);
    auto churn = [&](int rounds) -> awaitable<int> {
        int got = 0;
        for (int i = 0; i < rounds; ++i) {
            // Limits cycle from 0 to 300 µs, so many waits expire just as a permit comes back; an
            // expired wait gives an empty optional.
            auto permit = co_await within(sem.acquire(), std::chrono::microseconds(50 * (i % 7)));
            if (permit && *permit) {
                ++got;
                co_await sleep_for(std::chrono::microseconds(30));
            }
        }
        co_return got;
    };
    std::vector<std::future<int>> results;
    for (int t = 0; t < 8; ++t) {
        // Eight threads each run 300 rounds against the one shared semaphore.
        results.push_back(std::async(std::launch::async, [&] { return test::run_task(churn(300)); }));
    }
    int total = 0;
    for (auto& r : results) total += r.get();
    EXPECT_GT(total, 0);
    EXPECT_EQ(sem.queued(), 0u);
    EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace tessary
