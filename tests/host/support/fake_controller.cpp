#include "support/fake_controller.hpp"

#include "runtime/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessary::test {

namespace {
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLifetime = 60s;  // the server stops accepting after this
constexpr auto kReadLimit = 10s; // per read of a request
constexpr auto kHoldLimit = 30s; // a held connection ends by itself after this

// A request ends at the blank line plus Content-Length body bytes. Headers are lowercased first,
// and 17 is the length of "\r\ncontent-length:". For example, a head ending at offset 40 with
// "Content-Length: 5" is complete once 40 + 4 + 5 = 49 bytes have arrived. Without the header, the
// blank line alone completes it.
bool request_complete(const std::string& received) {
    auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = received.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return true;
    std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    return received.size() - (end + 4) >= length;
}
}  // namespace

struct FakeController::Impl {
    FakeControllerOptions options;
    TestIdentity identity;
    asio::io_context io;
    std::optional<asio::ssl::context> ssl;
    tcp::acceptor acceptor{io};
    asio::steady_timer lifetime{io};
    std::string address;
    std::uint16_t port = 0;
    std::thread thread;

    // Guards requests and server_names, which the io thread appends to and the test thread copies.
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::string> server_names;
    std::list<tcp::socket*> held;  // touched on the io thread only
    // active rises once per accepted connection and falls exactly once on each path through serve,
    // and max_active keeps its highest value.
    std::atomic<int> accepted{0}, handshakes{0}, active{0}, max_active{0};

    void enter() {
        // The compare-exchange loop raises max_active to now unless another thread already stored
        // a larger value. seen is refreshed on each failed attempt.
        int now = ++active;
        int seen = max_active.load();
        while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
        }
    }

    void bind() {
        boost::system::error_code ec;
        // TLS listens on an ephemeral port of the given address. Plain HTTP takes port 80, either
        // on the given address or on one found below.
        if (options.tls) {
            tcp::endpoint ep(asio::ip::make_address(options.address), 0);
            acceptor.open(ep.protocol());
            acceptor.bind(ep);
        } else if (!options.address.empty()) {
            tcp::endpoint ep(asio::ip::make_address(options.address), 80);
            acceptor.open(ep.protocol());
            acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.bind(ep);
        } else {
            // Port 80 on some 127.x.y.z; parallel test processes each find their own.
            const unsigned start = static_cast<unsigned>(getpid()) * 37u;
            bool bound = false;
            for (unsigned i = 0; i < 500 && !bound; ++i) {
                // For example, n = 12345 gives "127.9" + "1", then (12345 / 250) % 40 + 1 = 10 and
                // 12345 % 250 + 1 = 96, so the address is 127.91.10.96. Second octets 90–95 stay
                // clear of the 200–249 used by own_loopback_address.
                unsigned n = (start + i) % 60000;
                std::string a = "127.9" + std::to_string(n / 10000) + "." + std::to_string((n / 250) % 40 + 1) + "." +
                                std::to_string(n % 250 + 1);
                tcp::endpoint ep(asio::ip::make_address(a), 80);
                acceptor.open(ep.protocol());
                acceptor.set_option(tcp::acceptor::reuse_address(true));
                acceptor.bind(ep, ec);
                if (!ec) bound = true;
                else acceptor.close();
            }
            if (!bound) throw std::runtime_error("no free 127.x.y.z:80 for the fake controller");
        }
        acceptor.listen(128);
        // Tests read address and port after construction, so they are taken from the bound
        // endpoint, which fills in the ephemeral TLS port.
        address = acceptor.local_endpoint().address().to_string();
        port = acceptor.local_endpoint().port();
    }

    template <class Stream>
    awaitable<void> serve_request(Stream& stream) {
        std::string received;
        std::array<char, 4096> area{};
        while (!request_complete(received)) {
            auto r = co_await within(stream.async_read_some(asio::buffer(area), asio::as_tuple(asio::use_awaitable)),
                                     kReadLimit);
            if (!r) break;
            auto [ec, n] = *r;
            received.append(area.data(), n);
            if (ec) break;
        }
        {
            std::lock_guard lock(mutex);
            requests.push_back(received);
        }
        // The optional delay happens before active drops and before the reply is written.
        if (options.reply_delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, options.reply_delay);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        --active;
        co_await asio::async_write(stream, asio::buffer(options.reply), asio::as_tuple(asio::use_awaitable));
    }

    awaitable<void> hold(tcp::socket& socket, auto& stream) {
        // The raw socket is recorded, even for TLS, so stop() and release_held() can close it on
        // the io thread. That ends the pending read and this loop.
        held.push_back(&socket);
        std::array<char, 4096> area{};
        for (;;) {
            auto r = co_await within(stream.async_read_some(asio::buffer(area), asio::as_tuple(asio::use_awaitable)),
                                     kHoldLimit);
            if (!r || std::get<0>(*r)) break;
        }
        held.remove(&socket);
        --active;
    }

    awaitable<void> serve(tcp::socket socket) {
        ++accepted;
        enter();
        // Plain connections with close_after_handshake fall into the last branch and are closed
        // without reading, when the socket leaves scope.
        if (!options.tls) {
            if (options.behaviour == FakeBehaviour::answer) {
                co_await serve_request(socket);
                boost::system::error_code ec;
                // Closing the sending side gives the client end of stream right after the reply.
                socket.shutdown(tcp::socket::shutdown_send, ec);
            } else if (options.behaviour == FakeBehaviour::hold) {
                co_await hold(socket, socket);
            } else {
                --active;
            }
            co_return;
        }
        asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
        auto hs = co_await within(stream.async_handshake(asio::ssl::stream_base::server,
                                                         asio::as_tuple(asio::use_awaitable)),
                                  kReadLimit);
        // A failed or timed-out handshake counts toward accepted but not handshakes.
        if (!hs || std::get<0>(*hs)) {
            --active;
            co_return;
        }
        ++handshakes;
        {
            // The SNI name the client sent, or an empty string when it sent none.
            const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mutex);
            server_names.emplace_back(sni ? sni : "");
        }
        switch (options.behaviour) {
            case FakeBehaviour::answer: {
                co_await serve_request(stream);
                // The TLS close is bounded to one second so a silent client cannot stall the
                // coroutine.
                co_await within(stream.async_shutdown(asio::as_tuple(asio::use_awaitable)), 1s);
                break;
            }
            case FakeBehaviour::close_after_handshake:
                --active;
                break;
            case FakeBehaviour::hold:
                co_await hold(socket, stream);
                break;
        }
    }

    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // Closing the acceptor, by the lifetime timer or stop(), makes the accept fail and
            // ends this loop.
            if (ec) co_return;
            // Frames hold `this` only: the context, and every frame with it, goes before Impl.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    void start() {
        if (options.tls) {
            // A given identity wins over one made from options.cert. identity() returns whichever
            // is installed.
            identity = options.identity ? *options.identity : make_test_identity(options.cert);
            ssl.emplace(asio::ssl::context::tls_server);
            if (!install_identity(ssl->native_handle(), identity)) throw std::runtime_error("install_identity failed");
            if (options.max_tls_version) SSL_CTX_set_max_proto_version(ssl->native_handle(), options.max_tls_version);
        }
        bind();
        lifetime.expires_after(kLifetime);
        // When kLifetime expires, the acceptor closes and no new connections come in. Connections
        // already open keep running.
        lifetime.async_wait([this](boost::system::error_code) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
        });
        asio::co_spawn(io, accept_loop(), asio::detached);
        // Everything is set up and spawned before the thread starts, so io.run() has work from its
        // first call.
        thread = std::thread([this] { io.run(); });
    }

    void stop() {
        // Acceptor, timer and held sockets belong to the io thread, so closing them is posted
        // there instead of done from the caller.
        asio::post(io, [this] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            lifetime.cancel();
            for (auto* s : held) s->close(ignored);
        });
        // Give open connections a moment to end; whatever is left is cut when the context goes.
        for (int i = 0; i < 200 && active.load() > 0; ++i) std::this_thread::sleep_for(10ms);
        // io.stop() makes run() return even with coroutines still pending. Joining here keeps the
        // io thread from outliving Impl.
        io.stop();
        thread.join();
    }
};

FakeController::FakeController(FakeControllerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    // start() throws if the identity cannot be installed or no address binds, so construction
    // fails without a running thread.
    impl_->start();
}

FakeController::~FakeController() {
    impl_->stop();
}

const std::string& FakeController::address() const { return impl_->address; }
std::uint16_t FakeController::port() const { return impl_->port; }
const TestIdentity& FakeController::identity() const { return impl_->identity; }

std::vector<std::string> FakeController::requests() const {
    // Returns a copy taken under the lock, so callers may keep it while the io thread goes on
    // appending.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<std::string> FakeController::server_names() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server_names;
}

int FakeController::accepted() const { return impl_->accepted.load(); }
int FakeController::handshakes() const { return impl_->handshakes.load(); }
int FakeController::active() const { return impl_->active.load(); }
int FakeController::max_active() const { return impl_->max_active.load(); }

void FakeController::release_held() {
    // Runs the closes on the io thread, and held connections then end their hold coroutines. The
    // server itself keeps accepting.
    auto* impl = impl_.get();
    asio::post(impl->io, [impl] {
        boost::system::error_code ignored;
        for (auto* s : impl->held) s->close(ignored);
    });
}

}  // namespace tessary::test
