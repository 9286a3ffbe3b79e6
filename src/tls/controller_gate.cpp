/*
 * Keeps one gate per controller address in a process-wide map guarded by a mutex. Each gate is a
 * first-come-first-served semaphore of kTlsSlotsPerController permits, which a caller awaits
 * before connecting and keeps for as long as it holds the slot.
 */
#include "tls/controller_gate.hpp"

namespace tessary {

awaitable<ControllerGate::Slot> ControllerGate::acquire() {
    // A free slot is taken on the spot, without a trip through the event loop.
    if (Slot free = slots_.try_acquire()) co_return free;
    co_return co_await slots_.acquire();
}

std::shared_ptr<ControllerGate> ControllerGateMap::find_or_create(const std::string& address) {
    std::lock_guard lock(mutex_);
    // For a new address, operator[] inserts an empty pointer, and the gate is made below under the
    // same lock.
    auto& gate = gates_[address];
    if (!gate) gate = std::make_shared<ControllerGate>();
    return gate;
}

std::optional<ControllerGateMap::Lookup> ControllerGateMap::lookup(std::string_view address) const {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(address);
    if (it == gates_.end()) return std::nullopt;
    return Lookup{it->second, it->second->waiting()};
}

std::size_t ControllerGateMap::size() const {
    std::lock_guard lock(mutex_);
    return gates_.size();
}

ControllerGateMap& controller_gates() {
    static ControllerGateMap map;
    return map;
}

}  // namespace tessary
