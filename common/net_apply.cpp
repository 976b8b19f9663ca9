/*
 * Checks an IPv4 configuration as 32-bit words, builds the commands that install it and runs one
 * command at a time. CheckNetConfig, NetChangeCommands and RunNetCommand do not call one another,
 * so checking first, running the commands in order and reacting to a failed one are up to the
 * caller.
 */
#include "common/net_apply.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/child.h"
#include "common/device_file.h"
#include "common/settings.h"

namespace common {

namespace {

uint32_t to_u32(const NetOctets& a) {
  return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | uint32_t{a[3]};
}

uint32_t mask_u32(int prefixBits) {
  if (prefixBits <= 0) return 0;
  if (prefixBits >= 32) return 0xFFFFFFFFu;
  // For 24 bits, 1 << 8 is 0x100, less 1 is 0xFF, and inverted 0xFFFFFF00.
  return ~((uint32_t{1} << (32 - prefixBits)) - 1);  // shift below 32: defined
}

std::string find_program(const std::string& name) {
  for (const char* dir : {"/sbin/", "/usr/sbin/", "/bin/", "/usr/bin/"}) {
    std::string path = std::string(dir) + name;
    if (LookUpProgram(path) == 0) return path;
  }
  return {};
}

}  // namespace

NetOctets PrefixNetmask(int prefixBits) {
  const uint32_t m = mask_u32(prefixBits);
  return {static_cast<unsigned char>(m >> 24), static_cast<unsigned char>(m >> 16), static_cast<unsigned char>(m >> 8),
          static_cast<unsigned char>(m)};
}

std::string DottedText(const NetOctets& a) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

std::string CheckNetConfig(const NetConfig& c) {
  // Tested before the mask is built, because mask_u32 clamps and would treat 33 like 32.
  if (c.prefixBits < 0 || c.prefixBits > 32) return "prefix length outside 0..32";
  // Netmask 0.0.0.0 puts every address on the link: no route would reach past it.
  if (c.prefixBits == 0) return "zero-length netmask";
  const uint32_t addr = to_u32(c.address), gw = to_u32(c.gateway), mask = mask_u32(c.prefixBits);
  const unsigned first = c.address[0];
  if (first == 0 || first == 127 || first >= 224) return "address is not a unicast host address";
  // A /31 or /32 has no network or broadcast address to set aside, so this applies up to /30. In a
  // /24, .0 has all host bits clear and .255 has them all set.
  if (c.prefixBits <= 30 && ((addr & ~mask) == 0 || (addr | mask) == 0xFFFFFFFFu))
    return "address is the subnet's network or broadcast address";
  const unsigned gfirst = c.gateway[0];
  if (gfirst == 0 || gfirst == 127 || gfirst >= 224) return "gateway is not a unicast host address";
  if ((gw & mask) != (addr & mask)) return "gateway outside the address's subnet";
  if (gw == addr) return "gateway equals the address";
  if (c.prefixBits <= 30 && ((gw & ~mask) == 0 || (gw | mask) == 0xFFFFFFFFu))
    return "gateway is the subnet's network or broadcast address";
  return {};
}

std::vector<NetCommand> NetChangeCommands(const NetConfig& next, const NetOctets& oldGateway) {
  // The address goes first because the kernel accepts a gateway only when it can be reached
  // directly, which the new subnet provides.
  return {
      {"ifconfig", net_interface, DottedText(next.address), "netmask", DottedText(PrefixNetmask(next.prefixBits))},
      {"route", "del", "default", "gw", DottedText(oldGateway)},
      {"route", "add", "default", "gw", DottedText(next.gateway)},
  };
}

int RunNetCommand(const NetCommand& cmd) {
  if (cmd.empty()) return EINVAL;
  // Log mode returns before the program lookup, so it works where ifconfig or route is not
  // installed.
  if (GetSettings().netApplyLog) {
    std::string line;
    for (const std::string& a : cmd) line += (line.empty() ? "" : " ") + a;
    return AppendDeviceLog(net_apply_log_path, line + "\n");
  }
  const std::string program = find_program(cmd[0]);
  if (program.empty()) return ENOENT;
  Child child;
  int out = -1;
  if (int err = child.Spawn(program, std::vector<std::string>(cmd.begin() + 1, cmd.end()), out)) return err;
  char drain[256];
  // The output is discarded, but reading it to the end before Wait keeps a child that writes a lot
  // from blocking while this thread waits for it.
  while (read(out, drain, sizeof drain) > 0) {
  }
  close(out);
  const int status = child.Wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  // A child ended by a signal has no exit status and gives ECHILD. Exit statuses and errno values
  // share this one int, so a 2 can be the program's own status or ENOENT.
  return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

}  // namespace common
