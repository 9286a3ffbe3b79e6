// Times scan_subnet and scan_http_native over a loopback subnet with a few simulated
// controllers and prints the figures. Nothing here judges the figures.
//
//   discovery_bench [runs]

#include "commands/app_info.hpp"
#include "commands/subnet_scan.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using asio::ip::tcp;

// The subnet the simulated controllers live on; nothing else there answers.
constexpr const char* kSubnet = "127.0.30";

struct Controller {
    int host;
    std::chrono::milliseconds delay;  // time before the answer
};

const Controller kControllers[] = {{2, 0ms}, {17, 5ms}, {64, 20ms}, {130, 50ms}, {200, 0ms}, {254, 100ms}};

// Hosts whose connection attempts neither succeed nor fail, one in each chunk of 64, as on a
// network where addresses are taken by machines that drop the probe.
const int kSilentHosts[] = {5, 70, 140, 210};

// The simulated controllers: each answers the app-info request with its record, after its
// delay, on a private thread.
class Simulation {
public:
    Simulation() : work_(asio::make_work_guard(io_)) {}
    ~Simulation() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t start() {
        std::uint16_t port = 0;
        for (const auto& c : kControllers) {
            auto acceptor = std::make_shared<tcp::acceptor>(io_);
            const tcp::endpoint ep(asio::ip::make_address_v4(std::string(kSubnet) + "." + std::to_string(c.host)), port);
            acceptor->open(ep.protocol());
            acceptor->set_option(tcp::acceptor::reuse_address(true));
            acceptor->bind(ep);
            acceptor->listen(128);
            port = acceptor->local_endpoint().port();
            asio::co_spawn(io_, serve(acceptor, c), asio::detached);
        }
        thread_ = std::thread([this] { io_.run(); });
        return port;
    }

    // A backlog of 0 holds one connection; once it is filled, further SYNs are dropped.
    void add_silent_hosts(std::uint16_t port) {
        for (int host : kSilentHosts) {
            auto acceptor = std::make_unique<tcp::acceptor>(io_);
            const tcp::endpoint ep(asio::ip::make_address_v4(std::string(kSubnet) + "." + std::to_string(host)), port);
            acceptor->open(ep.protocol());
            acceptor->set_option(tcp::acceptor::reuse_address(true));
            acceptor->bind(ep);
            acceptor->listen(0);
            auto filler = std::make_unique<tcp::socket>(io_);
            filler->connect(ep);
            silent_.push_back(std::move(acceptor));
            fillers_.push_back(std::move(filler));
        }
    }

private:
    static asio::awaitable<void> answer(tcp::socket socket, Controller c) {
        asio::streambuf head;
        co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        asio::steady_timer wait(socket.get_executor(), c.delay);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        const std::string body = R"({"cName":"Sim )" + std::to_string(c.host) + R"(","status":"ok","al":2})";
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, Controller c) {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(acceptor->get_executor(), answer(std::move(socket), c), asio::detached);
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::vector<std::unique_ptr<tcp::acceptor>> silent_;
    std::vector<std::unique_ptr<tcp::socket>> fillers_;
};

template <class Make>
std::pair<double, std::size_t> timed(Make make) {
    std::promise<nlohmann::json> done;
    const auto start = std::chrono::steady_clock::now();
    spawn_task(make(), [&](std::exception_ptr, nlohmann::json answer) { done.set_value(std::move(answer)); });
    const auto answer = done.get_future().get();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return {took.count(), answer.size()};
}

void report(const char* name, std::vector<double> ms, std::size_t found) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-40s found %3zu   min %8.1f ms   median %8.1f ms   max %8.1f ms\n", name, found, ms.front(),
                ms[ms.size() / 2], ms.back());
}

void bench_round(int runs, std::uint16_t port, const std::string& label) {
    for (std::uint64_t timeout_ms : {100, 500}) {
        std::vector<double> ms;
        std::size_t found = 0;
        for (int i = 0; i < runs; ++i) {
            auto [took, n] = timed([&] { return scan_subnet(kSubnet, 1, 254, port, timeout_ms); });
            ms.push_back(took);
            found = n;
        }
        report(("scan_subnet 1-254, " + std::to_string(timeout_ms) + " ms" + label).c_str(), ms, found);
    }
    std::vector<double> ms;
    std::size_t found = 0;
    for (int i = 0; i < runs; ++i) {
        auto [took, n] = timed([&] { return scan_http_native(kSubnet, port); });
        ms.push_back(took);
        found = n;
    }
    report(("scan_http_native 1-254" + label).c_str(), ms, found);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    Simulation simulation;
    std::uint16_t port = 0;
    try {
        port = simulation.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot bind the simulated controllers on %s.x: %s\n", kSubnet, e.what());
        return 1;
    }
    std::printf("%zu simulated controllers on %s.x port %u, %d runs each\n", std::size(kControllers), kSubnet,
                static_cast<unsigned>(port), runs);
    bench_round(runs, port, "");

    try {
        simulation.add_silent_hosts(port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up the silent hosts: %s\n", e.what());
        return 1;
    }
    // Every chunk or batch that holds a silent host waits for its probe's time-out.
    bench_round(runs, port, ", " + std::to_string(std::size(kSilentHosts)) + " silent");
    return 0;
}
