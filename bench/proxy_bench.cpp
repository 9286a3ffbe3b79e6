// Throughput of the loopback proxy next to a direct connection to the same fake controller,
// over plain TCP and over pinned TLS, for an upload and a download of one large body.
// A program to run by hand: proxy_bench [MiB, default 256].
#include "commands/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tessary;
using namespace std::chrono_literals;

// Size of every read and write buffer on both sides, 64 KiB; a 256 MiB body moves in 4096 full
// chunks each way.
constexpr std::size_t kChunk = 1 << 16;

// Any setup or transfer error ends the whole run at once with status 1; nothing is cleaned up, and
// the detached server threads end with the process.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "proxy_bench: %s\n", what.c_str());
    std::exit(1);
}

// One blocking byte stream, plain or TLS.
struct Link {
    int fd = -1;
    SSL* ssl = nullptr;
    // The TLS object is freed before the socket is closed; freeing it does not close the
    // descriptor, so both steps are needed.
    ~Link() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // Returns the byte count, 0 at end of stream, or a negative value on error, the same way for
    // both kinds of link; callers treat anything at or below zero as the end.
    long read(char* buf, std::size_t n) {
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
        return ::recv(fd, buf, n, 0);
    }
    // Loops because one send or SSL_write may take fewer bytes than asked, and gives false on the
    // first error or zero-length write. MSG_NOSIGNAL covers only the plain path, which is why main
    // also ignores SIGPIPE.
    bool write(const char* buf, std::size_t n) {
        while (n > 0) {
            long w = ssl ? SSL_write(ssl, buf, static_cast<int>(n)) : ::send(fd, buf, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            buf += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Reads up to and including the blank line that ends a head.
    std::string read_head() {
        std::string head;
        char c;
        // One byte per read, so nothing after the blank line is taken from the stream and the body
        // starts exactly at the next read. On end of stream it returns what it has, which is empty
        // when the peer closed first.
        while (head.size() < 65536 && read(&c, 1) == 1) {
            head.push_back(c);
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        return head;
    }
};

// Port 0 lets the kernel pick a free port, which the controller reads back after binding.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto sa = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("connect");
    return fd;
}

// A self-signed P-256 certificate and its SHA-256 pin.
struct Identity {
    std::shared_ptr<SSL_CTX> server;
    // Lower-case hex of the certificate's SHA-256 digest, 64 characters, handed to the proxy as
    // its pin.
    std::string pin;
};

Identity make_identity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Version value 2 means X.509 v3; the certificate is valid from now for 86400 seconds, one
    // day, and is its own issuer.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench.controller"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    if (!key || X509_sign(cert, key, EVP_sha256()) <= 0) fail("certificate");
    unsigned char md[32];
    unsigned int len = 0;
    // The digest covers the signed certificate, so it has to come after X509_sign; each of its 32
    // bytes becomes two hex characters.
    X509_digest(cert, EVP_sha256(), md, &len);
    std::string pin;
    for (unsigned i = 0; i < len; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        pin += hex;
    }
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return {ctx, pin};
}

// The fake controller: "PUT" reads the announced body and answers 200; anything else gets a
// body of `size` bytes. One thread per connection; runs until the program ends.
class Controller {
public:
    // The accept loop and the per-connection threads capture this, so the object must stay alive
    // while connections arrive; main keeps both controllers until it returns.
    Controller(std::size_t size, std::shared_ptr<SSL_CTX> tls) : size_(size), tls_(std::move(tls)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        auto sa = loopback(0);
        socklen_t len = sizeof sa;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) fail("listen");
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([this, c] { serve(c); }).detach();
            }
        }).detach();
    }
    std::uint16_t port() const { return port_; }

private:
    // One request per connection. For PUT it reads size_ bytes after the head without looking at
    // the announced length; for any other method it sends a head and then size_ bytes of 'b' in
    // kChunk pieces. A failed handshake, read or write just drops the connection.
    void serve(int fd) {
        Link link;
        link.fd = fd;
        if (tls_) {
            link.ssl = SSL_new(tls_.get());
            SSL_set_fd(link.ssl, fd);
            if (SSL_accept(link.ssl) != 1) return;
        }
        std::vector<char> buf(kChunk, 'b');
        const std::string head = link.read_head();
        if (head.rfind("PUT ", 0) == 0) {
            std::size_t left = size_;
            while (left > 0) {
                long n = link.read(buf.data(), std::min(left, buf.size()));
                if (n <= 0) return;
                left -= static_cast<std::size_t>(n);
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            link.write(answer.data(), answer.size());
        } else {
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n";
            link.write(answer.data(), answer.size());
            for (std::size_t left = size_; left > 0;) {
                std::size_t n = std::min(left, buf.size());
                if (!link.write(buf.data(), n)) return;
                left -= n;
            }
        }
        if (link.ssl) SSL_shutdown(link.ssl);
    }

    std::size_t size_;
    std::shared_ptr<SSL_CTX> tls_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Runs a coroutine to completion from ordinary code: the callback fills a promise and this thread
// blocks on its future. Capturing the local promise by reference holds because get() cannot return
// before the callback has set it.
template <class T>
T run(awaitable<T> task) {
    std::promise<T> done;
    spawn_task(std::move(task), [&](std::exception_ptr e, T v) {
        if (e) fail("task failed");
        done.set_value(std::move(v));
    });
    return done.get_future().get();
}

// Seconds for one upload and one download of `size` bytes over a fresh connection.
struct Timing {
    double upload = 0;
    double download = 0;
};

// port is where the connection goes, host_port only fills the Host header, and a null client_tls
// means plain TCP. Each direction opens a new connection and the clock starts after the TLS
// handshake, so handshakes are not timed.
Timing measure(std::uint16_t port, std::uint16_t host_port, std::size_t size, SSL_CTX* client_tls) {
    auto open = [&] {
        auto link = std::make_unique<Link>();
        link->fd = connect_to(port);
        if (client_tls) {
            link->ssl = SSL_new(client_tls);
            SSL_set_fd(link->ssl, link->fd);
            if (SSL_connect(link->ssl) != 1) fail("TLS connect");
        }
        return link;
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(host_port) + "\r\n";
    std::vector<char> buf(kChunk, 'u');
    Timing t;
    {
        auto link = open();
        const auto start = std::chrono::steady_clock::now();
        const std::string head = "PUT /upload HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
        link->write(head.data(), head.size());
        for (std::size_t left = size; left > 0;) {
            std::size_t n = std::min(left, buf.size());
            if (!link->write(buf.data(), n)) fail("upload cut");
            left -= n;
        }
        if (link->read_head().empty()) fail("no answer to the upload");
        t.upload = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    {
        auto link = open();
        const auto start = std::chrono::steady_clock::now();
        const std::string head = "GET /download HTTP/1.1\r\n" + host + "\r\n";
        link->write(head.data(), head.size());
        if (link->read_head().empty()) fail("no answer to the download");
        std::size_t got = 0;
        while (got < size) {
            long n = link->read(buf.data(), buf.size());
            if (n <= 0) fail("download cut");
            got += static_cast<std::size_t>(n);
        }
        t.download = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return t;
}

void report(const char* what, std::size_t size, Timing t) {
    // For example 256 MiB moved in 0.5 s reports 512.0 MiB/s.
    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("%-18s upload %8.1f MiB/s   download %8.1f MiB/s\n", what, mib / t.upload, mib / t.download);
}

}  // namespace

int main(int argc, char** argv) {
    // Writes through OpenSSL can raise SIGPIPE when a peer closes; ignoring it turns that into a
    // failed write.
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    if (mib == 0) fail("size in MiB must be positive");
    const std::size_t size = mib << 20;
    std::printf("body of %zu MiB each way, over 127.0.0.1\n", mib);

    Controller plain(size, nullptr);
    ProxySettings settings;
    settings.plain_port = plain.port();
    // The proxy forwards to the plain controller's port; a JSON number result is its listening
    // port, anything else counts as a failed start.
    auto plain_proxy = run(start_controller_proxy("127.0.0.1", std::nullopt, std::nullopt, settings));
    if (!plain_proxy.is_number()) fail("plain proxy did not start");
    const auto plain_proxy_port = plain_proxy.get<std::uint16_t>();
    report("plain direct", size, measure(plain.port(), plain.port(), size, nullptr));
    report("plain via proxy", size, measure(plain_proxy_port, plain_proxy_port, size, nullptr));

    auto identity = make_identity();
    Controller secure(size, identity.server);
    auto tls_proxy = run(start_controller_proxy("127.0.0.1", secure.port(), identity.pin));
    if (!tls_proxy.is_number()) fail("TLS proxy did not start");
    const auto tls_proxy_port = tls_proxy.get<std::uint16_t>();
    std::shared_ptr<SSL_CTX> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The client context keeps OpenSSL's default of not verifying the peer, so the direct
    // handshake completes against the self-signed certificate.
    report("TLS direct", size, measure(secure.port(), secure.port(), size, client.get()));
    // The client speaks plain TCP to the proxy, so no client context is passed; the proxy was
    // given the controller's port and the pin instead.
    report("TLS via proxy", size, measure(tls_proxy_port, tls_proxy_port, size, nullptr));

    run(stop_controller_proxy(plain_proxy_port));
    run(stop_controller_proxy(tls_proxy_port));
    return 0;
}
