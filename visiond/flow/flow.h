// Package flow: bring-up of the media SDK, links between nodes, and the move of one frame.
//
// A link is a hardware binding made by the SDK (frames then never reach the program) or a
// software pump: a task of its own that, every 1 ms, takes one frame from the source node,
// hands it to the sink node and gives it back to the source; a source that answers the same
// error pass after pass is asked again after a growing pause of up to 100 ms (RepeatPause in
// pace.h), so an ended source costs no CPU. A failing pass is logged as
// "[src => dst] error"; a failure that repeats on every pass is logged when it starts, then at
// most once a second with its count (common::LogThrottle). Pumps never end while the process runs;
// StopPumps and JoinPumps exist for orderly test endings.
#pragma once

#include "visiond/ax/ax/error.h"
#include "visiond/flow/node_base.h"

namespace flow {

// Brings the SDK up in its fixed order (system, pool reset, video input, MIPI receiver, NPU,
// common pools for 3840 x 2160, pools, decoder, model runtime, IVPS, encoder, video output).
// The first failing step ends it with that step's error; nothing done before is undone.
ax::Error Init();

// Joins two nodes. hardware: binds src's module channel to dst's (sys::Link). Otherwise starts
// a pump for the pair and cannot fail. Both nodes must outlive the pump.
ax::Error Link(node::Node& src, node::Node& dst, bool hardware);

// Moves one frame from src to dst and answers the error of GetFrame or of SendFrame. A frame
// taken is always handed back to src, also when dst refused it.
ax::Error GetSend(node::Node& src, node::Node& dst);

// Asks every pump to end and closes both nodes of each (Node::Close), so a pump waiting in a
// node call comes back; a pass under way ends without a log line.
void StopPumps();
// Waits for every pump asked to end and forgets it.
void JoinPumps();

// Ends every pump when it goes out of scope: declared after the nodes of the links it guards,
// so that it goes first, it stops the pumps (closing their nodes) and waits for them. One task.
class PumpScope {
 public:
  PumpScope() = default;
  PumpScope(const PumpScope&) = delete;
  PumpScope& operator=(const PumpScope&) = delete;
  ~PumpScope() {
    StopPumps();
    JoinPumps();
  }
};

}  // namespace flow
