/*
 * Checks the route parser on fixed table texts and the interface queries on the machine running
 * the tests. The parser tests need no network, while the interface tests use the loopback and a
 * name expected not to exist.
 */
#include "common/net_read.h"

#include <gtest/gtest.h>

namespace {

// Captured from /proc/net/route with eth0 at 192.168.144.108/24 and a default route via .1.
const char* const route_table =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0190A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t0090A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";

TEST(DefaultGateway, IsTheGatewayOfTheFirstDefaultRoute) {
  common::Ipv4 gw{};
  ASSERT_EQ(common::ParseDefaultGateway(route_table, gw), common::GatewayResult::kFound);
  // Follows from 0190A8C0 in the first route on a little-endian machine, where the lowest byte C0
  // comes first.
  EXPECT_EQ(gw, (common::Ipv4{192, 168, 144, 1}));
}

TEST(DefaultGateway, RoutesWithoutAGatewayDoNotCount) {
  // The preset value shows that a search without a result leaves the output untouched.
  common::Ipv4 gw{9, 9, 9, 9};
  // The eth0 route has a destination, the eth1 route is a default one without a gateway, and the
  // last line does not yield eight fields.
  const char* const no_default =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0090A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
      "garbage line\n";
  EXPECT_EQ(common::ParseDefaultGateway(no_default, gw), common::GatewayResult::kNone);
  EXPECT_EQ(common::ParseDefaultGateway("", gw), common::GatewayResult::kNone);
  EXPECT_EQ(gw, (common::Ipv4{9, 9, 9, 9}));
}

TEST(Interface, LoopbackHasItsAddressAndPrefix) {
  common::Ipv4 a{};
  // A network namespace may have no loopback address, so the test is skipped there.
  if (common::InterfaceIpv4("lo", a) != common::InterfaceAddressError::kNone) GTEST_SKIP() << "no loopback address";
  EXPECT_EQ(a[0], 127);
  EXPECT_EQ(common::InterfacePrefixLength("lo"), 8);
}

TEST(Interface, AnUnknownInterfaceIsAnIoctlError) {
  common::Ipv4 a{};
  // The socket itself opens; it is the address request that fails for the unknown name.
  EXPECT_EQ(common::InterfaceIpv4("nosuchif0", a), common::InterfaceAddressError::kIoctl);
  EXPECT_EQ(common::InterfacePrefixLength("nosuchif0"), std::nullopt);
}

}  // namespace
