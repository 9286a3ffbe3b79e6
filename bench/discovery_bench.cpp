// Times scan_subnet and scan_http_native over a loopback subnet with a few simulated
// controllers and prints the figures. Nothing here judges the figures. When they are on PATH,
// the same sweeps are made side by side by `nmap -sT` (as a whole process, start included) and
// by a Python asyncio sweep (its sweep alone), against the same simulated subnet, with the
// ratios (reference time / our time: above 1 means faster than the reference).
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

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern "C" char** environ;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall milliseconds of one run of a program to its end, with its output thrown away; a
// negative figure when it could not be started or failed.
double run_program(std::vector<std::string> args, std::string* out = nullptr) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return -1;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (out) *out = std::move(text);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

// The reference HTTP sweep: hosts 1 to 254 in batches of 15, the app-info GET with a 3 s
// limit each, a controller counted by its cName. Prints its own sweep time in ms and the count.
const char* kPythonSweep = R"PY(
import asyncio, json, sys, time
subnet, port = sys.argv[1], int(sys.argv[2])
async def probe(ip):
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(ip, port), 3)
    except Exception:
        return None
    try:
        w.write(b"GET /dynamic/appinfo HTTP/1.0\r\nHost: " + ip.encode() + b"\r\nAccept: application/json\r\nConnection: close\r\n\r\n")
        await w.drain()
        w.write_eof()
        data = await asyncio.wait_for(r.read(), 3)
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.split(b" ")[1].startswith(b"2"):
            return None
        info = json.loads(body)
        return info if isinstance(info, dict) and isinstance(info.get("cName"), str) else None
    except Exception:
        return None
    finally:
        w.close()
async def main():
    found = []
    for first in range(1, 255, 15):
        batch = [probe(f"{subnet}.{h}") for h in range(first, min(first + 14, 254) + 1)]
        found += [r for r in await asyncio.gather(*batch) if r]
    return found
start = time.perf_counter()
found = asyncio.run(main())
print((time.perf_counter() - start) * 1000, len(found))
)PY";

void reference_round(int runs, std::uint16_t port, double our_subnet_ms, double our_http_ms) {
    std::vector<double> nmap_ms;
    for (int i = 0; i < runs; ++i) {
        const double ms = run_program({"nmap", "-sT", "-Pn", "-n", "-p", std::to_string(port), "--max-retries", "0",
                                       std::string(kSubnet) + ".1-254"});
        if (ms < 0) break;
        nmap_ms.push_back(ms);
    }
    if (nmap_ms.empty()) {
        std::printf("nmap not run (not on PATH, or it failed)\n");
    } else {
        std::printf("%-40s median %8.1f ms (whole process)   ratio nmap/scan_subnet %.2fx\n",
                    "nmap -sT 1-254", median(nmap_ms), median(nmap_ms) / our_subnet_ms);
    }
    std::vector<double> python_ms;
    for (int i = 0; i < runs; ++i) {
        std::string out;
        if (run_program({"python3", "-c", kPythonSweep, kSubnet, std::to_string(port)}, &out) < 0) break;
        python_ms.push_back(std::atof(out.c_str()));
    }
    if (python_ms.empty()) {
        std::printf("python3 sweep not run (not on PATH, or it failed)\n");
    } else {
        std::printf("%-40s median %8.1f ms (its sweep)       ratio python/scan_http_native %.2fx\n",
                    "python asyncio sweep 1-254", median(python_ms), median(python_ms) / our_http_ms);
    }
}

// Returns the medians of scan_subnet (100 ms limit) and scan_http_native.
std::pair<double, double> bench_round(int runs, std::uint16_t port, const std::string& label) {
    double subnet_ms = 0;
    for (std::uint64_t timeout_ms : {100, 500}) {
        std::vector<double> ms;
        std::size_t found = 0;
        for (int i = 0; i < runs; ++i) {
            auto [took, n] = timed([&] { return scan_subnet(kSubnet, 1, 254, port, timeout_ms); });
            ms.push_back(took);
            found = n;
        }
        if (timeout_ms == 100) subnet_ms = median(ms);
        report(("scan_subnet 1-254, " + std::to_string(timeout_ms) + " ms" + label).c_str(), ms, found);
    }
    std::vector<double> ms;
    std::size_t found = 0;
    for (int i = 0; i < runs; ++i) {
        auto [took, n] = timed([&] { return scan_http_native(kSubnet, port); });
        ms.push_back(took);
        found = n;
    }
    const double http_ms = median(ms);
    report(("scan_http_native 1-254" + label).c_str(), ms, found);
    return {subnet_ms, http_ms};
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
    auto [subnet_ms, http_ms] = bench_round(runs, port, "");
    reference_round(runs, port, subnet_ms, http_ms);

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
