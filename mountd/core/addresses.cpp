/*
 * Finds the device's own IPv4 address and its default gateway and keeps them in shared guarded
 * records, next to the stream address texts. learn_stream_address asks the kernel for the address,
 * and store_local_ip spreads it over ip_addr_info, camera_status and str_stream1. get_gw_info
 * derives its preset from ip_addr_info, so it has to run after that, or the preset is built from
 * the record's start values. store_local_ip also reads camera_status.ext_track, so the camera
 * configuration has to be applied before it.
 */
#include "mountd/core/addresses.h"

#include <cstdio>

#include "common/log.h"
#include "common/net_read.h"

namespace mountd::core {

common::Guarded<ip_addr_info_t> ip_addr_info;
common::Guarded<gateway_info_t> gateway_info;
common::Guarded<std::string> str_stream1{"\n"};
common::Guarded<std::string> str_stream2{"\n"};
common::Guarded<std::string> str_stream3{"\n"};
common::Guarded<std::string> str_stream4{"\n"};

namespace {

constexpr const char* own_interface = "eth0";
constexpr int default_prefix_bits = 24;

}  // namespace

std::optional<std::string> get_local_ip() {
  common::Ipv4 a{};
  switch (common::InterfaceIpv4(own_interface, a)) {
    case common::InterfaceAddressError::kSocket:
      LOGF("get ip: socket failed");
      return std::nullopt;
    case common::InterfaceAddressError::kIoctl:
      LOGF("get ip: ioctl failed");
      return std::nullopt;
    case common::InterfaceAddressError::kNone:
      break;
  }
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return std::string(text);
}

void store_local_ip(const std::string& dotted) {
  int o[4] = {0, 0, 0, 0};
  sscanf(dotted.c_str(), "%d.%d.%d.%d", &o[0], &o[1], &o[2], &o[3]);
  ip_addr_info.Update([&](ip_addr_info_t& ip) {
    ip.dotted = dotted;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      ip.octet[i] = o[i];
      size_t dot = dotted.find('.', pos);
      ip.octet_str[i] = dotted.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
      pos = dot == std::string::npos ? dotted.size() : dot + 1;
    }
  });
  bool external = camera_status.Update([&](camera_status_t& s) {
    for (int i = 0; i < 4; ++i) s.stream_ip[i] = static_cast<uint8_t>(o[i]);
    return s.ext_track != 0;
  });
  // With an external tracking camera the stream is the camera's, asked from it later.
  if (!external) str_stream1.Set("rtsp://" + dotted + "\n");
}

void learn_stream_address() {
  if (std::optional<std::string> ip = get_local_ip()) {
    store_local_ip(*ip);
  } else {
    LOGF("get stream fail");
  }
  printf("stream:%s", str_stream1.Get().c_str());
}

int get_gw_info() {
  std::array<int32_t, 4> gw = ip_addr_info.Update([](ip_addr_info_t& ip) {
    ip.netmask_bits = default_prefix_bits;
    return std::array<int32_t, 4>{ip.octet[0], ip.octet[1], ip.octet[2], 1};
  });
  common::Ipv4 route{};
  common::GatewayResult found = common::DefaultGateway(route);
  if (found == common::GatewayResult::kFound)
    for (int i = 0; i < 4; ++i) gw[i] = route[i];
  // Stored before the error return, so an unreadable table still leaves the preset in the record.
  gateway_info.Update([&](gateway_info_t& g) { g.octet = gw; });
  if (found == common::GatewayResult::kUnreadable) {
    LOGF("gateway: cannot read the routing table, keeping %d.%d.%d.%d", gw[0], gw[1], gw[2], gw[3]);
    return 1;
  }
  printf("gateway:%d.%d.%d.%d\n", gw[0], gw[1], gw[2], gw[3]);

  if (std::optional<int> prefix = common::InterfacePrefixLength(own_interface)) {
    ip_addr_info.Update([&](ip_addr_info_t& ip) { ip.netmask_bits = *prefix; });
    printf("net_mask:%d %d\n", *prefix, *prefix);
  }
  return 0;
}

void reset_addresses() {
  ip_addr_info.Set({});
  gateway_info.Set({});
  str_stream1.Set("\n");
  str_stream2.Set("\n");
  str_stream3.Set("\n");
  str_stream4.Set("\n");
}

}  // namespace mountd::core
