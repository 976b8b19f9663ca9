// Puts the software USB bus behind susb's usbfs seam before main runs, for programs of the PC
// build that link this object (visiond, when PAYLOAD_STANDINS is on). Regular files under the
// usbfs root become software infrared cameras; the device's real usbfs files are character
// devices and still go to the kernel.
#include "platform/usbcam/camera.h"

namespace {

// Never freed: a camera node's reader uses it for the life of the process. The seam itself is
// constant-initialised, so this may run before any other static initialiser.
[[maybe_unused]] const usbcam::Bus* const kBus = new usbcam::Bus();

}  // namespace
