#include "commands/proxy_connection.hpp"

#include "commands/proxy_head.hpp"
#include "runtime/connect.hpp"
#include "runtime/socket_deadline.hpp"
#include "tls/controller_gate.hpp"
#include "tls/pinned_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace tessary {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

void close_connection(tcp::socket& s) {
    error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
}

// The whole buffer when the first head is complete and allowed; nothing when the connection
// must be refused (bad head, end of stream, failed or too slow read, no end within the limit).
awaitable<std::optional<std::string>> read_first_head(tcp::socket& client, std::uint16_t proxy_port,
                                                      const ProxySettings& settings) {
    std::string buffer;
    buffer.reserve(kHeadChunk);
    std::array<char, kHeadChunk> chunk{};
    SocketDeadline deadline(client);
    for (;;) {
        deadline.start(Clock::now() + settings.head_read_timeout);
        auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kAsTuple);
        deadline.stop();
        // A read that waited its whole time is cancelled and fails here like any other.
        if (ec || n == 0) co_return std::nullopt;
        buffer.append(chunk.data(), n);
        if (settings.head_read) settings.head_read(buffer.size());
        // The whole buffer every time: a terminator may straddle two reads.
        if (auto end = find_head_end(buffer)) {
            if (!check_proxy_head(std::string_view(buffer).substr(0, *end), proxy_port)) co_return std::nullopt;
            co_return buffer;
        }
        // A buffer of exactly the limit still gets one more read.
        if (buffer.size() > kHeadLimit) co_return std::nullopt;
    }
}

// Written only while nothing of an answer has reached the browser; the caller closes.
awaitable<void> say_notice(tcp::socket& client, const std::string& answer) {
    co_await asio::async_write(client, asio::buffer(answer), kAsTuple);
}

awaitable<void> refuse(tcp::socket& client) {
    // async_write repeats interrupted writes; any other failure just ends the answer.
    co_await asio::async_write(client, asio::buffer(kProxyForbidden), kAsTuple);
    close_connection(client);
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// On a non-blocking socket the calls are made directly while they can go on, and the event
// loop is waited on only when the socket would block: a chunk then costs its read or write, not
// a trip through the loop. A failure comes back as it is (eof at the end of the stream), and
// operation_aborted once the task's other activity has ended the relay.
awaitable<std::pair<error_code, std::size_t>> read_direct(tcp::socket& socket, asio::mutable_buffer into) {
    const auto state = co_await asio::this_coro::cancellation_state;
    for (;;) {
        error_code ec;
        const std::size_t n = socket.read_some(into, ec);
        if (ec != asio::error::would_block && ec != asio::error::interrupted) co_return std::pair{ec, n};
        auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
        if (wait_error) co_return std::pair{wait_error, std::size_t{0}};
        if (cancelled(state)) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
    }
}

awaitable<error_code> write_direct(tcp::socket& socket, asio::const_buffer bytes) {
    const auto state = co_await asio::this_coro::cancellation_state;
    while (bytes.size() > 0) {
        error_code ec;
        bytes += socket.write_some(bytes, ec);
        if (!ec) continue;
        if (ec != asio::error::would_block && ec != asio::error::interrupted) co_return ec;
        auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, kAsTuple);
        if (wait_error) co_return wait_error;
        if (cancelled(state)) co_return error_code(asio::error::operation_aborted);
    }
    co_return error_code{};
}

// Both sides direct could run without end while data flows; a read through the loop after
// this many chunks gives the worker's other tasks their turn.
constexpr int kChunksPerTurn = 16;

// Which end stopped a copy: its source (end of stream, failed read) or its destination.
enum class CopyEnd { source, destination };

// `relayed`, when given, turns true once a chunk is on its way to the destination.
awaitable<CopyEnd> copy_until_end(tcp::socket& from, tcp::socket& to, bool* relayed) {
    std::vector<char> buffer(kPlainRelayBuffer);
    const auto state = co_await asio::this_coro::cancellation_state;
    for (int burst = 1;; ++burst) {
        error_code rec;
        std::size_t n = 0;
        if (burst == kChunksPerTurn) {
            burst = 0;
            std::tie(rec, n) = co_await from.async_read_some(asio::buffer(buffer), kAsTuple);
        } else {
            std::tie(rec, n) = co_await read_direct(from, asio::buffer(buffer));
        }
        if (rec || n == 0 || cancelled(state)) co_return CopyEnd::source;
        if (relayed) *relayed = true;
        if (co_await write_direct(to, asio::buffer(buffer.data(), n))) co_return CopyEnd::destination;
    }
}

awaitable<void> proxy_over_plain(tcp::socket& client, std::string ip, std::string head,
                                 const std::string& unreachable, const ProxySettings& settings) {
    auto connect = connect_tcp(std::move(ip), settings.plain_port, Clock::now() + settings.plain_connect_timeout);
    auto upstream = co_await std::move(connect);
    if (!upstream) {
        co_await say_notice(client, unreachable);
        close_connection(client);
        co_return;
    }
    // The controller let the browser down before a byte of an answer came: it is told so.
    bool controller_gave_out = true;
    bool answered = false;
    auto [ec, n] = co_await asio::async_write(*upstream, asio::buffer(head), kAsTuple);
    if (!ec) {
        std::string().swap(head);
        // The copies read and write directly; a blocking socket would hold up the worker.
        error_code client_mode, upstream_mode;
        client.non_blocking(true, client_mode);
        upstream->non_blocking(true, upstream_mode);
        if (!client_mode && !upstream_mode) {
            using namespace asio::experimental::awaitable_operators;
            // Whichever direction ends first ends the link; the other is cancelled.
            const auto ended =
                co_await (copy_until_end(client, *upstream, nullptr) || copy_until_end(*upstream, client, &answered));
            controller_gave_out = ended.index() == 0 ? std::get<0>(ended) == CopyEnd::destination
                                                     : std::get<1>(ended) == CopyEnd::source;
        }
    }
    close_connection(*upstream);
    if (controller_gave_out && !answered) co_await say_notice(client, unreachable);
    close_connection(client);
}


// While the browser waits for an answer the controller gets its full time; an idle link gives
// its slot up sooner when someone else is queuing for one.
constexpr std::uint64_t kAwaitingAnswerLimitMs = 30000;
constexpr std::uint64_t kContendedIdleLimitMs = 1000;
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(250);
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kRetryNeedsMoreThan = std::chrono::seconds(2);

// Shared by the three activities of one TLS link; they interleave on the task's worker and
// never run at the same time, so plain fields do.
struct TlsRelayState {
    Clock::time_point start = Clock::now();
    std::uint64_t last_activity_ms = 0;
    bool awaiting_answer = true;
    bool answered = false;  // some of an answer has gone to the browser

    std::uint64_t now_ms() const {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }
};

// The TLS side goes through OpenSSL on the socket itself, both ways, so like the plain copies
// these give the worker's other tasks a turn after kChunksPerTurn chunks.
awaitable<bool> give_a_turn() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return !cancelled(co_await asio::this_coro::cancellation_state);
}

// Whatever the browser has sent by the time of a read, up to the buffer, goes out in one write
// and so in one record, instead of a record per browser chunk.
awaitable<CopyEnd> browser_to_controller(tcp::socket& client, TlsSocket& tls, TlsRelayState& state) {
    std::vector<char> buffer(kTlsRelayFromBrowser);
    for (int burst = 1;; ++burst) {
        if (burst == kChunksPerTurn) {
            burst = 0;
            if (!co_await give_a_turn()) co_return CopyEnd::source;
        }
        auto [rec, n] = co_await read_direct(client, asio::buffer(buffer));
        if (rec || n == 0) co_return CopyEnd::source;
        // A completed write has handed its records to the socket: nothing is left to flush.
        if (co_await tls.write_all(asio::buffer(buffer.data(), n))) co_return CopyEnd::destination;
        state.awaiting_answer = true;
        state.last_activity_ms = state.now_ms();
    }
}

awaitable<CopyEnd> controller_to_browser(TlsSocket& tls, tcp::socket& client, TlsRelayState& state) {
    std::vector<char> buffer(kTlsRelayFromController);
    for (int burst = 1;; ++burst) {
        if (burst == kChunksPerTurn) {
            burst = 0;
            if (!co_await give_a_turn()) co_return CopyEnd::source;
        }
        auto [rec, n] = co_await tls.read_some(asio::buffer(buffer));
        if (rec || n == 0) co_return CopyEnd::source;
        state.answered = true;
        if (co_await write_direct(client, asio::buffer(buffer.data(), n))) co_return CopyEnd::destination;
        state.awaiting_answer = false;
        state.last_activity_ms = state.now_ms();
    }
}

// Ends when the link has been quiet for its limit, which is chosen afresh at every check.
awaitable<void> idle_watchdog(const TlsRelayState& state, const std::string& ip, Clock::duration idle_limit) {
    const auto idle_limit_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit).count());
    for (;;) {
        co_await sleep_for(kWatchdogPeriod);
        const std::uint64_t now = state.now_ms();
        const std::uint64_t idle = now > state.last_activity_ms ? now - state.last_activity_ms : 0;
        std::uint64_t limit = idle_limit_ms;
        if (state.awaiting_answer) {
            limit = kAwaitingAnswerLimitMs;
        } else if (auto gate = controller_gates().lookup(ip); gate && gate->waiting > 0) {
            limit = kContendedIdleLimitMs;
        }
        if (idle >= limit) co_return;
    }
}

// Closes both connections when the relay ends, however it ends; declared after the stream's
// owner, it runs before that owner gives the gate slot back.
struct TlsLinkCloser {
    TlsSocket& tls;
    tcp::socket& client;
    ~TlsLinkCloser() {
        tls.close();
        close_connection(client);
    }
};

awaitable<void> relay_pinned(tcp::socket& client, PinnedTlsStream link, std::string head, const std::string& ip,
                             const std::string& unreachable, Clock::duration idle_limit) {
    auto& tls = link.stream();
    TlsLinkCloser closer{tls, client};
    TlsRelayState state;
    if (co_await tls.write_all(asio::buffer(head))) {
        co_await say_notice(client, unreachable);
        co_return;
    }
    std::string().swap(head);
    state.last_activity_ms = state.now_ms();
    // The browser's side is read and written directly; it must not block the worker.
    error_code mode;
    client.non_blocking(true, mode);
    if (mode) {
        co_await say_notice(client, unreachable);
        co_return;
    }

    using namespace asio::experimental::awaitable_operators;
    const auto ended = co_await (browser_to_controller(client, tls, state) ||
                                 controller_to_browser(tls, client, state) || idle_watchdog(state, ip, idle_limit));
    // The controller let the browser down (its stream ended, a write to it failed, or it never
    // answered) before a byte of an answer came: the browser is told so.
    const bool controller_gave_out = ended.index() == 0   ? std::get<0>(ended) == CopyEnd::destination
                                     : ended.index() == 1 ? std::get<1>(ended) == CopyEnd::source
                                                          : true;
    if (controller_gave_out && !state.answered) co_await say_notice(client, unreachable);
}

awaitable<void> proxy_over_tls(tcp::socket& client, std::string ip, std::optional<std::string> pin,
                               std::uint16_t https_port, std::string head, const ProxyNotices& notices,
                               const ProxySettings& settings) {
    const auto deadline = Clock::now() + settings.tls_connect_budget;
    auto remaining = [&] { return std::max(deadline - Clock::now(), Clock::duration::zero()); };
    bool retried = false;
    for (;;) {
        auto result = co_await connect_pinned_tls(ip, https_port, pin, remaining());
        if (auto* link = std::get_if<PinnedTlsStream>(&result)) {
            co_await relay_pinned(client, std::move(*link), std::move(head), ip, notices.unreachable,
                                  settings.idle_limit);
            co_return;
        }
        // Another certificate than the pinned one will not change in a second; the user can
        // only decide about it, and the browser is told so.
        if (std::get<TlsConnectFailure>(result).mismatch) {
            co_await say_notice(client, notices.certificate_changed);
            close_connection(client);
            co_return;
        }
        if (retried || remaining() <= kRetryNeedsMoreThan) break;
        retried = true;
        co_await sleep_for(kRetryPause);
    }
    co_await say_notice(client, notices.unreachable);
    close_connection(client);
}

}  // namespace

awaitable<void> handle_proxy_connection(tcp::socket client, std::string ip, std::optional<std::string> pin,
                                        std::optional<std::uint16_t> https_port, std::uint16_t proxy_port,
                                        std::shared_ptr<const ProxyNotices> notices, ProxySettings settings) {
    auto head = co_await read_first_head(client, proxy_port, settings);
    if (!head) {
        co_await refuse(client);
        co_return;
    }
    if (https_port) {
        co_await proxy_over_tls(client, std::move(ip), std::move(pin), *https_port, std::move(*head), *notices,
                                settings);
        co_return;
    }
    co_await proxy_over_plain(client, std::move(ip), std::move(*head), notices->unreachable, settings);
}

}  // namespace tessary
