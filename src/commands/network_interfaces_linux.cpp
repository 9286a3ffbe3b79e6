// The adapter facts of a Linux machine for the interface listing.

#include "commands/external_program.hpp"
#include "commands/network_interfaces.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace tessary {

namespace {

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

IfaddrsList read_ifaddrs() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return nullptr;
    return IfaddrsList(list);
}

// An address label such as "eth0:1" belongs to the device "eth0".
std::string device_of(const std::string& name) { return name.substr(0, name.find(':')); }

bool usable_device_name(const std::string& device) {
    return !device.empty() && device != "." && device != ".." && device.find('/') == std::string::npos;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::vector<AdapterEntry>> enumerate_adapters() {
    auto list = read_ifaddrs();
    if (!list) return std::nullopt;
    // getifaddrs lists by address family; the listing wants adapter by adapter, each in the
    // order the adapter first appears, its addresses in the order given.
    std::vector<std::string> order;
    std::vector<std::vector<AdapterEntry>> by_adapter;
    for (ifaddrs* a = list.get(); a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        std::string name = a->ifa_name;
        if (!is_valid_utf8(name)) return std::nullopt;
        auto at = std::find(order.begin(), order.end(), name);
        if (at == order.end()) {
            order.push_back(name);
            by_adapter.emplace_back();
            at = order.end() - 1;
        }
        auto& entries = by_adapter[static_cast<std::size_t>(at - order.begin())];
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) return std::nullopt;
            entries.push_back({name, AddressFamily::ipv4, text});
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            char text[INET6_ADDRSTRLEN] = {};
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) return std::nullopt;
            entries.push_back({name, AddressFamily::ipv6, text});
        }
        // Link-layer entries (AF_PACKET) carry no unicast address.
    }
    std::vector<AdapterEntry> all;
    for (auto& entries : by_adapter) {
        for (auto& e : entries) all.push_back(std::move(e));
    }
    return all;
}

// The kernel's operational state: up and running (carrier, not dormant) reads "up".
AdapterStatusMap read_statuses() {
    AdapterStatusMap statuses;
    auto list = read_ifaddrs();
    if (!list) return statuses;
    for (ifaddrs* a = list.get(); a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        const bool up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        statuses[a->ifa_name] = up ? "up" : "down";
    }
    return statuses;
}

bool is_wireless(const std::string& name) {
    const std::string device = device_of(name);
    if (!usable_device_name(device)) return false;
    const std::string base = "/sys/class/net/" + device;
    return path_exists(base + "/wireless") || path_exists(base + "/phy80211");
}

std::string wifi_ssid(const std::string& name) {
    const std::string device = device_of(name);
    if (!usable_device_name(device)) return name;
    // iw often lives in an sbin folder that a user's PATH leaves out.
    const auto iw = find_program("iw", {"/usr/sbin", "/sbin"});
    if (!iw) return name;
    const auto output = run_program(*iw, {"dev", device, "link"});
    if (!output) return name;
    return ssid_from_iw_link(*output).value_or(name);
}

}  // namespace

AdapterPlatform linux_adapter_platform() {
    return AdapterPlatform{enumerate_adapters, read_statuses, is_wireless, wifi_ssid};
}

}  // namespace tessary
