#include "runtime/runtime.hpp"

#include <openssl/ssl.h>

#include <algorithm>

namespace tessary {

namespace {
// The blocking pool runs name resolution and adapter enumeration with its external programs;
// a few threads keep a slow program from holding up a lookup.
constexpr std::size_t kBlockingThreads = 4;
}  // namespace

Runtime& Runtime::get() {
    static Runtime runtime;
    return runtime;
}

Runtime::Runtime()
    : work_(asio::make_work_guard(io_)), blocking_(kBlockingThreads) {
    // OpenSSL cleans up at exit. Started before the runtime, it cleans up after the runtime's
    // threads are gone, never under a TLS stream still running, and their per-thread state
    // is freed as they end.
    OPENSSL_init_ssl(0, nullptr);
    const std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
}

void AbortHandle::abort() const {
    if (!state_) return;
    auto s = state_;
    asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace tessary
