#!/bin/sh
# A fake payload for SSH tests, inside the namespace of run_in_netns.sh: a busybox root tree with
# a fake /opt/bin, fw_printenv and reboot stand-ins, served by a real OpenSSH server that
# chroots root's logins into it and offers SFTP.
#
#   ssh_device.sh create DIR PASSWORD [ADDRESS] [--system ROOT] [--busybox FILE] [--netns FILE]
#                              the tree, a host key, the server's settings, and PASSWORD as
#                              root's login (in this namespace only). --system ROOT makes the
#                              tree another machine's system (an armhf root: its programs run
#                              through the kernel's binfmt_misc handler) with a writable layer of
#                              the device's own over it, and a /proc of its processes;
#                              --busybox FILE is the device's shell and tools (default
#                              /bin/busybox); --netns FILE puts the device in that network
#                              namespace (a file of /run/netns), where ADDRESS must be its own.
#   ssh_device.sh start DIR    starts the device afresh (powering it off first if it is on): its
#                              start-up /etc/init.d/rcS when it has one, then the server; waits
#                              until the server listens
#   ssh_device.sh stop DIR     powers the device off: the server, every session and every
#                              program the start-up began end at once
#   ssh_device.sh rekey DIR    gives the device a new host key (takes effect on the next start)
#
# "reboot" on the device powers it off the same way, a moment after it syncs. The device runs in
# a PID namespace of its own, so powering off touches nothing else; it holds no capability to
# set this machine's clock.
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
  shift 3
  address=127.0.0.1
  if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    address=$1
    shift
  fi
  system='' busybox=/bin/busybox netns=''
  while [ $# -gt 0 ]; do
    case $1 in
    --system) system=$2 ;;
    --busybox) busybox=$2 ;;
    --netns) netns=$2 ;;
    *) echo "ssh_device.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
  done
  mkdir -p -m 755 "$dir" "$root"
  rm -f "$dir/netns"
  [ -z "$netns" ] || echo "$netns" > "$dir/netns"
  if [ -n "$system" ]; then
    # The system stays as it is: what the device writes goes to its own layer.
    mountpoint -q "$root" && umount -R "$root"
    rm -rf "$dir/layer" "$dir/layer.work"
    mkdir -p -m 755 "$dir/layer" "$dir/layer.work"
    mount -t overlay overlay -o "lowerdir=$system,upperdir=$dir/layer,workdir=$dir/layer.work" "$root"
    # Its shell and tools come first on the path; the system's own programs stay.
    for d in proc sys dev dev/pts run root opt opt/bin usr/local/bin var/log; do mkdir -p -m 755 "$root/$d"; done
    mkdir -p -m 1777 "$root/tmp"
    for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
      # shellcheck disable=SC2086  # name, kind and numbers
      set -- $node
      [ -e "$root/dev/$1" ] || mknod -m 666 "$root/dev/$1" "$2" "$3" "$4"
    done
    # The terminals of this machine, for serial lines whose far end is a stand-in here.
    mountpoint -q "$root/dev/pts" || mount --bind /dev/pts "$root/dev/pts"
    cp "$busybox" "$root/usr/local/bin/busybox"
    tools=$root/usr/local/bin
    rm -f "$root/bin/sh"
    ln -s /usr/local/bin/busybox "$root/bin/sh"
  else
    for d in bin sbin usr usr/bin usr/sbin etc dev root opt opt/bin var var/log var/run; do mkdir -p -m 755 "$root/$d"; done
    mkdir -p -m 1777 "$root/tmp"
    cp "$busybox" "$root/bin/busybox"
    tools=$root/bin
  fi
  for applet in $("$tools/busybox" --list); do
    case $applet in busybox|reboot|halt|poweroff) continue ;; esac
    ln -sf busybox "$tools/$applet"
  done
  [ -e "$root/dev/null" ] || mknod -m 666 "$root/dev/null" c 1 3
  cat > "$root/etc/profile" <<'PROFILE'
export PS1='\w # '
echo "login $$" >> /var/log/logins
PROFILE
  # Over whatever the system had there (a link would take the text elsewhere).
  rm -f "$root/usr/sbin/fw_printenv" "$root/sbin/reboot"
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
  enter=
  [ -s "$dir/netns" ] && enter="nsenter --net=$(cat "$dir/netns")"
  proc=
  [ -d "$root/proc" ] && proc=--mount-proc=$root/proc
  # The device's init: its start-up, then its server. A request of busybox's reboot, halt or
  # poweroff (a signal to init; the shell runs them as its own applets once /proc is there) powers
  # the device off, as the reboot stand-in does.
  # shellcheck disable=SC2086,SC2016  # the optional words are one each; the script is the init's
  $enter setpriv --bounding-set=-sys_time unshare --pid --fork --kill-child $proc sh -c '
    for request in TERM:reboot USR1:halt USR2:poweroff; do
      trap "echo ${request#*:} >> \"\$1/var/log/power\"; exit 0" "${request%:*}"
    done
    [ -x "$1/etc/init.d/rcS" ] && chroot "$1" /etc/init.d/rcS </dev/null >>"$2/boot.log" 2>&1
    /usr/sbin/sshd -D -e -f "$3" &
    wait' boot "$root" "$dir" "$dir/sshd_config" </dev/null >/dev/null 2>>"$dir/sshd.log" &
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
