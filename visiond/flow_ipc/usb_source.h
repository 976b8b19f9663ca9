// The "usb" row of pipeline source selection: the KORVEL node with the URL's sizes, a CSC node
// converting its pictures to NV12, and the software link between them. The CSC node feeds the
// source processor (no hardware link); the source is width x height, format 1.
//
// Query keys (defaults): frameWidth (512), frameHeight (193), width (256), height (192),
// imageFormat (4). Runs on the start-up task.
#pragma once

#include <memory>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/url.h"
#include "visiond/flow/node/csc.h"
#include "visiond/flow/node/korvel.h"

namespace flow_ipc {

struct UsbSource {
  std::unique_ptr<node::KORVEL> camera;
  std::unique_ptr<node::CSC> csc;  // the node that feeds the source processor
  int width = 0;
  int height = 0;
  ax::AX_IMG_FORMAT_E format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
};

// The URL's sizes checked as NewKORVEL checks them, before anything is built: a channel whose
// sizes do not fit fails alone.
ax::Error CheckUsbSizes(const ax::Url& url);

// Builds both nodes and links them; the first failing step's error is returned (nothing is
// undone: the build is fatal).
ax::Result<UsbSource> BuildUsbSource(const ax::Url& url);

}  // namespace flow_ipc
