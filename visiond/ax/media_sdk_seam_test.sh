#!/bin/sh
# visiond's SDK wrappers built against an installed media SDK instead of the in-tree target: the
# stand-in is installed into a folder as a vendor's SDK would be laid out, a build of the project
# is configured with PAYLOAD_MEDIA_SDK pointing there, and the wrappers and two of their tests
# are built and run. The build folder is kept between runs, so a second run rebuilds only what
# changed (and the compiler cache serves the rest).
#
# usage: media_sdk_seam_test.sh <cmake> <source dir> <build dir> <work dir> <generator> [cmake -D...]
set -eu
cmake=$1 src=$2 build=$3 work=$4 generator=$5
shift 5
sdk=$work/sdk
sub=$work
wrappers="visiond_sys visiond_pool visiond_ivps visiond_npu visiond_joint visiond_venc visiond_vdec visiond_vo
          visiond_vin visiond_mipi visiond_isp visiond_sensor"
tests="ax_sys_test ax_pool_test"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --component mediasdk --prefix "$sdk"
[ -f "$sdk/include/ax_sys_api.h" ] || fail "no include/ax_sys_api.h in the installed SDK"
[ -f "$sdk/lib/libax_mediasdk.so" ] || fail "no lib/libax_mediasdk.so in the installed SDK"

"$cmake" -S "$src" -B "$sub" -G "$generator" -DPAYLOAD_MEDIA_SDK="$sdk" "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
grep -q "visiond's media SDK: $sdk" "$work/configure.log" || fail "the build did not take PAYLOAD_MEDIA_SDK"
# Whatever an earlier run left of the in-tree library goes, so the build below must not remake it.
rm -f "$sub/platform/mediasdk/libax_mediasdk.so"
# shellcheck disable=SC2086
"$cmake" --build "$sub" -j 2 --target $wrappers $tests >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; fail "build"; }

# Every wrapper source compiled with the installed headers and without the stand-in's own.
python3 - "$sub/compile_commands.json" "$src" "$sdk" <<'EOF'
import json, os, sys
commands, src, sdk = sys.argv[1], sys.argv[2], sys.argv[3]
wrappers = [e for e in json.load(open(commands))
            if os.path.realpath(e["file"]).startswith(os.path.realpath(src) + "/visiond/ax/")
            and not e["file"].endswith("_test.cpp") and "/testing/" not in e["file"]
            and "/visiond/ax/ax/" not in e["file"] and "/visiond/ax/osd/" not in e["file"]]
if len(wrappers) < 12:
    sys.exit("FAIL: only %d wrapper sources in compile_commands.json" % len(wrappers))
for e in wrappers:
    line = e.get("command") or " ".join(e["arguments"])
    if sdk + "/include" not in line:
        sys.exit("FAIL: %s compiled without %s/include" % (e["file"], sdk))
    if "platform/mediasdk/include" in line:
        sys.exit("FAIL: %s compiled with the in-tree SDK headers" % e["file"])
print("%d wrapper sources compiled against %s/include" % (len(wrappers), sdk))
EOF

# Linked with the installed library and not the in-tree one, which this build never made.
[ ! -e "$sub/platform/mediasdk/libax_mediasdk.so" ] || fail "the in-tree SDK library was built"
for t in $tests; do
  bin=$(find "$sub/visiond/ax" -type f -name "$t" | head -n 1)
  [ -n "$bin" ] || fail "$t not built"
  resolved=$(ldd "$bin" | awk '$1 == "libax_mediasdk.so" { print $3 }')
  [ "$resolved" = "$sdk/lib/libax_mediasdk.so" ] || fail "$t loads libax_mediasdk.so from '$resolved'"
  "$bin" || fail "$t failed against the installed SDK"
done
echo "visiond's wrappers built, linked and ran against $sdk"
