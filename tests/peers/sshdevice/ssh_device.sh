#!/bin/sh
# A fake payload for SSH tests, inside the namespace of run_in_netns.sh: a busybox root tree with
# a fake /opt/bin, fw_printenv and reboot stand-ins, served by a real OpenSSH server that
# chroots root's logins into it and offers SFTP.
#
#   ssh_device.sh create DIR PASSWORD [ADDRESS]  the tree, a host key, the server's settings, and
#                                                 PASSWORD as root's login (in this namespace only)
#   ssh_device.sh start DIR    starts the server afresh (powering the device off first if it is
#                              on) and waits until it listens
#   ssh_device.sh stop DIR     powers the device off: the server and every session end at once
#   ssh_device.sh rekey DIR    gives the device a new host key (takes effect on the next start)
#
# "reboot" on the device powers it off the same way, a moment after it syncs. The server and its
# sessions run in a PID namespace of their own, so powering off touches nothing else.
set -eu
[ "${SSHDEVICE_NETNS:-}" = 1 ] || { echo "ssh_device.sh: run inside run_in_netns.sh" >&2; exit 2; }
cmd=$1
dir=$2
root=$dir/root
# A busy machine may take a while to start or end a process: waits give up after 30 s.
wait_steps=600
step_s=0.05

# Whether any of the processes lives: a zombie has closed its sockets already, and nothing here
# reaps it (the device's processes belong to the system's init once this script ends).
alive() {
  for p in "$@"; do
    state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$p/stat" 2>/dev/null || true)
    [ -n "$state" ] && [ "$state" != Z ] && return 0
  done
  return 1
}

# Powers the device off and waits until its server is gone, so its address is free again. The
# recorded process is checked first: after a reboot its number may belong to another program.
power_off() {
  [ -s "$dir/power.pid" ] || return 0
  power=$(cat "$dir/power.pid")
  rm -f "$dir/power.pid"
  tr '\0' ' ' 2>/dev/null <"/proc/$power/cmdline" | grep -qF "$dir/sshd_config" || return 0
  server=$(cat "/proc/$power/task/$power/children" 2>/dev/null || true)
  # shellcheck disable=SC2086  # one number per word
  kill -9 "$power" $server 2>/dev/null || true
  i=0
  # shellcheck disable=SC2086
  while alive "$power" $server; do
    i=$((i + 1))
    if [ $i -gt $wait_steps ]; then
      echo "ssh_device.sh: the server did not end" >&2
      return 1
    fi
    sleep $step_s
  done
}

case $cmd in
create)
  password=$3
  address=${4:-127.0.0.1}
  mkdir -p -m 755 "$dir" "$root"
  for d in bin sbin usr usr/bin usr/sbin etc dev root opt opt/bin var var/log var/run; do mkdir -p -m 755 "$root/$d"; done
  mkdir -p -m 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  for applet in $(/bin/busybox --list); do
    case $applet in busybox|reboot|halt|poweroff) continue ;; esac
    ln -sf busybox "$root/bin/$applet"
  done
  [ -e "$root/dev/null" ] || mknod -m 666 "$root/dev/null" c 1 3
  cat > "$root/etc/profile" <<'PROFILE'
export PS1='\w # '
echo "login $$" >> /var/log/logins
PROFILE
  cat > "$root/usr/sbin/fw_printenv" <<'SCRIPT'
#!/bin/sh
cat /etc/fw_env 2>/dev/null
SCRIPT
  printf 'bootdelay=1\nsdupdate=LPDDR4\n' > "$root/etc/fw_env"
  cat > "$root/sbin/reboot" <<'SCRIPT'
#!/bin/sh
sync
echo reboot >> /var/log/power
: > /var/run/power-off
SCRIPT
  chmod 755 "$root/usr/sbin/fw_printenv" "$root/sbin/reboot"
  rm -f "$dir/host_key" "$dir/host_key.pub"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  cat > "$dir/sshd_config" <<CONFIG
ListenAddress $address:22
HostKey $dir/host_key
PidFile $dir/sshd.pid
UsePAM no
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
ChrootDirectory $root
Subsystem sftp internal-sftp
PrintMotd no
PrintLastLog no
UseDNS no
StrictModes no
LogLevel ERROR
CONFIG
  # root logs in with PASSWORD and gets the device's shell; bound over the real files in
  # this mount namespace only.
  mkdir -p "$dir/login"
  sed 's#^root:.*#root:x:0:0:root:/root:/bin/sh#' /etc/passwd > "$dir/login/passwd"
  hash=$(/bin/busybox mkpasswd -m sha512 "$password")
  printf 'root:%s:19000:0:99999:7:::\n' "$hash" > "$dir/login/shadow"
  grep -v '^root:' /etc/shadow >> "$dir/login/shadow" || true
  chmod 640 "$dir/login/shadow"
  mount --bind "$dir/login/passwd" /etc/passwd
  mount --bind "$dir/login/shadow" /etc/shadow
  ;;
start)
  power_off
  rm -f "$dir/sshd.pid" "$root/var/run/power-off"
  # Nothing of the caller's is held open: a test program that dies leaves no pipe of its own
  # (its runner's output) open in a server nobody stops.
  unshare --pid --fork --kill-child /usr/sbin/sshd -D -e -f "$dir/sshd_config" </dev/null >/dev/null 2>>"$dir/sshd.log" &
  power=$!
  echo $power > "$dir/power.pid"
  # The device's power switch: a reboot request turns it off. It ends with the power, or once a
  # stop or a new start has taken the device over.
  (
    while alive $power && [ "$(cat "$dir/power.pid" 2>/dev/null)" = "$power" ]; do
      if [ -e "$root/var/run/power-off" ]; then
        sleep 0.3
        kill -9 $power 2>/dev/null || true
        break
      fi
      sleep 0.05
    done
  ) >/dev/null 2>&1 &
  i=0
  until [ -s "$dir/sshd.pid" ]; do
    i=$((i + 1))
    if [ $i -gt $wait_steps ] || ! alive $power; then
      echo "ssh_device.sh: sshd did not start:" >&2
      cat "$dir/sshd.log" >&2
      exit 1
    fi
    sleep $step_s
  done
  ;;
stop)
  power_off
  ;;
rekey)
  rm -f "$dir/host_key" "$dir/host_key.pub"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ;;
*)
  echo "usage: ssh_device.sh create|start|stop|rekey DIR ..." >&2
  exit 2
  ;;
esac
