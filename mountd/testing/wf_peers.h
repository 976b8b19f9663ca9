// Test helper: real peers for wf frames. openssl's command line decrypts the cipher part of a
// frame, and Python's binascii.crc_hqx checks the inner frame's CRC, both apart from our code.
// Also the site key file of the end-to-end tests and the fixture the wf service's in-process
// tests share. Used from one thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "mountd/core/addresses.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/user/carriers.h"
#include "mountd/wf/service.h"
#include "mountd/wf/tcp.h"
#include "protocols/wf/wf_frame.h"
#include "testing/payload_root.h"
#include "testing/run.h"
#include "testing/wf_frames.h"

namespace mountd::testing {

// Runs a program from an argument vector; its exit status, -1 when it could not run or hung.
inline int run(const std::vector<std::string>& argv) { return testkit::Run(argv).status; }

// Decrypts frame bytes 6.. with `openssl enc -d -aes-128-cbc -nopad`; empty on failure.
inline std::vector<uint8_t> openssl_decrypt(const std::vector<uint8_t>& frame, const ::wf::keys& k,
                                            const std::string& dir) {
  const std::string in = dir + "/wf_cipher.bin", out = dir + "/wf_clear.bin";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(frame.data() + 6), std::streamsize(frame.size() - 6));
  if (run({"openssl", "enc", "-d", "-aes-128-cbc", "-nopad", "-K", testkit::Hex(k.key), "-iv", testkit::Hex(k.iv),
           "-in", in, "-out", out}) != 0)
    return {};
  std::ifstream f(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Whether Python finds the CRC of the inner frame in `clear` (bytes 2 .. 11+n) to be 0.
inline bool python_crc_ok(const std::vector<uint8_t>& clear, const std::string& dir) {
  const std::string path = dir + "/wf_inner.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(clear.data()), std::streamsize(clear.size()));
  const char* script =
      "import binascii, sys\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "n = int.from_bytes(d[2:4], 'little')\n"
      "sys.exit(0 if len(d) >= 12 + n and binascii.crc_hqx(d[2:12 + n], 0) == 0 else 1)\n";
  return run({"python3", "-c", script, path}) == 0;
}

// The site key pair in mountd's key file, readable by its owner alone. False when the file's
// mode could not be set.
inline bool write_site_key(const testkit::PayloadRoot& root, const ::wf::keys& site = testkit::kWfSiteKeys) {
  root.write("/opt/site/wf_key", testkit::WfKeyFileText(site));
  return chmod(root.path("/opt/site/wf_key").c_str(), 0600) == 0;
}

// The wf service in process on a payload at 192.168.144.108/24 behind gateway .1, in a tree of
// its own: network changes are logged rather than applied, a restart is counted rather than
// made, and no carrier is open.
class WfServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    restarts_ = 0;
    wf::wf_restart_hook = [] { ++restarts_; };
    wf::wf_net_step_wait_ms = 0;
    wf::reset_wf_control();
    user::reset_user_net();
    core::store_local_ip("192.168.144.108");
    core::ip_addr_info.Update([](core::ip_addr_info_t& i) { i.netmask_bits = 24; });
    core::gateway_info.Update([](core::gateway_info_t& g) { g.octet = {192, 168, 144, 1}; });
  }
  void TearDown() override {
    wf::wf_restart_hook = nullptr;
    wf::wf_net_step_wait_ms = wf::wf_net_step_ms;
  }

  static inline int restarts_ = 0;
  fresh_root root_;

 private:
  testkit::Setting net_apply_{"PAYLOAD_NET_APPLY", "log"};
};

}  // namespace mountd::testing
