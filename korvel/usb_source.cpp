/*
 * Builds the front of a USB channel from its URL: a camera node linked to a CSC node made for
 * semi-planar YUV 420 at the picture's size. Query parameters take the place of the default sizes
 * and format.
 */
#include "korvel/usb_source.h"

#include "visiond/ax/ax/query.h"
#include "visiond/flow/flow.h"

namespace korvel {

ax::Result<UsbSource> BuildUsbSource(const ax::Url& url) {
  const int frameWidth = ax::GetQueryParam(url, "frameWidth", kDefaultFrameWidth).value;
  const int frameHeight = ax::GetQueryParam(url, "frameHeight", kDefaultFrameHeight).value;
  const int width = ax::GetQueryParam(url, "width", kDefaultWidth).value;
  const int height = ax::GetQueryParam(url, "height", kDefaultHeight).value;
  const auto format = static_cast<ax::AX_IMG_FORMAT_E>(
      ax::GetQueryParam(url, "imageFormat", static_cast<int>(kDefaultImageFormat)).value);
  // The reader already runs once this succeeds; a later error return destroys the node, which
  // stops and joins it.
  ax::Result<std::unique_ptr<KORVEL>> camera = NewKORVEL(frameWidth, frameHeight, width, height, format);
  if (!camera.ok()) return camera.error();
  ax::Result<std::unique_ptr<node::CSC>> csc = node::NewCSC(width, height, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  if (!csc.ok()) return csc.error();
  UsbSource s;
  s.camera = std::move(*camera);
  s.csc = std::move(*csc);
  s.width = width;
  s.height = height;
  if (ax::Error err = flow::Link(*s.camera, *s.csc, false)) return err;
  return s;
}

}  // namespace korvel
