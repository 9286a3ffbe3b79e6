#pragma once
// A counting semaphore for tasks. Waiters are served strictly in arrival order: a released
// permit goes straight to the oldest waiter, so nobody can overtake the queue. A wait can be
// abandoned through asio's per-operation cancellation (a deadline race, the task's abort);
// an abandoned waiter leaves the queue at once and never swallows a permit.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace tessary {

namespace asio = boost::asio;

class FifoSemaphore {
    struct State;

public:
    // One held permit. Destroying it (or assigning over it) gives the permit back; nothing
    // else does. An empty Permit holds nothing.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                give_back();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { give_back(); }

        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class FifoSemaphore;
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        void give_back() noexcept;

        std::shared_ptr<State> state_;
    };

    explicit FifoSemaphore(std::size_t permits);

    // Completes with (error_code, Permit): success and a held permit, or operation_aborted
    // and an empty one when the wait was cancelled. The handler always runs on its own
    // associated executor, never inside this call.
    template <class Token>
    auto async_acquire(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, Permit)>(
            [state = state_](auto handler) mutable { initiate(std::move(state), std::move(handler)); }, token);
    }

    // Throws operation_aborted (as system_error) when the wait is abandoned.
    asio::awaitable<Permit> acquire() { co_return co_await async_acquire(asio::use_awaitable); }

    // A free permit at once, or an empty Permit when none is free. Never queues, and never
    // overtakes a waiter: a permit is only free while nobody waits.
    Permit try_acquire();

    std::size_t available() const;
    // Waits in the queue now: a waiter leaves it at the moment a permit is handed to it or it
    // gives up, not when it next runs.
    std::size_t queued() const;

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // Called exactly once, without the state lock held.
        virtual void complete(boost::system::error_code ec, Permit permit) = 0;
        bool settled = false;  // guarded by State::mutex
        bool queued = false;   // guarded by State::mutex
        std::list<std::shared_ptr<Waiter>>::iterator position;
    };

    struct State {
        explicit State(std::size_t n) : permits(n) {}
        mutable std::mutex mutex;
        std::size_t permits;
        std::list<std::shared_ptr<Waiter>> queue;
    };

    template <class Handler>
    struct WaiterFor final : Waiter, std::enable_shared_from_this<WaiterFor<Handler>> {
        using Executor = asio::associated_executor_t<Handler, asio::system_executor>;

        explicit WaiterFor(Handler h)
            : handler(std::move(h)),
              slot(asio::get_associated_cancellation_slot(handler)),
              work(asio::get_associated_executor(handler, asio::system_executor())) {}

        void complete(boost::system::error_code ec, Permit permit) override {
            auto ex = work.get_executor();
            // If the executor never runs this, the permit goes back when the closure dies.
            asio::post(ex, [self = this->shared_from_this(), ec, permit = std::move(permit)]() mutable {
                if (self->slot.is_connected()) self->slot.clear();
                auto h = std::move(self->handler);
                self->work.reset();
                std::move(h)(ec, std::move(permit));
            });
        }

        Handler handler;
        asio::cancellation_slot slot;
        asio::executor_work_guard<Executor> work;
    };

    template <class Handler>
    static void initiate(std::shared_ptr<State> state, Handler handler) {
        auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
        // The slot is installed before anyone else can see the waiter; after that it is only
        // touched by the completion, on the waiter's own executor, as asio requires.
        if (waiter->slot.is_connected()) {
            std::weak_ptr<State> weak_state = state;
            std::weak_ptr<Waiter> weak_waiter = waiter;
            waiter->slot.assign([weak_state, weak_waiter](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                abandon(weak_state.lock(), weak_waiter.lock());
            });
        }
        std::unique_lock lock(state->mutex);
        if (state->permits > 0) {
            --state->permits;
            waiter->settled = true;
            lock.unlock();
            waiter->complete({}, Permit(state));
            return;
        }
        waiter->position = state->queue.insert(state->queue.end(), waiter);
        waiter->queued = true;
    }

    static void abandon(const std::shared_ptr<State>& state, const std::shared_ptr<Waiter>& waiter);

    std::shared_ptr<State> state_;
};

}  // namespace tessary
