/*
 * Runs a TLS client over a non-blocking TCP socket, using a custom OpenSSL BIO that sends and
 * receives directly on the socket's descriptor. Each try_ call clears OpenSSL's error queue and
 * last_errno_, makes one OpenSSL call, and passes the result to finish. finish turns it into a
 * Step: bytes moved, a read or write to wait for, or an error. The awaitable methods loop over
 * these steps and wait on the event loop only when a Step asks for it. The BIO reaches its
 * TlsSocket through the data pointer that make sets to the heap object.
 */
#include "tls/tls_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <sys/socket.h>

namespace tessary {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer is gone;
// the program does not ignore that signal, so the sends here say MSG_NOSIGNAL.
struct TlsSocketBio {
    static TlsSocket& owner(BIO* bio) { return *static_cast<TlsSocket*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        BIO_clear_retry_flags(bio);
        auto& self = owner(bio);
        for (;;) {
            // Because of MSG_NOSIGNAL, a send to a peer that has gone fails with EPIPE, which is
            // recorded in last_errno_, instead of raising SIGPIPE.
            const ssize_t n = ::send(self.socket_.native_handle(), data, size, MSG_NOSIGNAL);
            if (n >= 0) {
                *written = static_cast<std::size_t>(n);
                return 1;
            }
            // An interrupted call is repeated at once. Only a would-block sets the retry flag,
            // which SSL_get_error reports as a want.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                BIO_set_retry_write(bio);
            } else {
                // Any other errno is kept for finish, which turns it into the step's error under
                // SSL_ERROR_SYSCALL.
                self.last_errno_ = errno;
            }
            return 0;
        }
    }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* got) {
        BIO_clear_retry_flags(bio);
        auto& self = owner(bio);
        for (;;) {
            const ssize_t n = ::recv(self.socket_.native_handle(), data, size, 0);
            if (n > 0) {
                *got = static_cast<std::size_t>(n);
                return 1;
            }
            if (n == 0) {
                // OpenSSL asks BIO_eof to tell an end of stream from a failure.
                BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                BIO_set_retry_read(bio);
            } else {
                self.last_errno_ = errno;
            }
            return 0;
        }
    }

    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;  // nothing is held back
            case BIO_CTRL_EOF:
                return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
            default:
                // Every other control command reports 0, meaning unsupported.
                return 0;
        }
    }

    static int create(BIO* bio) {
        // There is no per-BIO state to build; the owner is attached later with BIO_set_data.
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        // Built once per process on first use. If it comes out null, every later make fails.
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessary socket");
            if (m) {
                BIO_meth_set_write_ex(m, &write);
                BIO_meth_set_read_ex(m, &read);
                BIO_meth_set_ctrl(m, &control);
                BIO_meth_set_create(m, &create);
            }
            return m;
        }();
        return made;
    }
};

std::unique_ptr<TlsSocket> TlsSocket::make(Socket socket, SSL_CTX* context) {
    error_code ec;
    // OpenSSL's calls must return rather than block, so if this fails, make returns nothing.
    socket.non_blocking(true, ec);
    const BIO_METHOD* method = TlsSocketBio::method();
    if (ec || !method) return nullptr;
    SSL* ssl = SSL_new(context);
    if (!ssl) return nullptr;
    std::unique_ptr<TlsSocket> made(new TlsSocket(std::move(socket), ssl));
    BIO* bio = BIO_new(method);
    // If BIO_new fails, made's destructor frees the SSL.
    if (!bio) return nullptr;
    BIO_set_data(bio, made.get());
    SSL_set_bio(ssl, bio, bio);  // the connection owns the BIO from here on
    // A write may end after a whole record; a repeated write may come from a moved buffer.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A receive takes whatever has arrived, not a record header and then its body.
    SSL_set_read_ahead(ssl, 1);
    // Sets the client role, so the first SSL_do_handshake sends the ClientHello.
    SSL_set_connect_state(ssl);
    return made;
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::close() {
    error_code ignored;
    socket_.close(ignored);
}

TlsSocket::Step TlsSocket::finish(int result, std::size_t bytes) {
    // A result of 1 means OpenSSL moved bytes or finished the handshake, so no error lookup is
    // needed.
    if (result == 1) return Step{bytes, Want::nothing, {}};
    const int kind = SSL_get_error(ssl_, result);
    Step step;
    switch (kind) {
        case SSL_ERROR_WANT_READ:
            step.want = Want::read;
            break;
        case SSL_ERROR_WANT_WRITE:
            step.want = Want::write;
            break;
        case SSL_ERROR_ZERO_RETURN:
            step.error = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            // A system call failure with no recorded errno is taken as a connection that ended
            // without close_notify.
            step.error = last_errno_ != 0 ? error_code(last_errno_, boost::system::system_category())
                                          : error_code(asio::ssl::error::stream_truncated);
            break;
        default: {
            const unsigned long e = ERR_peek_error();
            if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                step.error = asio::ssl::error::stream_truncated;
            } else {
                step.error = error_code(static_cast<int>(e), asio::error::get_ssl_category());
                // An error value that converts to zero must still read as a failure, so
                // connection_aborted is used instead.
                if (!step.error) step.error = asio::error::connection_aborted;
            }
        }
    }
    ERR_clear_error();
    return step;
}

// OpenSSL reads its error queue in SSL_get_error, so the queue starts empty for every call.
TlsSocket::Step TlsSocket::try_handshake() {
    ERR_clear_error();
    last_errno_ = 0;
    return finish(SSL_do_handshake(ssl_), 0);
}

TlsSocket::Step TlsSocket::try_read(asio::mutable_buffer into) {
    // An empty buffer gives an empty Step (zero bytes, no want, no error), so read_some returns at
    // once with nothing.
    if (into.size() == 0) return Step{};
    ERR_clear_error();
    last_errno_ = 0;
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, into.data(), into.size(), &n);
    return finish(result, n);
}

TlsSocket::Step TlsSocket::try_write(asio::const_buffer bytes) {
    if (bytes.size() == 0) return Step{};
    ERR_clear_error();
    last_errno_ = 0;
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    return finish(result, n);
}

awaitable<TlsSocket::error_code> TlsSocket::wait(Want want) {
    // A write want waits for writability; every other want waits for readability.
    const auto which = want == Want::write ? Socket::wait_write : Socket::wait_read;
    auto [ec] = co_await socket_.async_wait(which, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

awaitable<TlsSocket::error_code> TlsSocket::handshake() {
    for (;;) {
        const Step step = try_handshake();
        if (step.want == Want::nothing) co_return step.error;
        // A failed wait, such as a cancellation, ends the handshake with that error.
        if (auto ec = co_await wait(step.want)) co_return ec;
    }
}

awaitable<std::tuple<TlsSocket::error_code, std::size_t>> TlsSocket::read_some(asio::mutable_buffer into) {
    for (;;) {
        const Step step = try_read(into);
        if (step.want == Want::nothing) co_return std::tuple{step.error, step.bytes};
        if (auto ec = co_await wait(step.want)) co_return std::tuple{ec, std::size_t{0}};
    }
}

awaitable<TlsSocket::error_code> TlsSocket::write_all(asio::const_buffer bytes) {
    while (bytes.size() > 0) {
        // After a wait, the same pointer is offered again, because bytes only advances past what
        // OpenSSL reports as written. With a 40000-byte buffer, the calls take 16384, then 16384,
        // then 7232.
        const Step step = try_write(asio::buffer(bytes.data(), std::min(bytes.size(), kRecordPlaintext)));
        if (step.error) co_return step.error;
        if (step.want != Want::nothing) {
            if (auto ec = co_await wait(step.want)) co_return ec;
            continue;
        }
        bytes += step.bytes;
    }
    co_return error_code{};
}

}  // namespace tessary
