#pragma once
// One HTTP/1.0 exchange with a controller over plain TCP on port 80, and the read loop that
// the TLS path shares.

#include "commands/http_message.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/socket_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tessary {

inline constexpr std::uint16_t kHttpPort = 80;
inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::size_t kResponseCap = 131072;

// However an answer is paced, an exchange ends this many of its time-outs after it began. Each
// read keeps a time-out of its own, so without a ceiling a host that sends a byte just inside
// every time-out holds the exchange until the size cap: days. A controller that does not answer
// costs two time-outs (connect, first read); one whose answer comes in two pieces, each nearly
// a time-out late, about three. Four leave a whole time-out to spare above that.
inline constexpr std::uint64_t kExchangeCeilingTimeouts = 4;

inline Clock::time_point exchange_ceiling(std::uint64_t timeout_secs) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / kExchangeCeilingTimeouts;
    return deadline_after_secs(timeout_secs > most ? std::numeric_limits<std::uint64_t>::max()
                                                   : timeout_secs * kExchangeCeilingTimeouts);
}

// Nothing when the request was not sent (no address, no connection within the time-out, the
// write failed); otherwise the parsed answer, status 0 when no complete head came back.
awaitable<std::optional<ParsedResponse>> plain_http_exchange(std::string address, std::string path,
                                                             std::string method, ExtraHeaders headers,
                                                             std::optional<std::string> body,
                                                             std::uint64_t timeout_secs);

// The same exchange with another port than 80; the product always uses 80, tests use this to
// reach fake controllers on ports of their own.
awaitable<std::optional<ParsedResponse>> plain_http_exchange(std::string address, std::string path,
                                                             std::string method, ExtraHeaders headers,
                                                             std::optional<std::string> body,
                                                             std::uint64_t timeout_secs, std::uint16_t port);

// One read of a plain socket; a TLS stream has its own read_some.
inline awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some_of(asio::ip::tcp::socket& socket,
                                                                                  asio::mutable_buffer into) {
    return socket.async_read_some(into, asio::as_tuple(asio::use_awaitable));
}
template <class Stream>
awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some_of(Stream& stream, asio::mutable_buffer into) {
    return stream.read_some(into);
}

// Reads until the answer is complete, the stream ends, a read fails or waits `timeout_secs`
// (a fresh deadline per read), `ceiling` passes, or more than kResponseCap bytes have arrived.
// Works on any stream read_some_of can read (a TCP socket or a TLS stream); neither writes nor
// closes it.
template <class Stream>
awaitable<Bytes> read_http_response(Stream& stream, std::uint64_t timeout_secs, Clock::time_point ceiling) {
    Bytes received;
    received.reserve(kReadSize);
    std::array<char, kReadSize> area{};
    // One timer for the whole loop; each read only stamps its own fresh due time.
    SocketDeadline deadline(stream.lowest_layer());
    ResponseCompleteness completeness;
    for (;;) {
        deadline.start(std::min(deadline_after_secs(timeout_secs), ceiling));
        auto [ec, n] = co_await read_some_of(stream, asio::buffer(area));
        deadline.stop();
        if (ec || n == 0) break;  // failed, reset, end of stream, or waited too long
        received.append(area.data(), n);
        if (received.size() > kResponseCap) break;
        if (completeness.update(received)) break;
    }
    co_return received;
}

}  // namespace tessary
