/*
 * Runs a set of fake TCP hosts on one io_context served by a private thread. listen() binds an
 * acceptor and spawns a coroutine that accepts forever, counts each connection in on_accept and
 * spawns a per-connection coroutine that optionally reads the request head, waits, writes the
 * configured bytes and drip, then closes. The counters (per-address accepts and first-accept times
 * under mutex_; totals, open and highest-open as atomics) are shared between that thread and the
 * test thread. listen_silent() instead leaves a listener whose queue is already full. The
 * destructor stops the loop and joins the thread.
 */
#include "support/fake_hosts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessary::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The reason phrase is always "X" and the version HTTP/1.0; e.g. http_reply(404, "{}") gives
// "HTTP/1.0 404 X\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}".
std::string http_reply(int status, const std::string& body, const std::string& content_type) {
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// work_ is declared before thread_, so the guard exists before run() starts; without it run()
// would return at once while no acceptor has been added yet.
FakeHosts::FakeHosts()
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor())),
      thread_([this] { io_.run(); }) {}

FakeHosts::~FakeHosts() {
    // Dropping the guard and stopping the context makes run() return even with accept loops and
    // connections still pending, so the join cannot hang.
    work_.reset();
    io_.stop();
    thread_.join();
}

void FakeHosts::on_accept(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        // Per-address counts and first-accept times share mutex_ because std::map is not safe to
        // update from the io thread while a test reads it.
        ++accepted_[address];
        // try_emplace keeps the first time: later accepts on the same address leave the entry
        // unchanged.
        first_accept_.try_emplace(address, std::chrono::steady_clock::now());
    }
    ++total_;
    // open_ rises here and falls only when the serve coroutine closes the socket, so max_open_
    // covers the whole answer.
    const int now_open = ++open_;
    int seen = max_open_.load();
    // Raises max_open_ to now_open only if it is higher; a failed exchange reloads `seen`, e.g.
    // now_open 3 with seen 2 stores 3, but if another accept stored 4 first, seen becomes 4 and
    // the loop ends.
    while (now_open > seen && !max_open_.compare_exchange_weak(seen, now_open)) {
    }
}

int FakeHosts::accepted(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = accepted_.find(address);
    return it == accepted_.end() ? 0 : it->second;
}

std::optional<std::chrono::steady_clock::time_point> FakeHosts::first_accept(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = first_accept_.find(address);
    if (it == first_accept_.end()) return std::nullopt;
    return it->second;
}

int FakeHosts::accepted_at_least(const std::string& address, int n, std::chrono::milliseconds bound) const {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (accepted(address) < n && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    return accepted(address);
}

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // as_tuple makes a cancelled or failed wait return instead of throwing, so a pause never ends
    // its coroutine with an exception.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::uint16_t FakeHosts::listen(const std::string& address, std::uint16_t port, FakeReply reply) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    // make_address_v4 throws on a text that is not an IPv4 address, and bind below throws when the
    // address is taken.
    const tcp::endpoint ep(asio::ip::make_address_v4(address), port);
    acceptor->open(ep.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen(512);
    // With port 0 the system picks the port; local_endpoint() reports the one actually bound.
    const auto bound = acceptor->local_endpoint().port();
    acceptors_.push_back(acceptor);

    auto serve = [this, address, reply](tcp::socket socket) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        if (reply.read_request) {
            asio::streambuf head;
            asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
            // The || operator finishes with whichever side completes first and cancels the other;
            // the outcome is not checked, so after 2 s without a full head the host answers
            // anyway.
            co_await (asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable)) ||
                      limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
        bool answer = true;
        if (reply.answer_when_open > 0) {
            const auto give_up = std::chrono::steady_clock::now() + 2s;
            // Latched on the highest count seen, so the first answers do not hold back the rest.
            while (max_open_.load() < reply.answer_when_open && std::chrono::steady_clock::now() < give_up) {
                co_await pause(5ms);
            }
            // Decided once after the wait: only when the highest open count reached the goal does
            // this connection write anything.
            answer = max_open_.load() >= reply.answer_when_open;
        }
        // The delay applies even when the connection will not answer, so it still stays open that
        // long before closing.
        if (reply.delay.count() > 0) co_await pause(reply.delay);
        if (answer && !reply.bytes.empty()) {
            co_await asio::async_write(socket, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
        }
        for (std::size_t i = 0; answer && i < reply.drip.size(); ++i) {
            co_await pause(reply.drip_every);
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&reply.drip[i], 1),
                                                      asio::as_tuple(asio::use_awaitable));
            // A write error or zero bytes means the client left; the drip stops there instead of
            // running its full length.
            if (ec || n == 0) break;
        }
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        // Mirrors the increment in on_accept; decremented after close so max_open never counts a
        // connection whose answer is done.
        --open_;
    };

    asio::co_spawn(
        io_,
        [this, acceptor, address, serve]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
                // Closing the acceptor aborts the pending accept, which ends this loop.
                if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                if (ec) {
                    // Out of descriptors or buffers for a moment: the host stays, as a real one would.
                    co_await pause(10ms);
                    continue;
                }
                // Counted before the serve coroutine starts, so the open count is already raised
                // when it begins its wait.
                on_accept(address);
                asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
            }
        },
        asio::detached);
    return bound;
}

std::uint16_t FakeHosts::listen_silent(const std::string& address, std::uint16_t port) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    const tcp::endpoint ep(asio::ip::make_address_v4(address), port);
    acceptor->open(ep.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    // No accept is ever started on this acceptor, so nothing drains its queue.
    acceptor->listen(0);
    const auto bound = acceptor->local_endpoint().port();
    acceptors_.push_back(acceptor);
    // One connection fills the queue of a backlog of 0; later SYNs are dropped and retried.
    auto filler = std::make_unique<tcp::socket>(io_);
    // A blocking connect that completes into the queue; the socket is kept in fillers_ so it stays
    // there for the set's lifetime.
    filler->connect(tcp::endpoint(ep.address(), bound));
    fillers_.push_back(std::move(filler));
    return bound;
}

}  // namespace tessary::test
