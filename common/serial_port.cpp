/*
 * Checks the rate before opening anything, resolves the path through DevicePath, then sets the
 * line raw before the caller gets the descriptor. Once open has succeeded, each later failure
 * closes the descriptor again.
 */
#include "common/serial_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/settings.h"

namespace common {
namespace {

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      // B0 is free to mean "not listed" here: as a real speed it asks for a hang-up.
      return B0;
  }
}

}  // namespace

int OpenSerialPort(std::string_view path, int baud) {
  const speed_t speed = SpeedOf(baud);
  if (speed == B0) {
    errno = EINVAL;
    return -1;
  }
  const std::string at = DevicePath(path);
  int fd = open(at.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    // close may change errno, so the cause is kept across it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // Drops bytes queued before the new settings took effect.
  tcflush(fd, TCIOFLUSH);
  return fd;
}

}  // namespace common
