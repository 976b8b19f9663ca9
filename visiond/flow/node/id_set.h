// The five id sets from which nodes number their SDK resources. Allocation rule, the same for
// all: a constructor takes the lowest number not in its set and builds the SDK object under
// it; the number goes into the set only when the construction succeeded, so a failed one leaves
// it free. Only the IVPS node gives its number back (its Destory). Thread-safe (constructors run
// on the start-up task, tests anywhere).
#pragma once

#include <mutex>
#include <set>
#include <utility>

#include "visiond/ax/ax/error.h"

namespace node {

class IdSet {
 public:
  int Lowest() const;  // the lowest non-negative number not in the set
  void Add(int id);
  void Remove(int id);
  bool Contains(int id) const;

  // Builds under the lowest free number (`build(id)` answers an ax::Error) and takes the number
  // only when the build succeeded.
  template <class Build>
  ax::Result<int> Take(Build&& build) {
    const int id = Lowest();
    if (ax::Error err = std::forward<Build>(build)(id)) return err;
    Add(id);
    return id;
  }

 private:
  mutable std::mutex mu_;
  std::set<int> ids_;
};

IdSet& IvpsGroupIds();  // set 1: IVPS groups (IVPS node)
IdSet& VdecChnIds();    // set 2: video decoder channels (decoder node)
IdSet& VencChnIds();    // set 3: video encoder channels, JPEG included (encoder node)
IdSet& VinPipeIds();    // set 4: video input pipes (sensor input node)
IdSet& VoLayerIds();    // set 5: video output layers (HDMI and video-output picture-in-picture)

}  // namespace node
