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

Runtime::Runtime() : blocking_(kBlockingThreads) {
    // OpenSSL cleans up at exit. Started before the runtime, it cleans up after the runtime's
    // threads are gone, never under a TLS stream still running, and their per-thread state
    // is freed as they end.
    OPENSSL_init_ssl(0, nullptr);
    const std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) {
        w->thread = std::thread([io = &w->io] { io->run(); });
    }
}

Runtime::~Runtime() {
    for (auto& w : workers_) {
        w->work.reset();
        w->io.stop();
    }
    for (auto& w : workers_) w->thread.join();
    blocking_.stop();
    blocking_.join();
}

Runtime::Executor Runtime::next_executor() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->io.get_executor();
}

void AbortHandle::abort() const {
    if (!state_) return;
    auto s = state_;
    s->aborted.store(true);
    asio::post(s->executor, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace tessary
