/*
 * Asks controllers for their app-info record over plain HTTP, for one address or across a /24.
 * http_get_json does the exchange and keeps only a 2xx body that parses as one JSON document;
 * probe_app_info narrows that to objects with a string cName and stamps the address; the sweep
 * starts probes in batches on its own executor and collects the records.
 */
#include "commands/app_info.hpp"

#include "util/json_text.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <vector>

namespace tessary {

std::optional<nlohmann::json> parse_json_body(std::string_view body) {
    return parse_json_document(body);
}

awaitable<std::optional<nlohmann::json>> http_get_json(std::string address, std::string path,
                                                       std::uint64_t timeout_secs, std::uint16_t port) {
    auto response = co_await plain_http_exchange(std::move(address), std::move(path), "GET", {}, std::nullopt,
                                                 timeout_secs, port);
    // A failed exchange and any status outside 200 to 299 both give nothing; only then is the body
    // parsed.
    if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
    co_return parse_json_body(response->body);
}

awaitable<std::optional<nlohmann::json>> probe_app_info(std::string address, std::uint16_t port) {
    auto value = co_await http_get_json(address, std::string(kAppInfoPath), kAppInfoTimeoutSecs, port);
    if (!value || !value->is_object()) co_return std::nullopt;
    const auto name = value->find("cName");
    if (name == value->end() || !name->is_string()) co_return std::nullopt;
    (*value)["ip"] = std::move(address);
    co_return value;
}

awaitable<nlohmann::json> fetch_app_info_native(std::string ip, std::uint16_t port) {
    auto value = co_await http_get_json(std::move(ip), std::string(kAppInfoPath), kAppInfoTimeoutSecs, port);
    co_return value ? std::move(*value) : nlohmann::json(nullptr);
}

awaitable<nlohmann::json> scan_http_native(std::string subnet, std::uint16_t port) {
    nlohmann::json found = nlohmann::json::array();
    // The probes share the sweep's worker: each is mostly a wait, and their completions then
    // need no other thread.
    const auto executor = co_await asio::this_coro::executor;
    // Batches of kAppInfoBatch: hosts 1-15, 16-30 and so on up to 241-254, the last holding 14, so
    // 17 batches in all; the next batch starts only after every probe of this one has finished.
    for (int first = 1; first <= 254; first += kAppInfoBatch) {
        const int last = std::min(first + kAppInfoBatch - 1, 254);
        using Probe = decltype(asio::co_spawn(executor, probe_app_info({}, port), asio::deferred));
        std::vector<Probe> probes;
        probes.reserve(static_cast<std::size_t>(last - first + 1));
        for (int h = first; h <= last; ++h) {
            probes.push_back(asio::co_spawn(executor,
                                            probe_app_info(subnet + "." + std::to_string(h), port), asio::deferred));
        }
        // Every probe of the batch runs at once; the results come back in host order.
        auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(probes))
                                            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (std::size_t i = 0; i < results.size(); ++i) {
            // A probe that threw or found no record adds nothing.
            if (!errors[i] && results[i]) found.push_back(std::move(*results[i]));
        }
    }
    co_return found;
}

}  // namespace tessary
