/*
 * Checks the netmask arithmetic, the acceptance rule and the command list without running a
 * command, so the tests need no privileges and leave the machine's network settings alone.
 */
#include "common/net_apply.h"

#include <gtest/gtest.h>

namespace {

TEST(NetApply, PrefixLengthsGiveTheirNetmasksWithoutShiftingPastTheWord) {
  struct row {
    int prefix;
    const char* mask;
  };
  // Computed directly, prefix 0 would shift a 32-bit word by 32 and -3 by 35, both undefined; 40
  // would shift by a negative count.
  const row rows[] = {{24, "255.255.255.0"},   {0, "0.0.0.0"},  {32, "255.255.255.255"}, {1, "128.0.0.0"},
                      {31, "255.255.255.254"}, {-3, "0.0.0.0"}, {40, "255.255.255.255"}};
  for (const row& r : rows) EXPECT_EQ(common::DottedText(common::PrefixNetmask(r.prefix)), r.mask) << r.prefix;
}

TEST(NetApply, OnlyAUnicastAddressWithAGatewayInsideItsSubnetIsAccepted) {
  struct row {
    common::NetConfig c;
    bool ok;
  };
  const row rows[] = {
      {{{192, 168, 144, 108}, 24, {192, 168, 144, 1}}, true},
      {{{10, 1, 2, 3}, 8, {10, 200, 0, 1}}, true},
      {{{192, 168, 144, 108}, 33, {192, 168, 144, 1}}, false},
      {{{192, 168, 144, 108}, -1, {192, 168, 144, 1}}, false},
      {{{192, 168, 144, 108}, 0, {192, 168, 144, 1}}, false},  // netmask 0.0.0.0
      {{{192, 168, 144, 108}, 24, {192, 168, 145, 1}}, false},
      {{{192, 168, 144, 0}, 24, {192, 168, 144, 1}}, false},
      {{{192, 168, 144, 255}, 24, {192, 168, 144, 1}}, false},
      {{{0, 0, 0, 0}, 0, {0, 0, 0, 0}}, false},
      {{{239, 1, 1, 1}, 24, {239, 1, 1, 2}}, false},
      {{{127, 0, 0, 5}, 8, {127, 0, 0, 1}}, false},
      {{{192, 168, 144, 108}, 24, {192, 168, 144, 108}}, false},
  };
  // Only whether a reason came back is compared, so its wording can change freely.
  for (const row& r : rows)
    EXPECT_EQ(common::CheckNetConfig(r.c).empty(), r.ok)
        << common::DottedText(r.c.address) << "/" << r.c.prefixBits << " " << common::DottedText(r.c.gateway);
}

TEST(NetApply, AChangeIsTheAddressThenTheOldRouteRemovedThenTheNewRoute) {
  const auto cmds = common::NetChangeCommands({{10, 0, 0, 7}, 16, {10, 0, 0, 1}}, {192, 168, 144, 1});
  // An assertion, since the lines below index the list and must not run on a shorter one.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], (common::NetCommand{"ifconfig", "eth0", "10.0.0.7", "netmask", "255.255.0.0"}));
  EXPECT_EQ(cmds[1], (common::NetCommand{"route", "del", "default", "gw", "192.168.144.1"}));
  EXPECT_EQ(cmds[2], (common::NetCommand{"route", "add", "default", "gw", "10.0.0.1"}));
}

}  // namespace
