// mountd's records of the device's addresses: its own IPv4 address, netmask and gateway, and the
// stream address announced to the ground. Learnt at start from the kernel (common/net_read.h);
// the wf service reads and rewrites the records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mountd/core/payload.h"

namespace mountd::core {

// ip_addr_info: the device's own address.
struct ip_addr_info_t {
  uint8_t status = 0;
  std::array<std::string, 4> octet_str = {"192", "168", "255", "255"};
  std::array<int32_t, 4> octet = {192, 168, 255, 255};
  std::string dotted = "192.168.255.255";
  int32_t netmask_bits = 0;
};

// gateway_info: the default gateway. Only the four integers are refreshed at start.
struct gateway_info_t {
  uint8_t status = 0;
  std::array<std::string, 4> octet_str = {"192", "168", "255", "255"};
  std::array<int32_t, 4> octet = {192, 168, 255, 255};
  std::string dotted = "192.168.255.255";
};

extern common::Guarded<ip_addr_info_t> ip_addr_info;
extern common::Guarded<gateway_info_t> gateway_info;

// Stream address texts reported to the ground ("rtsp://" + address + "\n"); "\n" until known.
// str_stream1 is rewritten by the external tracker when it reports its own stream.
extern common::Guarded<std::string> str_stream1;
extern common::Guarded<std::string> str_stream2;
extern common::Guarded<std::string> str_stream3;
extern common::Guarded<std::string> str_stream4;

// The dotted IPv4 address of "eth0"; nullopt, with "get ip: socket failed" or
// "get ip: ioctl failed" printed, when it cannot be had.
std::optional<std::string> get_local_ip();

// Stores a dotted address in ip_addr_info and camera_status.stream_ip and, unless an external
// tracking camera is configured, forms str_stream1 from it.
void store_local_ip(const std::string& dotted);

// Start-up step: get_local_ip, store it (or print "get stream fail"), print "stream:%s".
void learn_stream_address();

// The default gateway and the netmask length: preset from the own address (.1 and /24), then
// read from the routing table and the interface. Returns 0, or 1 when the routing table cannot
// be read (the preset stays and the netmask is not looked at).
int get_gw_info();

// Puts the records of this file back to their start values (tests).
void reset_addresses();

}  // namespace mountd::core
