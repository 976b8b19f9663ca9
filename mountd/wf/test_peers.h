// Test helper: real peers for wf frames. openssl's command line decrypts the cipher part of a
// frame, and Python's binascii.crc_hqx checks the inner frame's CRC, both apart from our code.
// Used from one thread.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "protocols/wf/wf_frame.h"
#include "testing/wf_frames.h"

extern char** environ;

namespace wf_test {

// Runs a program from an argument vector; its exit status, -1 when it could not run.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Decrypts frame bytes 6.. with `openssl enc -d -aes-128-cbc -nopad`; empty on failure.
inline std::vector<uint8_t> openssl_decrypt(const std::vector<uint8_t>& frame, const wf::keys& k,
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

}  // namespace wf_test
