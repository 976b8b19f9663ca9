// The device's own IPv4 settings as the kernel has them, read from the interface and the routing
// table (/proc/net/route, per network namespace) directly: no shell pipelines. net_apply.h
// changes them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace common {

using Ipv4 = std::array<unsigned char, 4>;  // octets, most significant first

enum class InterfaceAddressError { kNone, kSocket, kIoctl };

// The IPv4 address of interface `name` (an interface address request on a datagram socket).
InterfaceAddressError InterfaceIpv4(const char* name, Ipv4& address);

// The prefix length of the first IPv4 address of interface `name`; nullopt when it has none.
std::optional<int> InterfacePrefixLength(const char* name);

enum class GatewayResult { kFound, kNone, kUnreadable };

// The gateway of the first default route of the routing table.
GatewayResult DefaultGateway(Ipv4& gateway);

// The same from the text of /proc/net/route (header line first); kUnreadable is never returned.
GatewayResult ParseDefaultGateway(std::string_view route_table, Ipv4& gateway);

}  // namespace common
