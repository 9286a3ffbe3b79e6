/*
 * Implements the non-template side of FifoSemaphore: taking a free permit at once, reading the
 * counts, withdrawing a cancelled waiter, and giving a permit back. All of these lock the one
 * shared State. A returned permit raises the count only when no one waits. Otherwise it goes to
 * the front waiter.
 */
#include "runtime/semaphore.hpp"

namespace tessary {

FifoSemaphore::FifoSemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

FifoSemaphore::Permit FifoSemaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    // No free permit gives an empty Permit without queuing.
    if (state_->permits == 0) return Permit();
    --state_->permits;
    return Permit(state_);
}

std::size_t FifoSemaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

std::size_t FifoSemaphore::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

void FifoSemaphore::abandon(const std::shared_ptr<State>& state, const std::shared_ptr<Waiter>& waiter) {
    if (!state || !waiter) return;
    {
        std::lock_guard lock(state->mutex);
        if (waiter->settled) return;  // already served; the permit is on its way
        // The settled flag lets only one of give_back and abandon complete a waiter.
        waiter->settled = true;
        if (waiter->queued) {
            state->queue.erase(waiter->position);
            waiter->queued = false;
        }
    }
    waiter->complete(asio::error::operation_aborted, Permit());
}

void FifoSemaphore::Permit::give_back() noexcept {
    if (!state_) return;
    // Emptied first, so a repeated call gives nothing back twice.
    auto state = std::move(state_);
    state_.reset();
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(state->mutex);
        if (state->queue.empty()) {
            ++state->permits;
            return;
        }
        next = std::move(state->queue.front());
        state->queue.pop_front();
        next->queued = false;
        // A later cancellation of this waiter now reaches abandon and returns there at once.
        next->settled = true;
    }
    // Handed over directly: the count never rises, so a newcomer cannot take it first.
    next->complete({}, Permit(std::move(state)));
}

}  // namespace tessary
