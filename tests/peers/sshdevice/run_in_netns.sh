#!/bin/sh
# Runs a program in a network and mount namespace of its own: only loopback, and a private /run
# where fake devices (ssh_device.sh) keep their OpenSSH servers. sshd wants real root for its
# privilege separation, so without root the program is skipped (status 77).
set -eu
if [ "${SSHDEVICE_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || [ ! -x /usr/sbin/sshd ] || [ ! -x /bin/busybox ]; then
    echo "skipped: needs root, openssh-server and busybox-static" >&2
    exit 77
  fi
  SSHDEVICE_NETNS=1 exec unshare --net --mount --propagation private -- "$0" "$@"
fi
ip link set lo up
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -m 755 /run/sshd /run/devices
exec "$@"
