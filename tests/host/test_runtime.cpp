#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/connect.hpp"
#include "runtime/socket_deadline.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/run_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>

namespace tessary {
namespace {

using namespace std::chrono_literals;

awaitable<int> answer_after(Clock::duration d, int v) {
    co_await sleep_for(d);
    co_return v;
}

TEST(Runtime, RunsTasksOnSeveralThreads) {
    EXPECT_GE(Runtime::get().thread_count(), 2u);
}

TEST(Runtime, TasksAreSpreadOverTheWorkers) {
    const std::size_t n = Runtime::get().thread_count();
    std::vector<std::thread::id> ids;
    for (std::size_t i = 0; i < n; ++i) {
        auto where = []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
        ids.push_back(test::run_task(where()));
    }
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), n);
}

TEST(Runtime, ATaskKeepsItsThreadThroughEveryCompletion) {
    auto task = [](std::uint16_t port) -> awaitable<int> {
        const auto home = std::this_thread::get_id();
        int moves = 0;
        auto note = [&] { moves += std::this_thread::get_id() != home; };
        auto connect = connect_tcp("127.0.0.1", port, Clock::now() + 5s);
        auto socket = co_await std::move(connect);
        note();
        if (!socket) co_return -1;
        for (int got = 0; got < 3;) {
            char byte[4];
            auto [ec, n] = co_await socket->async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
            note();
            if (ec) co_return -1;
            got += static_cast<int>(n);
            // The server sends the next piece only once this one is in, so each read is one.
            const char ack = static_cast<char>('0' + got);
            auto [write_error, written] =
                co_await asio::async_write(*socket, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
            note();
            if (write_error || written != 1) co_return -1;
        }
        co_await sleep_for(1ms);
        note();
        co_await run_blocking([] { return 0; });
        note();
        co_return moves;
    };
    for (int i = 0; i < 8; ++i) {
        // Data in separate pieces, each after the last was read, so each read completes on its own.
        test::FakeTcpServer one(
            test::Script().write("a").read_until("1").write("b").read_until("2").write("c").read_to_end(),
            {.time_limit = 30s});
        EXPECT_EQ(test::run_task(task(one.port())), 0) << "run " << i;
    }
}

TEST(Runtime, SpawnFromForeignThreadDeliversResult) {
    std::promise<int> done;
    std::thread foreign([&] {
        spawn_task(answer_after(1ms, 42), [&](std::exception_ptr e, int v) {
            EXPECT_FALSE(e);
            done.set_value(v);
        });
    });
    foreign.join();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
}

TEST(Runtime, AbortStopsTaskAtItsNextWait) {
    std::promise<bool> aborted;
    auto start = Clock::now();
    AbortHandle h = spawn_task(answer_after(60s, 1), [&](std::exception_ptr e, int) {
        aborted.set_value(e != nullptr);
    });
    std::this_thread::sleep_for(20ms);
    h.abort();
    auto f = aborted.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_LT(Clock::now() - start, 30s);  // the task would have waited 60 s
    // finished is set just before the completion handler runs
    EXPECT_TRUE(h.finished());
}

TEST(Runtime, AbortRightAfterSpawnIsNotLost) {
    for (int i = 0; i < 50; ++i) {
        std::promise<bool> aborted;
        AbortHandle h = spawn_task(answer_after(60s, 1), [&](std::exception_ptr e, int) {
            aborted.set_value(e != nullptr);
        });
        h.abort();
        auto f = aborted.get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
}

TEST(Runtime, AbortFromAnotherThreadOfATaskSpawnedOnTheSpawnersOwnWorkerIsNotLost) {
    // The spawn is queued by the worker's own thread while it runs a handler; the abort comes
    // from another thread before that handler ends, as when a proxy stops right after an accept.
    const auto worker = Runtime::get().next_executor();
    // Shared: a task that outlives a failed test still has somewhere to report.
    auto ended = std::make_shared<std::promise<void>>();
    auto f = ended->get_future();
    asio::post(worker, [worker, ended] {
        AbortHandle h = spawn_detached_on(worker, [ended]() -> awaitable<void> {
            struct Report {
                std::shared_ptr<std::promise<void>> p;
                ~Report() { p->set_value(); }
            } report{ended};
            co_await sleep_for(60s);
        });
        std::thread([h] { h.abort(); }).join();
    });
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

TEST(Runtime, BlockingPoolResumesCaller) {
    std::promise<std::pair<int, bool>> done;
    auto task = []() -> awaitable<std::pair<int, bool>> {
        const auto thread = std::this_thread::get_id();
        int v = co_await run_blocking([] {
            std::this_thread::sleep_for(10ms);
            return 7;
        });
        // back on the task's own worker
        co_return std::pair{v, std::this_thread::get_id() == thread};
    };
    spawn_task(task(), [&](std::exception_ptr e, std::pair<int, bool> r) {
        EXPECT_FALSE(e);
        done.set_value(r);
    });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [v, same_thread] = f.get();
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(same_thread);
}

TEST(Runtime, BlockingPoolTakesCallablesThatCopyOnMove) {
    // A by-copy capture of a const string is copied, not moved, whenever the lambda moves, so
    // destroying any copy twice frees its text twice.
    std::promise<std::size_t> done;
    auto task = []() -> awaitable<std::size_t> {
        const std::string host(100, 'h');
        auto size_of = [host] { return host.size(); };
        co_return co_await run_blocking(std::move(size_of));
    };
    spawn_task(task(), [&](std::exception_ptr e, std::size_t n) {
        EXPECT_FALSE(e);
        done.set_value(n);
    });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 100u);
}

TEST(Deadline, EarlierSideWins) {
    std::promise<std::pair<std::optional<int>, std::optional<int>>> done;
    auto task = []() -> awaitable<std::pair<std::optional<int>, std::optional<int>>> {
        auto fast = co_await within(answer_after(1ms, 1), 2s);
        auto slow = co_await within(answer_after(10s, 2), 20ms);
        co_return std::pair{fast, slow};
    };
    spawn_task(task(), [&](std::exception_ptr e, auto r) {
        EXPECT_FALSE(e);
        done.set_value(r);
    });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [fast, slow] = f.get();
    EXPECT_EQ(fast, 1);
    EXPECT_EQ(slow, std::nullopt);
}

TEST(Deadline, BlockingWorkCanBeLeftAtTheDeadline) {
    std::promise<std::pair<std::optional<int>, std::optional<int>>> done;
    // The stuck work ends only when the test lets it (or after 20 s), so an answer before that
    // shows that the caller did not wait for it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto task = [](std::shared_ptr<std::atomic<bool>> release)
        -> awaitable<std::pair<std::optional<int>, std::optional<int>>> {
        auto quick = co_await run_blocking_until([] { return 3; }, Clock::now() + 5s);
        // Named first: GCC 12 mishandles temporaries inside a co_await expression.
        auto held = [release] {
            for (const auto end = Clock::now() + 20s; !release->load() && Clock::now() < end;) {
                std::this_thread::sleep_for(1ms);
            }
            return 4;
        };
        auto wait = run_blocking_until(std::move(held), Clock::now() + 50ms);
        auto stuck = co_await std::move(wait);
        co_return std::pair{quick, stuck};
    };
    spawn_task(task(release), [&](std::exception_ptr e, auto r) {
        EXPECT_FALSE(e);
        done.set_value(r);
    });
    auto f = done.get_future();
    const bool answered = f.wait_for(10s) == std::future_status::ready;
    release->store(true);
    ASSERT_TRUE(answered) << "the caller waited for the blocking work";
    auto [quick, stuck] = f.get();
    EXPECT_EQ(quick, 3);
    EXPECT_EQ(stuck, std::nullopt);
}

TEST(SocketDeadline, AnEarlierDueTimeMovesTheArmedTimer) {
    // Left at the first due time, the read would wait 40 s, or until the server gives up at 60 s.
    test::FakeTcpServer silent(test::Script().hold(), {.time_limit = 60s});
    auto task = [](std::uint16_t port) -> awaitable<std::pair<bool, Clock::duration>> {
        auto connect = connect_tcp("127.0.0.1", port, Clock::now() + 5s);
        auto socket = co_await std::move(connect);
        if (!socket) co_return std::pair{false, Clock::duration{}};
        SocketDeadline deadline(*socket);
        deadline.start(Clock::now() + 40s);  // arms the timer far out
        deadline.stop();
        const auto start = Clock::now();
        deadline.start(start + 100ms);
        char byte = 0;
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        deadline.stop();
        co_return std::pair{ec == asio::error::operation_aborted && deadline.expired(), Clock::now() - start};
    };
    auto [cut, took] = test::run_task(task(silent.port()));
    EXPECT_TRUE(cut);
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 20s);
}

TEST(Deadline, HugeTimeoutSaturates) {
    EXPECT_EQ(deadline_after_secs(std::numeric_limits<std::uint64_t>::max()), Clock::time_point::max());
    EXPECT_GT(deadline_after_secs(20'000'000'000ull), Clock::now());
    const auto before = Clock::now();
    const auto d = deadline_after_secs(3);
    EXPECT_GE(d - before, 3s);
    EXPECT_LE(d - Clock::now(), 3s);
}

}  // namespace
}  // namespace tessary
