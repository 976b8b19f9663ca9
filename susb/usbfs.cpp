/*
 * Routes each usbfs request to an installed Usbfs object or, without one, to ioctl(2). One atomic
 * pointer, swapped by SetUsbfs and read on every Ioctl call, makes the choice; KernelIoctl
 * bypasses it, so a software device can forward a request without being called again itself.
 */
#include "susb/usbfs.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <atomic>

namespace susb {
namespace {

// Request numbers as the device's 32-bit kernel sees them; on a 64-bit build the size bits of
// the requests carrying a pointer differ.
constexpr bool kWord32 = sizeof(void*) == 4;
// In 0xC0105500 the low byte is the request number 0, 0x55 is 'U' and 0x010 the record size, 16
// bytes.
static_assert(_IOC_TYPE(USBDEVFS_CONTROL) == 'U' && _IOC_NR(USBDEVFS_CONTROL) == 0);
static_assert(_IOC_SIZE(USBDEVFS_CONTROL) == sizeof(usbdevfs_ctrltransfer));
static_assert(!kWord32 || USBDEVFS_CONTROL == 0xC0105500u);
static_assert(_IOC_TYPE(USBDEVFS_BULK) == 'U' && _IOC_NR(USBDEVFS_BULK) == 2);
static_assert(_IOC_SIZE(USBDEVFS_BULK) == sizeof(usbdevfs_bulktransfer));
static_assert(!kWord32 || USBDEVFS_BULK == 0xC0105502u);
static_assert(USBDEVFS_CLAIMINTERFACE == 0x8004550Fu);
static_assert(USBDEVFS_RELEASEINTERFACE == 0x80045510u);
static_assert(_IOC_TYPE(USBDEVFS_IOCTL) == 'U' && _IOC_NR(USBDEVFS_IOCTL) == 18);
static_assert(_IOC_SIZE(USBDEVFS_IOCTL) == sizeof(usbdevfs_ioctl));
static_assert(!kWord32 || USBDEVFS_IOCTL == 0xC00C5512u);
static_assert(USBDEVFS_DISCONNECT == 0x5516u);
static_assert(USBDEVFS_CONNECT == 0x5517u);
static_assert(USBDEVFS_GET_SPEED == 0x551Fu);

std::atomic<Usbfs*> g_usbfs{nullptr};

}  // namespace

Usbfs* SetUsbfs(Usbfs* usbfs) { return g_usbfs.exchange(usbfs); }

int Ioctl(int fd, unsigned long request, void* arg) {
  // Loaded once, so a concurrent SetUsbfs(nullptr) cannot slip in between the test and the call.
  if (Usbfs* u = g_usbfs.load()) return u->Ioctl(fd, request, arg);
  return KernelIoctl(fd, request, arg);
}

int KernelIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

}  // namespace susb
