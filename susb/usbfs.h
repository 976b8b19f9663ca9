// The one seam between package susb and the kernel: every usbfs request goes through Ioctl, so
// a software device can answer in place of the kernel (platform/usbcam on a PC).
//
// Request numbers are the build machine's, from linux/usbdevice_fs.h: they encode the size of
// the kernel's records, so a 64-bit build differs from the device's 32-bit values
// (USBDEVFS_CONTROL is 0xC0105500 there, 0xC0185500 here). The static assertions in usbfs.cpp
// check that every number names the request we mean on either word size.
#pragma once

namespace susb {

// Answers usbfs requests: as ioctl(2) does, the request's result, or -1 with errno set.
class Usbfs {
 public:
  virtual ~Usbfs() = default;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
};

// Puts `usbfs` behind the seam (null: the kernel again) and returns what was there. Set it
// before any device is opened and keep it alive while devices are in use.
Usbfs* SetUsbfs(Usbfs* usbfs);

// The request through the seam. Thread-safe.
int Ioctl(int fd, unsigned long request, void* arg);

// The kernel's own answer, for a software device that passes real device files on.
int KernelIoctl(int fd, unsigned long request, void* arg);

}  // namespace susb
