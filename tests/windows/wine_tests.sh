#!/bin/sh
# The Windows build's tests under Wine, against the peers the Linux tests use: a running mountd
# for discovery, and the fake payload of tests/peers/sshdevice (OpenSSH, chroot tree) for the
# upgrade and its failures. Run by scripts/build-windows as
#
#   run_in_netns.sh xvfb-run -a wine_tests.sh BIN MOUNTD OUT
#
# BIN holds reflasher_wine_test.exe and the DLLs of the zip, MOUNTD is the Linux mountd, OUT gets
# results.txt and the window's screenshot. WINEPREFIX must be held by the caller alone: the
# wineserver started here makes every socket of the Windows programs, so it has to run in this
# namespace. WINE_TESTS_NATIVE=1 runs a Linux build of the same program instead (BIN holds
# reflasher_wine_test), to try the harness without Wine.
set -eu
[ "${SSHDEVICE_NETNS:-}" = 1 ] || { echo "wine_tests.sh: run inside run_in_netns.sh" >&2; exit 2; }
bin=$1
mountd=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
sshdevice=$here/../peers/sshdevice/ssh_device.sh
device=/run/devices/payload
password=583920
work=$(mktemp -d /tmp/reflasher-wine.XXXXXX)
results=$out/results.txt
mkdir -p "$out"
: >"$results"

if [ "${WINE_TESTS_NATIVE:-}" = 1 ]; then
  drive=
  runner=
  program=$bin/reflasher_wine_test
  screen=xcb
else
  drive=Z:
  runner=wine
  program=$bin/reflasher_wine_test.exe
  screen=windows
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mountd_pid=
cleanup() {
  [ -z "$mountd_pid" ] || kill "$mountd_pid" 2>/dev/null || true
  "$sshdevice" stop "$device" 2>/dev/null || true
  if [ -n "$runner" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
[ -z "$runner" ] || wineserver -p

say() { echo "$*" | tee -a "$results"; }

# run_case NAME [VAR=VALUE...]: one test function of the Windows program, with its window lines.
failed=0
run_case() {
  name=$1
  shift
  log=$work/$name.log
  if (cd "$work" && env QT_QPA_PLATFORM=offscreen "$@" timeout 300 $runner "$program" "$name") \
      >"$log" 2>&1; then
    say "PASS $name"
  else
    say "FAIL $name"
    failed=1
    tail -n 30 "$log" | tee -a "$results"
  fi
  sed -n 's/^QINFO *: [^ ]* window: /    /p' "$log" | tee -a "$results"
}

intact() {
  if [ "$(cat "$device/root/opt/bin/mountd" 2>/dev/null)" = "old mountd" ] && [ -f "$device/root/opt/bin/kvo/kvo_config.json" ]; then
    say "    device /opt/bin intact"
  else
    say "    device /opt/bin CHANGED"
    failed=1
  fi
}

# What the cases read: firmware packages (a zip, and one that is not), the key files.
mkdir -p "$work/stage/kvo/ipc" "$work/firmware" "$work/keys"
printf '#!/bin/sh\n' >"$work/stage/kvo/ipc/camera_kvo.sh"
printf 'kestrum 2.3.1' >"$work/stage/kvo/version"
printf 'new mountd kestrum 2.3.1' >"$work/stage/mountd"
(cd "$work/stage" && zip -qr "$work/firmware/kestrum.kvo" .)
head -c 4096 /dev/zero | tr '\0' x >"$work/firmware/kestlin.kvo"
printf 'v2.3.1\n' >"$work/firmware/version.txt"
keys='key = 00112233445566778899aabbccddeeff\niv = 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n'
(umask 077 && printf "$keys" >"$work/keys/private")
(umask 022 && printf "$keys" >"$work/keys/shared" && chmod 644 "$work/keys/shared")

common="REFLASHER_TEST_WORK=$drive$work REFLASHER_TEST_DEVICE=$drive$device/root
  REFLASHER_KNOWN_HOSTS=$drive$work/known_hosts REFLASHER_WF_KEY=$drive$work/no_wf_key REFLASHER_SSH_PASSWORD=$password REFLASHER_SSH_TIMEOUT_S=30"

# shellcheck disable=SC2086
run_case theKeyFileIsTakenOnlyWhenItsOwnersAlone $common

# Discovery: mountd on eth0 192.168.144.108 (a veth pair of this namespace), the built-in keys.
ip link add eth0 type veth peer name peer0
ip addr add 192.168.144.108/24 dev eth0
ip link set peer0 up
ip link set eth0 up
ip route add default via 192.168.144.1
root=$work/payload
mkdir -p "$root/proc/ax_proc" "$root/sys/class/thermal/thermal_zone0" "$root/opt/bin/kvo/ipc" "$root/tmp"
echo 'ax uid: 0x0123456789abcdef' >"$root/proc/ax_proc/uid"
echo 48250 >"$root/sys/class/thermal/thermal_zone0/temp"
printf '{"Cameratype": 49}' >"$root/opt/bin/kvo/kvo_config.json"
printf '[{"Src": "vin://imx415"}]' >"$root/opt/bin/kvo/ipc/imx415.json"
echo 0 >"$root/opt/bin/kvo/zone_set"
(cd "$root" && PAYLOAD_ROOT=$root PAYLOAD_CLOCK=virtual PAYLOAD_NET_APPLY=log exec "$mountd") \
  >"$work/mountd.out" 2>&1 &
mountd_pid=$!
# shellcheck disable=SC2086
run_case aRunningMountdIsFoundByItsBroadcast $common
kill "$mountd_pid" 2>/dev/null || true
wait "$mountd_pid" 2>/dev/null || true
mountd_pid=

# The upgrade and its failures against the fake payload.
"$sshdevice" create "$device" "$password"
"$sshdevice" start "$device"
# shellcheck disable=SC2086
run_case aFullUpgradeEndsWithTheReboot $common QT_QPA_PLATFORM=$screen REFLASHER_SCREENSHOT_FILE="$drive$out/reflasher-window.png"
"$sshdevice" start "$device"  # back after its reboot

# shellcheck disable=SC2086
run_case aDamagedPackageIsFoundBeforeAnythingIsRemoved $common
intact

rm -rf "$device/root/tmp"
echo "not a folder" >"$device/root/tmp"
# shellcheck disable=SC2086
run_case aFailedUploadStopsTheUpgrade $common
intact
rm -f "$device/root/tmp"
mkdir -m 1777 "$device/root/tmp"

"$sshdevice" stop "$device"
"$sshdevice" rekey "$device"
"$sshdevice" start "$device"
# shellcheck disable=SC2086
run_case aChangedHostKeyIsRefusedAndNothingSent $common
intact

[ -f "$out/reflasher-window.png" ] && say "screenshot: $out/reflasher-window.png"
exit $failed
