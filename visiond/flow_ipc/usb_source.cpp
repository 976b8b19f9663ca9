/*
 * Turns a usb URL into two linked nodes. The width and height from the query go to both the KORVEL
 * and the CSC node, so the two agree on the picture size. The early check and the build read the
 * query through one helper, so a URL is judged on the numbers and defaults it is built with.
 */
#include "visiond/flow_ipc/usb_source.h"

#include "visiond/ax/ax/query.h"
#include "visiond/flow/flow.h"

namespace flow_ipc {

namespace {

struct Sizes {
  // Filled and unpacked by position, so reordering these ints compiles but mixes up the sizes.
  int frameWidth, frameHeight, width, height;
  ax::AX_IMG_FORMAT_E format;
};

Sizes SizesOf(const ax::Url& url) {
  return {ax::GetQueryParam(url, "frameWidth", korvel::kDefaultFrameWidth).value,
          ax::GetQueryParam(url, "frameHeight", korvel::kDefaultFrameHeight).value,
          ax::GetQueryParam(url, "width", korvel::kDefaultWidth).value,
          ax::GetQueryParam(url, "height", korvel::kDefaultHeight).value,
          static_cast<ax::AX_IMG_FORMAT_E>(
              ax::GetQueryParam(url, "imageFormat", static_cast<int>(node::kKORVELImageFormat)).value)};
}

}  // namespace

ax::Error CheckUsbSizes(const ax::Url& url) {
  const Sizes z = SizesOf(url);
  return node::CheckKORVELSizes(z.frameWidth, z.frameHeight, z.width, z.height, z.format);
}

ax::Result<UsbSource> BuildUsbSource(const ax::Url& url) {
  const auto [frameWidth, frameHeight, width, height, format] = SizesOf(url);
  ax::Result<std::unique_ptr<node::KORVEL>> camera = node::NewKORVEL(frameWidth, frameHeight, width, height, format);
  if (!camera.ok()) return camera.error();
  ax::Result<std::unique_ptr<node::CSC>> csc = node::NewCSC(width, height, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  if (!csc.ok()) return csc.error();
  UsbSource s;
  s.camera = std::move(*camera);
  s.csc = std::move(*csc);
  s.width = width;
  s.height = height;
  // Link gets the nodes themselves, which stay at their heap addresses when s is moved out to the
  // caller.
  if (ax::Error err = flow::Link(*s.camera, *s.csc, false)) return err;
  return s;
}

}  // namespace flow_ipc
