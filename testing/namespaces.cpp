/*
 * Finds out by trial: runs unshare with the wanted extras around a short shell script and keeps
 * the outcome for each combination of needs.
 */
#include "testing/namespaces.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testing/run.h"

namespace testkit {

bool NamespacesPermitted(Namespaces needs) {
  static std::mutex mu;
  static int known[2][2][2] = {{{-1, -1}, {-1, -1}}, {{-1, -1}, {-1, -1}}};
  std::lock_guard lock(mu);
  int& ok = known[needs.veth][needs.time][needs.loopback];
  // -1 means not tried yet. A failed trial is stored as 0 and not repeated; the lock is held
  // during the run, so concurrent callers wait for its answer.
  if (ok < 0) {
    std::vector<std::string> argv{"unshare", "-rn"};
    if (needs.time) argv.insert(argv.end(), {"--time", "--boottime", "0"});
    std::string script;
    if (needs.loopback) script = "ip link set lo up";
    if (needs.veth)
      script += (script.empty() ? "" : " && ") + std::string("ip link add eth0 type veth peer name peer0");
    if (script.empty()) {
      argv.push_back("true");
    } else {
      argv.insert(argv.end(), {"sh", "-c", script});
    }
    ok = Run(argv, std::chrono::seconds(60)).status == 0;
  }
  return ok == 1;
}

}  // namespace testkit
