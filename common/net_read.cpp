/*
 * Asks the kernel for an interface's IPv4 address, its prefix length and the default gateway. Each
 * query opens its own source, releases it before returning and keeps nothing between calls.
 * DefaultGateway only reads the route table; ParseDefaultGateway interprets it from plain text, so
 * it can also run on a captured table.
 */
#include "common/net_read.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace common {
namespace {

Ipv4 OctetsOf(in_addr a) {
  Ipv4 out{};
  std::memcpy(out.data(), &a.s_addr, 4);  // s_addr is in network order: first octet first
  return out;
}

}  // namespace

InterfaceAddressError InterfaceIpv4(const char* name, Ipv4& address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return InterfaceAddressError::kSocket;
  ifreq req{};
  // The request starts zeroed and the last byte is left alone, so the name stays terminated; a
  // longer name is cut.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  req.ifr_addr.sa_family = AF_INET;
  int rc = ioctl(fd, SIOCGIFADDR, &req);
  close(fd);
  if (rc != 0) return InterfaceAddressError::kIoctl;
  // The request holds a generic sockaddr; copying its bytes avoids reading it through a pointer to
  // another type.
  sockaddr_in sin{};
  std::memcpy(&sin, &req.ifr_addr, sizeof sin);
  address = OctetsOf(sin.sin_addr);
  return InterfaceAddressError::kNone;
}

std::optional<int> InterfacePrefixLength(const char* name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<int> prefix;
  for (ifaddrs* a = list; a && !prefix; a = a->ifa_next) {
    // An interface without an address can be listed with a null ifa_addr, so that is tested before
    // the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    if (std::strcmp(a->ifa_name, name) != 0) continue;
    sockaddr_in mask{};
    std::memcpy(&mask, a->ifa_netmask, sizeof mask);
    prefix = std::popcount(ntohl(mask.sin_addr.s_addr));
  }
  freeifaddrs(list);
  return prefix;
}

GatewayResult ParseDefaultGateway(std::string_view table, Ipv4& gateway) {
  size_t pos = table.find('\n');  // skip the header line
  // pos stands on the newline before the line to read. A text without a newline, or with nothing
  // after the header's, skips the loop.
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    size_t start = pos + 1;
    pos = table.find('\n', start);
    std::string line(table.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    // One byte more than %31s stores, for the terminating zero.
    char iface[32];
    unsigned dest = 0, gw = 0, flags = 0, mask = 0;
    int refcnt = 0, use = 0, metric = 0;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: addresses as the kernel's
    // in-memory words, so copying the word's bytes gives the octets in order.
    if (std::sscanf(line.c_str(), "%31s %x %x %x %d %d %d %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
                    &mask) != 8)
      continue;
    // A default route has destination and mask both 0. It must also be up and lead through a
    // gateway, which a route straight onto a link does not.
    if (dest != 0 || mask != 0 || !(flags & RTF_UP) || !(flags & RTF_GATEWAY) || gw == 0) continue;
    in_addr a{};
    // On a little-endian machine 0190A8C0 lies in memory as C0 A8 90 01, which is 192.168.144.1.
    // Swapping bytes here would reverse the address.
    a.s_addr = static_cast<uint32_t>(gw);
    gateway = OctetsOf(a);
    return GatewayResult::kFound;
  }
  return GatewayResult::kNone;
}

GatewayResult DefaultGateway(Ipv4& gateway) {
  // The kernel's table of this network namespace, not a device path.
  FILE* f = std::fopen("/proc/net/route", "re");
  if (!f) return GatewayResult::kUnreadable;
  // Read to the end in chunks, and nothing more is added once the text holds 1 MiB.
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1 << 20)) text.append(buf, n);
  std::fclose(f);
  return ParseDefaultGateway(text, gateway);
}

}  // namespace common
