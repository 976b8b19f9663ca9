// The five id sets from which nodes number their SDK resources. Allocation rule, the same for
// all: a constructor takes the lowest number not in its set and builds the SDK object under
// it; the number goes into the set only when the construction succeeded, so a failed one leaves
// it free. The IVPS node gives its number back (its Destory), the HDMI and video-output
// picture-in-picture nodes when they are destroyed (tests only). Thread-safe: the API and the
// picture-in-picture build nodes while other tasks run.
#pragma once

#include <mutex>
#include <set>
#include <utility>

#include "visiond/ax/ax/error.h"

namespace node {

class IdSet {
 public:
  int Lowest() const;  // the lowest non-negative number neither in the set nor being built under
  void Add(int id);
  void Remove(int id);
  bool Contains(int id) const;

  // Builds under the lowest free number (`build(id)` answers an ax::Error) and takes the number
  // only when the build succeeded. The number is held for the build from the moment it is
  // chosen, so builds that run at once on several tasks get distinct numbers; a failed build
  // gives it back.
  template <class Build>
  ax::Result<int> Take(Build&& build) {
    const int id = Reserve();
    ax::Error err = std::forward<Build>(build)(id);
    Settle(id, !err);
    if (err) return err;
    return id;
  }

 private:
  int LowestLocked() const;
  int Reserve();                 // the lowest free number, held for a build
  void Settle(int id, bool ok);  // the build's end: into the set, or free again

  mutable std::mutex mu_;
  std::set<int> ids_;
  std::set<int> building_;  // held by builds under way
};

IdSet& IvpsGroupIds();  // set 1: IVPS groups (IVPS node)
IdSet& VdecChnIds();    // set 2: video decoder channels (decoder node)
IdSet& VencChnIds();    // set 3: video encoder channels, JPEG included (encoder node)
IdSet& VinPipeIds();    // set 4: video input pipes (sensor input node)
IdSet& VoLayerIds();    // set 5: video output layers (HDMI and video-output picture-in-picture)

}  // namespace node
