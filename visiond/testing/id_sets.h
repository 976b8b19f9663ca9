// The nodes' id sets as a test found them, given back as they were at its end. Node numbers are
// kept for the process (only the IVPS node gives its own back), while a test's end resets the
// stand-in SDK: without this, the tests of one program would use up the few layers and pipes
// between them, and a failing test would leave its numbers taken for the next. Header only;
// tests only, from one thread.
#pragma once

#include <array>
#include <set>

#include "visiond/flow/id_set.h"

namespace visiond::testing {

class IdSetsScope {
 public:
  IdSetsScope() {
    for (size_t s = 0; s < kSets; ++s) {
      for (int id = 0; id < kMaxId; ++id) {
        if (Set(s).Contains(id)) before_[s].insert(id);
      }
    }
  }
  ~IdSetsScope() {
    for (size_t s = 0; s < kSets; ++s) {
      for (int id = 0; id < kMaxId; ++id) {
        if (Set(s).Contains(id) && !before_[s].count(id)) Set(s).Remove(id);
      }
    }
  }
  IdSetsScope(const IdSetsScope&) = delete;
  IdSetsScope& operator=(const IdSetsScope&) = delete;

 private:
  static constexpr size_t kSets = 5;
  static constexpr int kMaxId = 256;  // above every SDK's count of groups, channels, pipes, layers

  static node::IdSet& Set(size_t s) {
    switch (s) {
      case 0:
        return node::IvpsGroupIds();
      case 1:
        return node::VdecChnIds();
      case 2:
        return node::VencChnIds();
      case 3:
        return node::VinPipeIds();
      default:
        return node::VoLayerIds();
    }
  }

  std::array<std::set<int>, kSets> before_;
};

}  // namespace visiond::testing
