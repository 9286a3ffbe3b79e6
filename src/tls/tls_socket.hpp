#pragma once
// A TLS client connection on which OpenSSL reads and writes the socket itself. There are no
// buffers between OpenSSL and the kernel: a record is encrypted straight into one send and
// decrypted from what one receive brought. The socket is non-blocking, and a caller waits on
// the event loop only when OpenSSL reports that the socket would block.
//
// It replaces Asio's ssl::stream, which copies every record through buffers of its own and
// completes each read and write through the event loop. Measured with bench/io_bench (512 MiB,
// four alternated runs on a loaded machine, both relays reading 8 KiB at a time from the
// browser), the proxy's TLS relay on this class moves 1.26x the bytes per second of the same
// relay on ssl::stream upwards (494 against 392 MiB/s) and 1.16x downwards (671 against
// 577 MiB/s), with less relay CPU per GiB (1.74 against 2.0 s up, 1.27 against 1.34 s down).
// Going back to ssl::stream gives that up.

#include "runtime/runtime.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <tuple>

namespace tessary {

class TlsSocket {
public:
    using Socket = asio::ip::tcp::socket;
    using error_code = boost::system::error_code;

    // Plaintext that fills one TLS record.
    static constexpr std::size_t kRecordPlaintext = 16384;

    // What one call into OpenSSL did: moved `bytes`, or needs the socket to become readable or
    // writable, or failed with `error` (asio::error::eof after the peer's close_notify,
    // asio::ssl::error::stream_truncated when the connection ended without one).
    enum class Want { nothing, read, write };
    struct Step {
        std::size_t bytes = 0;
        Want want = Want::nothing;
        error_code error;
    };

    // Takes the connected socket. Nothing when OpenSSL cannot make a connection object from
    // `context` or the socket cannot be made non-blocking.
    static std::unique_ptr<TlsSocket> make(Socket socket, SSL_CTX* context);

    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    SSL* native_handle() const { return ssl_; }
    Socket& lowest_layer() { return socket_; }

    // One call each, never waiting.
    Step try_handshake();
    Step try_read(asio::mutable_buffer into);
    Step try_write(asio::const_buffer bytes);

    // Waits on the loop for what a step asked for; an error when the wait is cancelled.
    awaitable<error_code> wait(Want want);

    // The client handshake to its end.
    awaitable<error_code> handshake();
    // At least one byte, or the failure; the end of the stream is a failure.
    awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into);
    // Every byte, at most one record per call into OpenSSL; a write waiting for the socket is
    // repeated with the same bytes, as OpenSSL requires.
    awaitable<error_code> write_all(asio::const_buffer bytes);

    // Closes the socket; OpenSSL's state goes with the object.
    void close();

private:
    TlsSocket(Socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {}
    Step finish(int result, std::size_t bytes);

    Socket socket_;
    SSL* ssl_;
    // The errno of the last failed send or receive, for OpenSSL's SSL_ERROR_SYSCALL.
    int last_errno_ = 0;

    friend struct TlsSocketBio;
};

}  // namespace tessary
