#pragma once
// Bounded waits for tests: polling a condition that another thread makes true, and elapsed time.

#include "runtime/deadline.hpp"

#include <chrono>
#include <thread>

namespace tessary::test {

using Ms = std::chrono::milliseconds;

inline Ms since(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t); }

// True as soon as `condition` holds; false when it still does not after `limit`.
template <class F>
bool eventually(F condition, Ms limit = std::chrono::seconds(5)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace tessary::test
