/*
 * Narrows the platform's adapter entries to up, non-virtual private IPv4 addresses, marks the
 * wireless ones and fills their SSID, and serves the result as ordered JSON.
 * collect_network_interfaces asks AdapterStatusCache about each candidate that passes the cheaper
 * filters; the cache keeps one status map for all listings and refreshes it under its mutex.
 * get_network_interfaces runs the blocking collection through run_blocking and turns any exception
 * into an empty array.
 */
#include "commands/network_interfaces.hpp"

#include <algorithm>
#include <chrono>

namespace tessary {

nlohmann::ordered_json to_json(const NetworkInterfaceInfo& info) {
    nlohmann::ordered_json j;
    j["iface"] = info.iface;
    j["address"] = info.address;
    j["subnet"] = info.subnet;
    j["ssid"] = info.ssid;
    j["wlan"] = info.wlan;
    return j;
}

AdapterStatusCache& AdapterStatusCache::global() {
    // Never destroyed: a listing still running at exit may use it.
    static auto* cache = new AdapterStatusCache;
    return *cache;
}

bool AdapterStatusCache::adapter_is_up(const std::string& name,
                                       const std::function<AdapterStatusMap()>& read_statuses,
                                       Clock::time_point now) {
    // Held through the refresh, so overlapping listings run the status reader once.
    std::lock_guard lock(mutex_);
    if (broken_) return true;
    // duration_cast truncates to whole seconds, so a map read at 0 s is reused at 14.9 s (count
    // 14) and refreshed at 15.0 s (count 15, above 14).
    const bool stale =
        !filled_ || std::chrono::duration_cast<std::chrono::seconds>(now - filled_->at).count() > 14;
    if (stale) {
        AdapterStatusMap statuses;
        try {
            // With no reader the map stays empty, and an empty map counts every adapter as up
            // until it is refreshed.
            if (read_statuses) statuses = read_statuses();
        } catch (...) {
            // Set before rethrowing, so later calls skip the reader; the exception reaches
            // get_network_interfaces, which answers with an empty list.
            broken_ = true;
            throw;
        }
        // An empty map (the reader could not start) is kept as well, for the next 15 s.
        filled_ = Filled{std::move(statuses), now};
    }
    const auto found = filled_->statuses.find(name);
    // A name absent from the map counts as up: with eth0 mapped to "down", wlan0 is up and eth0 is
    // not.
    return found == filled_->statuses.end() || found->second == "up";
}

std::vector<NetworkInterfaceInfo> collect_network_interfaces(const AdapterPlatform& platform,
                                                             AdapterStatusCache& cache,
                                                             const std::function<Clock::time_point()>& now) {
    std::vector<NetworkInterfaceInfo> result;
    // No enumerate function, or a failed enumeration, gives an empty list.
    const auto entries = platform.enumerate ? platform.enumerate() : std::nullopt;
    if (!entries) return result;
    for (const auto& entry : *entries) {
        if (entry.family != AddressFamily::ipv4) continue;
        if (!is_private_ipv4(entry.address)) continue;
        std::vector<std::string_view> parts;
        std::string_view rest = entry.address;
        for (;;) {
            const auto dot = rest.find('.');
            parts.push_back(rest.substr(0, dot));
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        if (parts.size() != 4) continue;
        std::string subnet = std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);

        if (is_virtual_adapter(unicode_lower(entry.name))) continue;
        // Reached only by entries that passed the cheaper filters, so a listing with no such entry
        // never runs the status reader.
        if (!cache.adapter_is_up(entry.name, platform.read_statuses, now())) continue;

        // ssid starts as the adapter name, so a wired eth0 is listed with ssid eth0 and wlan
        // false.
        NetworkInterfaceInfo info{entry.name, entry.address, std::move(subnet), entry.name, false};
        if (is_wifi_adapter(unicode_lower(entry.name)) || (platform.is_wireless && platform.is_wireless(entry.name))) {
            info.wlan = true;
            if (platform.wifi_ssid) info.ssid = platform.wifi_ssid(entry.name);
        }
        result.push_back(std::move(info));
    }
    // The comparator puts wired before wireless and stable_sort keeps enumeration order inside
    // each group: wlan0, eth0, eth1 become eth0, eth1, wlan0.
    std::stable_sort(result.begin(), result.end(),
                     [](const NetworkInterfaceInfo& a, const NetworkInterfaceInfo& b) { return !a.wlan && b.wlan; });
    return result;
}

std::vector<NetworkInterfaceInfo> collect_network_interfaces() {
    static const AdapterPlatform platform = linux_adapter_platform();
    return collect_network_interfaces(platform, AdapterStatusCache::global(), [] { return Clock::now(); });
}

awaitable<nlohmann::ordered_json> get_network_interfaces() {
    std::vector<NetworkInterfaceInfo> list;
    try {
        // A named callable: GCC 12 mishandles lambda temporaries inside a co_await expression.
        auto collect = [] { return collect_network_interfaces(); };
        list = co_await run_blocking(std::move(collect));
    } catch (...) {
        list.clear();
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& info : list) answer.push_back(to_json(info));
    co_return answer;
}

// Nothing to read on this platform either: the user interface detects the local address itself.
awaitable<nlohmann::json> get_wifi_ssid() { co_return nlohmann::json(""); }
awaitable<nlohmann::json> get_wifi_ip() { co_return nlohmann::json(""); }

}  // namespace tessary
