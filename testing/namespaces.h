// Whether this machine lets a test run programs in namespaces of its own (unshare -rn: a user and
// a network namespace), as the tests that bind ports or play the payload's network do. A test
// that cannot have them is skipped, not failed.
#pragma once

namespace testkit {

// What a run needs beyond the user and network namespace.
struct Namespaces {
  bool veth = false;      // a veth pair inside (to play eth0)
  bool time = false;      // a time namespace (to choose the uptime)
  bool loopback = false;  // the loopback brought up inside
};

// Whether unshare may make them here; asked once per kind and process. Thread-safe.
bool NamespacesPermitted(Namespaces needs = {});

}  // namespace testkit
