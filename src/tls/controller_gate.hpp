#pragma once
// At most two TLS connections at a time per controller address, shared by every caller
// (http_native and the proxy's links), with the number of attempts waiting for a slot.

#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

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

    // A free slot at once; else waits for one, first come first served. An abandoned wait
    // (deadline, abort) leaves the queue; it then throws.
    awaitable<Slot> acquire();

    // Attempts queued for a slot: one that finds a free slot never counts, and one that is
    // handed a slot stops counting at that moment, so an idle link does not give way to a
    // rival that is already served.
    std::size_t waiting() const { return slots_.queued(); }
    std::size_t free_slots() const { return slots_.available(); }

private:
    FifoSemaphore slots_;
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
