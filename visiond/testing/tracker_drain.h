// Test helpers for the tracker nodes: a task that drains a node's output into a queue of region
// lists, a reader of tracking state lines, and object-list frames. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "visiond/ax/ax/types.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node_base.h"
#include "visiond/testing/detect_objects.h"

namespace visiond::testing {

using namespace std::chrono_literals;

// Takes every output frame of `n` and keeps its region list; ends when the node is closed.
class Drain {
 public:
  explicit Drain(node::Node& n)
      : node_(n), task_([this] {
          for (;;) {
            node::FrameResult r = node_.GetFrame(nullptr);
            if (!r.frame) return;
            const std::vector<ax::RGN>* regions = ax::RegionsOf(*r.frame);
            EXPECT_NE(regions, nullptr);
            EXPECT_EQ(r.frame->RgnIndex, 4);
            out_.Send(regions ? *regions : std::vector<ax::RGN>{});
            node_.ReleaseFrame(*r.frame);
          }
        }) {}
  ~Drain() {
    node_.Close();
    out_.Close();
  }

  // The next region list, waiting up to a deadline.
  std::optional<std::vector<ax::RGN>> Next(std::chrono::milliseconds wait = 30s) { return out_.RecvFor(wait); }
  size_t Waiting() const { return out_.Size(); }

 private:
  node::Node& node_;
  flow::Chan<std::vector<ax::RGN>> out_{1000};
  std::jthread task_;
};

struct StateLine {
  bool running = false, lost = false;
  double cx = 0, cy = 0;
};

// Parses "running,lost,cx,cy\n"; fails the test on another form.
inline StateLine ParseLine(const std::string& s) {
  StateLine l;
  char run[8] = {}, lost[8] = {};
  char end = 0;
  const int n = std::sscanf(s.c_str(), "%5[a-z],%5[a-z],%lf,%lf%c", run, lost, &l.cx, &l.cy, &end);
  EXPECT_EQ(n, 5) << s;
  EXPECT_EQ(end, '\n') << s;
  EXPECT_TRUE(std::string(run) == "true" || std::string(run) == "false") << s;
  EXPECT_TRUE(std::string(lost) == "true" || std::string(lost) == "false") << s;
  l.running = std::string(run) == "true";
  l.lost = std::string(lost) == "true";
  return l;
}

inline ax::NodeFrame Objects(std::vector<ax::DetectObject> objects) {
  return ax::MakeObjectsFrame(std::move(objects), 0);
}

}  // namespace visiond::testing
