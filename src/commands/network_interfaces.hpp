#pragma once
// The interface listing: the PC's usable private IPv4 adapter addresses, wired ones first.
// The filter chain runs over plain adapter entries, so every platform shares it; a platform
// only supplies the entries, the adapter states, its own Wi-Fi knowledge and the SSID.

#include "commands/adapter_rules.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

enum class AddressFamily { ipv4, ipv6, other };

// One pair of adapter and unicast address, in the system's enumeration order.
struct AdapterEntry {
    std::string name;     // the friendly name exactly as enumerated
    AddressFamily family = AddressFamily::other;
    std::string address;  // dotted decimal for IPv4
};

struct NetworkInterfaceInfo {
    std::string iface;
    std::string address;
    std::string subnet;
    std::string ssid;
    bool wlan = false;

    bool operator==(const NetworkInterfaceInfo&) const = default;
};

// The record keeps its fields in this order on the wire.
nlohmann::ordered_json to_json(const NetworkInterfaceInfo& info);

struct AdapterPlatform {
    // Every entry, or nothing when the enumeration failed as a whole.
    std::function<std::optional<std::vector<AdapterEntry>>()> enumerate;
    // Adapter name -> lower-cased status; empty when the states cannot be read.
    std::function<AdapterStatusMap()> read_statuses;
    // The platform's own word that an adapter is wireless, besides the name rule; may be empty.
    std::function<bool(const std::string& name)> is_wireless;
    // The connected network's name, or the adapter's name when it cannot be read.
    std::function<std::string(const std::string& name)> wifi_ssid;
};

// The status map shared by every listing, refreshed when it is 15 s old.
class AdapterStatusCache {
public:
    static AdapterStatusCache& global();

    // True unless the map names the adapter with a status other than "up". A reader that
    // throws leaves the cache unusable: from then on every adapter counts as up.
    bool adapter_is_up(const std::string& name, const std::function<AdapterStatusMap()>& read_statuses,
                       Clock::time_point now);

private:
    struct Filled {
        AdapterStatusMap statuses;
        Clock::time_point at;
    };
    std::mutex mutex_;
    bool broken_ = false;
    std::optional<Filled> filled_;
};

// The filter chain over the platform's entries. Blocking (it may start programs).
std::vector<NetworkInterfaceInfo> collect_network_interfaces(const AdapterPlatform& platform,
                                                             AdapterStatusCache& cache,
                                                             const std::function<Clock::time_point()>& now);

// This machine's adapters: getifaddrs, kernel states, `iw` for the SSID when it is installed.
AdapterPlatform linux_adapter_platform();

std::vector<NetworkInterfaceInfo> collect_network_interfaces();

awaitable<nlohmann::ordered_json> get_network_interfaces();
awaitable<nlohmann::json> get_wifi_ssid();
awaitable<nlohmann::json> get_wifi_ip();

}  // namespace tessary
