#pragma once
// At most two TLS connections at a time per controller address, shared by every caller
// (http_native and the proxy's links), with the number of attempts waiting for a slot.

#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

inline constexpr std::size_t kTlsSlotsPerController = 2;

class ControllerGate {
public:
    using Slot = FifoSemaphore::Permit;

    ControllerGate() : slots_(kTlsSlotsPerController) {}

    // A free slot at once; else waits for one, first come first served, counting in
    // `waiting` meanwhile. An
    // abandoned wait (deadline, abort) leaves the queue and the count; it then throws.
    awaitable<Slot> acquire();

    std::size_t waiting() const { return waiting_.load(); }
    std::size_t free_slots() const { return slots_.available(); }

private:
    FifoSemaphore slots_;
    std::atomic<std::size_t> waiting_{0};
};

class ControllerGateMap {
public:
    struct Lookup {
        std::shared_ptr<ControllerGate> gate;
        std::size_t waiting = 0;
    };

    // The gate of this exact address text, made on first use and kept for the process.
    std::shared_ptr<ControllerGate> find_or_create(const std::string& address);

    // Read-only: never makes an entry.
    std::optional<Lookup> lookup(std::string_view address) const;

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ControllerGate>, std::less<>> gates_;
};

// The process-wide map.
ControllerGateMap& controller_gates();

}  // namespace tessary
