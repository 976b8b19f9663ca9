// A connection flood that makes itself active (tests/peers/flood.py with a payload, in a process of its
// own) against a listener, run beside a normal client, while the listening process's
// descriptors and tasks are sampled. Test code; used from one thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "testing/proc_counts.h"
#include "testing/wait.h"

namespace testkit {

struct FloodPlan {
  std::string script;  // the path of tests/peers/flood.py
  std::string host = "127.0.0.1";
  int port = 0;
  int count = 2000;
  int tasks = 8;
  std::string source = "127.0.0.2";  // the flooding address; the normal client uses another
  std::string payload;               // sent on each connection at once
  int trickle = 0;                   // further connections sending one byte at a time
  int trickleMs = 1000;
  std::string tricklePayload = "\r\n";
  std::vector<std::string> prefix;  // a command the flood runs under (nsenter into a namespace)
};

struct FloodOutcome {
  std::string done;  // the flood's line "connected <n> refused <m> closed <k>"
  int asked = 0;
  int answered = 0;
  std::vector<long long> answerMs;  // how long each answered request took, retries included
  size_t fdsBefore = 0, tasksBefore = 0;
  size_t mostFds = 0, mostTasks = 0;
};

inline std::string HexOf(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs `plan` while `ask` (one request of a normal client on a fresh connection, true when
// answered) is made `asks` times, each retried for up to `perAsk` as a real client reconnects
// when refused (the listener promises an answer through the flood, not how soon); then, once the
// flood has made all its connections, `during` runs with the flood still holding what it got.
// `pid` is the listening process (0: this one).
inline FloodOutcome FloodWhileAsking(const FloodPlan& plan, int pid, int asks, const std::function<bool()>& ask,
                                     std::chrono::seconds perAsk = std::chrono::seconds(30),
                                     const std::function<void()>& during = {}) {
  FloodOutcome r;
  const std::string proc = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  r.fdsBefore = CountEntries(proc + "/fd");
  r.tasksBefore = CountEntries(proc + "/task");
  std::vector<std::string> argv = plan.prefix;
  for (std::string a : {std::string("/usr/bin/python3"), plan.script, plan.host, std::to_string(plan.port),
                        std::to_string(plan.count), std::to_string(plan.tasks), plan.source, HexOf(plan.payload),
                        std::to_string(plan.trickle), std::to_string(plan.trickleMs), HexOf(plan.tricklePayload)})
    argv.push_back(a);
  const std::string program = argv.front();
  argv.erase(argv.begin());
  common::Child flood;
  int out = -1;
  if (flood.Spawn(program, argv, out) != 0) return r;
  std::atomic<bool> flooding{true};
  std::atomic<size_t> mostFds{0}, mostTasks{0};
  std::thread sampler([&] {
    while (flooding) {
      mostFds = std::max(mostFds.load(), CountEntries(proc + "/fd"));
      mostTasks = std::max(mostTasks.load(), CountEntries(proc + "/task"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < asks; ++i) {
    ++r.asked;
    const auto t0 = Clock::now();
    // A pause between tries, as a refused client makes: a spin would take the core that the
    // listener needs to get through the flood on a busy machine.
    if (!WaitFor(ask, perAsk, std::chrono::milliseconds(20))) continue;
    ++r.answered;
    r.answerMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  }
  for (char c; r.done.find('\n') == std::string::npos;) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 180000) <= 0 || read(out, &c, 1) != 1) break;
    r.done += c;
  }
  if (!r.done.empty() && r.done.back() == '\n') r.done.pop_back();
  if (during) during();
  flooding = false;
  sampler.join();
  r.mostFds = mostFds;
  r.mostTasks = mostTasks;
  std::printf("flood: %s; most descriptors %zu (from %zu), most tasks %zu (from %zu); normal client:", r.done.c_str(),
              r.mostFds, r.fdsBefore, r.mostTasks, r.tasksBefore);
  for (long long ms : r.answerMs) std::printf(" %lld ms", ms);
  std::printf("\n");
  flood.Signal(SIGTERM);
  close(out);
  flood.Wait();
  return r;
}

}  // namespace testkit
