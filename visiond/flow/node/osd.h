// Osd: an overlay of the IVPS. Each incoming frame becomes one region list, drawn by the IVPS into
// the pictures of one filter of one group: the information state (type 6) is rendered for the
// picture's size; detection results (7) and object lists (8) become rectangles; region lists (11)
// are taken as they are; anything else clears the overlay. Only ever a sink.
//
// Thread-safe: SendFrame runs on the incoming link's pump and waits while the previous list has not
// been taken; the node's update task alone applies the lists to its region.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node_base.h"

namespace node {

class Osd final : public SinkNode<> {
 public:
  ~Osd() override;  // ends the update task, detaches the region and destroys it

  // Builds the list for the frame and queues it for the update task; always answers no error.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  // The region list a frame gives and its z-index (the per-type table above). Pure.
  struct Regions {
    std::vector<ax::RGN> rgns;
    int index = 0;
  };
  static Regions RegionsFor(const ax::NodeFrame& frame, int width, int height);

  int Handle() const { return handle_; }
  int IvpsChn() const { return ivpsChn_; }
  int FilterId() const { return filterId_; }

 private:
  friend ax::Result<std::unique_ptr<Osd>> NewOsd(int ivpsGrp, int filter, int width, int height);
  Osd();

  void Unlock() override { rgnCh_.Close(); }
  void Update();

  int handle_ = -1;
  int ivpsChn_ = 0;
  int filterId_ = 0;
  int width_ = 0, height_ = 0;
  bool attached_ = false;
  flow::Chan<Regions> rgnCh_{1};
  std::jthread update_;
};

// The region filter id of a filter index: 0 and 1 the group's own filters (0x00, 0x01), 2 and 3
// output channel 0's (0x10, 0x11); -1 outside 0..3.
int OsdFilterId(int filter);

// Creates the IVPS region, attaches it to `filter` (0..3) of group `ivpsGrp`, whose pictures are
// width x height, and starts the update task. Errors: the filter index, the region's creation or
// attachment (what was done is undone).
ax::Result<std::unique_ptr<Osd>> NewOsd(int ivpsGrp, int filter, int width, int height);

}  // namespace node
