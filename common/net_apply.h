// Changes of the device's IPv4 settings: checked first, then applied by ifconfig and route run
// from argument vectors (never a shell line), or, with PAYLOAD_NET_APPLY=log, written as lines
// to /tmp/net_apply.log instead of run.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace common {

using NetOctets = std::array<unsigned char, 4>;  // most significant first

struct NetConfig {
  NetOctets address{};
  int prefixBits = 24;  // 0..32
  NetOctets gateway{};
};

constexpr const char* net_apply_log_path = "/tmp/net_apply.log";
constexpr const char* net_interface = "eth0";

// The netmask of a prefix length: bits 31 down to 32-p set; 0 gives 0.0.0.0, values outside
// 0..32 are clamped.
NetOctets PrefixNetmask(int prefixBits);
// "a.b.c.d".
std::string DottedText(const NetOctets& a);
// Empty when the settings may be applied, else why not: a prefix outside 1..32, an address that
// is not a host's own unicast address (0.x, loopback, multicast or reserved, the subnet's
// network or broadcast address), or a gateway outside the address's subnet or equal to it.
std::string CheckNetConfig(const NetConfig& c);

// One command of a network change: the program and its arguments.
using NetCommand = std::vector<std::string>;
// The commands that move the device from `oldGateway` to `next`: the address, the removal of
// the old default route, the new default route.
std::vector<NetCommand> NetChangeCommands(const NetConfig& next, const NetOctets& oldGateway);
// Runs (or, in log mode, logs) one command. Returns 0, or the errno value / exit status of the
// failed run. Programs are looked up in /sbin, /usr/sbin, /bin, /usr/bin.
int RunNetCommand(const NetCommand& cmd);

}  // namespace common
