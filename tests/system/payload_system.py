#!/usr/bin/env python3
"""The whole payload on one PC, driven the way an aircraft, a ground station and a maintainer
would: visiond with a stand-in sensor channel and a file channel, mountd with the gimbal board
and lens emulators on pseudo-terminals and a node-mavlink flight controller on the aircraft's
serial line, a wf ground station, curl on the camera API, ffprobe on RTSP, exiftool on a photo,
the user protocol over TCP and reflasher's own window finding the device.

The scenario runs in namespaces of its own: network (eth0 at 192.168.144.108/24 on a veth pair),
so visiond's API takes port 80 and mountd finds it at its default address and nothing leaves it;
process, so mountd sees only this visiond and nothing outlives the run; mount, so the SD card
folder is a mount point. The machine's clock is never touched (PAYLOAD_CLOCK=virtual).

    payload_system.py --visiond P --mountd P --gimbal P --lens P --finder P --peers DIR
                      --node-dir DIR --work DIR

Prints one line per check ("ok" or "FAIL") and ends with status 0 when all passed, 77 when
namespaces or node-mavlink cannot be had here.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import tty
import urllib.request

from checks import check, failures, wait_until

DEVICE = "192.168.144.108"
NET_SETUP = ("ip link set lo up && ip link add eth0 type veth peer name peer0 && "
             "ip addr add 192.168.144.108/24 dev eth0 && ip link set peer0 up && ip link set eth0 up && "
             "ip route add default via 192.168.144.1")
SKIP = 77
WF_KEY = "00112233445566778899aabbccddeeff"
ANSWER_S = 30  # for one answer of mountd's: a busy machine can be slow, and a record command sent again toggles
WF_IV = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
FC = {"lat": 31.2304567, "lon": 121.4737012, "alt": 123.4, "att": (0.05, -0.04, 0.8)}


class Proc:
    """A child with its standard output and error in a log file of the run."""

    def __init__(self, name, argv, work, env=None, cwd=None, stdin=None, pass_fds=()):
        self.name = name
        self.argv = argv
        self.log = os.path.join(work, name + ".log")
        self._spawn(env, cwd, stdin, pass_fds)

    def _spawn(self, env, cwd, stdin, pass_fds):
        self.env, self.cwd, self.stdin_kind, self.pass_fds = env, cwd, stdin, pass_fds
        out = open(self.log, "ab")
        self.p = subprocess.Popen(self.argv, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                  stdin=stdin if stdin is not None else subprocess.DEVNULL, pass_fds=pass_fds,
                                  start_new_session=True)
        out.close()

    def restart(self):
        self._spawn(self.env, self.cwd, self.stdin_kind, self.pass_fds)

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def count(self, needle):
        return self.text().count(needle)

    def wait_for(self, needle, seconds=30, count=1):
        return wait_until(lambda: self.count(needle) >= count or not self.alive() and self.count(needle) >= count,
                          seconds) is not None

    def alive(self):
        return self.p.poll() is None

    def signal(self, sig):
        if self.alive():
            os.killpg(self.p.pid, sig)

    def stop(self):
        if self.alive():
            self.signal(signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.signal(signal.SIGKILL)
                self.p.wait()


def run(argv, seconds=60, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=seconds, **kw)


def http(path, seconds=15):
    """(status, body bytes) of a camera API request, (0, error text) when it failed."""
    try:
        with urllib.request.urlopen("http://127.0.0.1" + path, timeout=seconds) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        return 0, str(e).encode()


def ffprobe_stream(url):
    r = run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,width,height", "-of", "json", url], 30)
    try:
        s = json.loads(r.stdout)["streams"][0]
        return s["codec_name"], s["width"], s["height"]
    except (ValueError, KeyError, IndexError):
        return None


def decoded_frames(path):
    r = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=nb_read_frames", "-of", "default=nw=1:nk=1", path], 60)
    try:
        return int(r.stdout.strip().splitlines()[0])
    except (ValueError, IndexError):
        return 0


# The user private protocol over TCP port 2332: a status request and commands.
def crc(data):
    import binascii
    return binascii.crc_hqx(bytes(data), 0)


def user_request(cmd=0, status=False):
    f = bytearray(72)
    f[0:2] = b"\xa8\xe5"
    struct.pack_into("<H", f, 2, 72)
    if status:
        f[30] = 1
    f[69] = cmd
    struct.pack_into(">H", f, 70, crc(f[:70]))
    return bytes(f)


class UserLink:
    def __init__(self):
        self.s = None

    def ask(self, frame):
        """The reply to one request, None when none came."""
        for _ in range(2):
            try:
                if self.s is None:
                    self.s = socket.create_connection((DEVICE, 2332), timeout=ANSWER_S)
                self.s.sendall(frame)
                self.s.settimeout(ANSWER_S)
                data = b""
                while len(data) < 4 or len(data) < struct.unpack_from("<H", data, 2)[0]:
                    piece = self.s.recv(1024)
                    if not piece:
                        raise OSError("closed")
                    data += piece
                    while len(data) >= 2 and data[0:2] != b"\x8a\x5e":
                        data = data[1:]
                return data
            except OSError:
                if self.s:
                    self.s.close()
                self.s = None
        return None

    def command(self, cmd):
        """The reply to a command; a frame without one goes first, as mountd acts on a command
        repeated in consecutive frames once."""
        self.status()
        return self.ask(user_request(cmd))

    def status(self):
        r = self.ask(user_request(status=True))
        return r if r and len(r) >= 67 and r[37] == 1 else None


def setup_root(root, work, clip):
    def write(path, text, mode=0o644):
        p = root + path
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, mode)

    write("/proc/ax_proc/uid", "ax uid: 0x0123456789abcdef\n")
    write("/sys/class/thermal/thermal_zone0/temp", "48250\n")
    write("/opt/bin/kvo/kvo_config.json", json.dumps({"Cameratype": 31, "Configname": "imx415.json", "Gimbalchn": 1,
                                                       "Opticalenable": 1, "Maxdigital": 8}))
    write("/opt/bin/kvo/zone_set", "0\n")
    write("/opt/site/wf_key", "key = %s\niv = %s\n" % (WF_KEY, WF_IV), 0o600)
    config = [
        {"Src": "vin://imx415?width=1920&height=1080", "Rtsp": True, "RtspPath": "live0", "Dvr": True,
         "Type": "h264", "Bitrate": 4096, "RcMode": "cbr", "Framerate": 30, "Width": 1920, "Height": 1080,
         "InfoOsd": True, "DigitalZoom": 1, "OpticalZoom": 1,
         "Track": {"Enable": True, "Algorithm": "kcf", "LostThreshold": 30}},
        {"Src": "file://" + clip, "Rtsp": True, "RtspPath": "live1", "Type": "h264", "Bitrate": 2048,
         "RcMode": "cbr", "Framerate": 30, "Width": 1280, "Height": 720, "DigitalZoom": 1, "OpticalZoom": 1},
    ]
    write("/opt/bin/kvo/ipc/imx415.json", json.dumps(config, indent=2))
    # The camera service script mountd runs after it rewrote visiond's configuration: here the
    # test restarts visiond itself, so the script only says it ran.
    write("/opt/bin/kvo/ipc/camera_kvo.sh", "#!/bin/sh\necho camera service ran\n", 0o755)
    for d in ("/mnt/mmc/VID", "/mnt/mmc/IMG", "/tmp", "/dev"):
        os.makedirs(root + d, exist_ok=True)
    vdir = os.path.join(work, "visiond")
    os.makedirs(vdir, exist_ok=True)
    with open(os.path.join(vdir, "streamserver.json"), "w") as f:
        json.dump({"listen": "127.0.0.1", "rtsp": {"enabled": True, "port": 8554, "udp": True, "tcp": True},
                   "client_queue_kib": 8192, "rtmp": {"enabled": False}, "http_flv": {"enabled": False},
                   "http_ts": {"enabled": False}, "hls": {"enabled": False}}, f)
    link = os.path.join(vdir, "ffmpeg")
    if not os.path.lexists(link):
        os.symlink(shutil.which("ffmpeg"), link)
    return vdir


def node_mavlink(dir_):
    if os.path.exists(os.path.join(dir_, "node_modules/node-mavlink/package.json")):
        return True
    if not shutil.which("npm"):
        return False
    os.makedirs(dir_, exist_ok=True)
    pkg = os.path.join(dir_, "package.json")
    if not os.path.exists(pkg):
        with open(pkg, "w") as f:
            f.write('{"name": "system-flight-controller", "private": true}\n')
    r = run(["npm", "install", "--prefix", dir_, "--no-audit", "--no-fund", "node-mavlink"], 300, cwd=dir_)
    return r.returncode == 0


def newest(folder, suffix):
    names = [n for n in os.listdir(folder) if n.endswith(suffix)]
    return max((os.path.join(folder, n) for n in names), key=os.path.getmtime) if names else None


def zoomed(factor):
    """visiond's channel 0 configuration once its zoom is the factor."""
    status, body = http("/get_config?chn=0")
    if status != 200:
        return None
    try:
        c = json.loads(body)
    except ValueError:
        return None
    return c if abs(c.get("OpticalZoom", 1) * c.get("DigitalZoom", 1) - factor) < 0.15 else None


def scenario(a):
    work = a.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    root = os.path.join(work, "root")
    clip = os.path.join(work, "clip.mp4")
    run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "20",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30", clip], 120)
    vdir = setup_root(root, work, clip)
    # visiond records only onto a mounted SD card: the folder becomes a mount point of its own.
    sd = root + "/mnt/mmc"
    if run(["mount", "--bind", sd, sd], 10).returncode != 0:
        check("the SD card folder is mounted", False)
    procs = []
    env = dict(os.environ, PAYLOAD_ROOT=root, PAYLOAD_CLOCK="virtual", PAYLOAD_NET_APPLY="log")
    env.pop("VISIOND_API_ADDR", None)
    env.pop("MOUNTD_VISIOND_URL", None)

    try:
        board = Proc("gimbal_board", [a.gimbal, "--link", root + "/dev/ttyS1", "--verbose"], work)
        lens = Proc("lens_emulator", [a.lens, "--link", root + "/dev/ttyS3", "--log", work + "/lens_commands.log"],
                    work)
        procs += [board, lens]
        check("gimbal board emulator on its terminal", board.wait_for("listening on"), board.text())
        check("lens emulator on its terminal", lens.wait_for("lens: pty"), lens.text())

        # The aircraft's serial line: the flight controller holds the master.
        master, slave = os.openpty()
        tty.setraw(slave)
        os.symlink(os.ttyname(slave), root + "/dev/ttyS4")
        fc = Proc("flight_controller", ["node", os.path.join(a.here, "flight_controller.js")], work,
                  env=dict(os.environ, NODE_PATH=os.path.join(a.node_dir, "node_modules"), FC_FD=str(master)),
                  stdin=subprocess.PIPE, pass_fds=(master,))
        procs.append(fc)

        visiond = Proc("visiond", [a.visiond, "-c", root + "/opt/bin/kvo/ipc/imx415.json"], work, env=env, cwd=vdir)
        procs.append(visiond)
        check("visiond builds its pipelines and serves its API", visiond.wait_for("camera control API on", 60),
              visiond.text()[-2000:])
        mountd = Proc("mountd", [a.mountd], work, env=env, cwd=root)
        procs.append(mountd)
        check("mountd starts", wait_until(lambda: mountd.alive() and os.path.getsize(mountd.log) > 0, 20) is not None)

        # The streams, as a viewer on the ground sees them.
        check("channel 0 streams H.264 1920x1080", ffprobe_stream("rtsp://127.0.0.1:8554/live0") == ("h264", 1920, 1080),
              ffprobe_stream("rtsp://127.0.0.1:8554/live0"))
        check("channel 1 streams H.264 1280x720", ffprobe_stream("rtsp://127.0.0.1:8554/live1") == ("h264", 1280, 720))

        # The flight controller meets the gimbal; its position and heading reach a photo's tags.
        check("the flight controller hears the gimbal", fc.wait_for("gimbal heartbeat", 30), fc.text())

        def photo_tags():
            status, body = http("/takephoto?chn=0")
            if status != 200:
                return None
            path = os.path.join(work, "photo.jpg")
            with open(path, "wb") as f:
                f.write(body)
            r = run(["exiftool", "-j", "-n", "-GPSLatitude", "-GPSLongitude", "-GPSAltitude", "-UserComment", path], 30)
            try:
                t = json.loads(r.stdout)[0]
            except (ValueError, IndexError):
                return None
            near = abs(t.get("GPSLatitude", 0) - FC["lat"]) < 1e-5 and abs(t.get("GPSLongitude", 0) - FC["lon"]) < 1e-5
            return t if near else None

        tags = wait_until(photo_tags, 30, 0.5)
        check("the aircraft's position is in the photo's GPS tags", tags is not None)
        if tags:
            check("the aircraft's altitude is the photo's", abs(tags.get("GPSAltitude", 0) - FC["alt"]) < 0.05, tags)
        # The aircraft's attitude goes to the gimbal board with every command frame.
        check("the aircraft's attitude reaches the gimbal", board.wait_for(
            "angle=%d,%d,%d" % tuple(int(v * 18000 / 3.141592653589793) for v in FC["att"]), 10))

        # The flight controller points the gimbal; the photo then carries the gimbal's pitch.
        # A flight controller repeats its mount command; mountd acts on the second of a kind.
        for n in (1, 2):
            fc.p.stdin.write(b"mount -30 0 0\n")
            fc.p.stdin.flush()
            check("DO_MOUNT_CONTROL %d accepted" % n, fc.wait_for("ack 205 0", 10, n), fc.text()[-500:])
        check("the gimbal board is told the pitch", board.wait_for("pitch{go_zero=0 work_mode=1 op_type=0 op_value=3000}",
                                                                   10))

        def pod_pitch():
            t = photo_tags()
            m = re.search(r"POD_PITCH: (-?[0-9.]+)", str(t.get("UserComment", ""))) if t else None
            return float(m.group(1)) if m and abs(abs(float(m.group(1))) - 30) < 1 else None

        check("the commanded pitch is in the photo's tags", wait_until(pod_pitch, 30, 0.5) is not None,
              photo_tags())

        # The ground station: zoom to 3.0 reaches the lens and visiond's configuration.
        sys.path.insert(0, a.peers)
        import wf_client
        wf = wf_client.Wf(bytes.fromhex(WF_KEY), bytes.fromhex(WF_IV))
        gs = wf_client.tcp_connect(DEVICE, time.time() + 30)
        check("the ground station connects", gs is not None)
        if gs:
            gs.sendall(wf.seal(1, *wf_client.command(9, 1, bytes([3]) + struct.pack("<h", 30))))

            # The lens log: "rx" commands, "tx" replies. A zoom-to-position (81 01 04 47 0p 0q 0r 0s
            # FF) is followed, once the motor got there, by a position reply with the same digits.
            def lens_lines():
                try:
                    with open(work + "/lens_commands.log") as f:
                        return f.read().splitlines()
                except OSError:
                    return []

            def lens_arrived():
                lines = lens_lines()
                goto = [i for i, l in enumerate(lines) if l.startswith("rx 81 01 04 47 ")]
                if not goto:
                    return None
                digits = lines[goto[-1]].split()[5:9]
                return ("tx 90 50 " + " ".join(digits) + " FF") in lines[goto[-1]:]

            check("the zoom reaches visiond's configuration", wait_until(lambda: zoomed(3.0), 30, 0.5) is not None,
                  http("/get_config?chn=0")[1][:400])
            def wf_zoom():
                got = wf_client.tcp_ask(wf, gs, wf_client.query(1), 3)
                return got if got and got[0] == 1 and struct.unpack_from("<H", got[2], 42)[0] == 30 else None

            check("the ground station's gimbal status reports the zoom", wait_until(wf_zoom, 20, 0.5) is not None)
            check("the lens motor reaches the zoom position", wait_until(lens_arrived, 20, 0.2) is not None,
                  lens_lines()[-5:])

            # A tracking box from the ground station starts visiond's tracker; its state comes back.
            # A small box keeps the tracker at the camera's pace on a busy PC.
            track_box = lambda: gs.sendall(wf.seal(2, *wf_client.command(17, 2, bytes([48, 48, 52, 52, 2]))))
            track_box()
            check("the tracker starts", visiond.wait_for("start========", 20), visiond.text()[-1000:])
            # The tracker's state line comes back through mountd: "tracking running" in the status.
            # mountd gives a tracker a grace of some gimbal cycles to report running and otherwise
            # stops it, which a busy PC's tracker can miss: the box is asked for again then, as a
            # ground station's operator would, a few seconds after the last try.
            user = UserLink()
            seen = []
            asked = [time.monotonic()]
            def tracking():
                s = user.status()
                seen[:] = [s.hex() if s else "no status"]
                if s and s[6] & 0x01:
                    return s
                if time.monotonic() - asked[0] > 4:
                    track_box()
                    asked[0] = time.monotonic()
                return None
            st = wait_until(tracking, 60, 0.2)
            def lines(proc, *needles):
                return [l[-160:] for l in proc.text().splitlines()
                        if any(n in l for n in needles) and not l.startswith("track_ctrl:")][-12:]
            # What each side saw of it: mountd's requests and track link, its cycles in tracking,
            # and visiond's tracker.
            check("the tracker's state returns in the status", st is not None,
                  "last status %s; mountd: %s, %d cycles tracking; visiond: %s" % (
                      seen[0] if seen else "none", lines(mountd, "track", "wf cmd:11"),
                      mountd.count("track_ctrl:"), lines(visiond, "start====", "Tracker]", "tracking")))
            gs.close()

        # Recording started and stopped over the user protocol gives a file ffprobe decodes.
        user = UserLink()
        r = user.command(33)
        check("record command answered", r is not None and r[69] == 33, r.hex() if r else "no reply")
        rec = lambda: (lambda s: int(s[1]) if s[0] == 200 and s[1].strip().isdigit() else 0)(http("/is_recording?chn=0"))
        check("visiond records", wait_until(lambda: rec() >= 1, 30, 0.3) is not None)
        # However slowly a busy PC records: its cut fragments hold 31 pictures before the stop.
        growing = lambda: (lambda v: v if v and decoded_frames(v) > 30 else None)(newest(root + "/mnt/mmc/VID", ".mp4"))
        check("the recording grows", wait_until(growing, 90, 1) is not None)
        user.command(33)
        check("the recording stops", wait_until(lambda: rec() == 0, 20, 0.3) is not None)
        video = newest(root + "/mnt/mmc/VID", ".mp4")
        check("the recording decodes", video is not None and decoded_frames(video) > 30, video)

        # Fault: visiond killed during a recording, then started again.
        user.command(33)
        first = video
        check("visiond records again", wait_until(lambda: rec() >= 1, 30, 0.3) is not None)
        # Fragments are cut at every key frame and at least every second: what was cut before the
        # kill (a few fragments, however long a busy PC takes for them) still decodes after it.
        again = lambda: (lambda v: v if v and v != first and decoded_frames(v) >= 60 else None)(
            newest(root + "/mnt/mmc/VID", ".mp4"))
        video = wait_until(again, 90, 1)
        cut = decoded_frames(video) if video else 0
        visiond.signal(signal.SIGKILL)
        visiond.p.wait()
        check("mountd reports the camera lost", mountd.wait_for("has been crashed", 20, 2), mountd.text()[-1000:])
        frames = decoded_frames(video) if video else 0
        check("the cut recording decodes up to its last fragment", cut >= 60 and frames >= cut,
              "%s: %d frames, %d before the kill" % (video, frames, cut))
        visiond.restart()
        check("visiond comes back", visiond.wait_for("camera control API on", 60, 2))
        # mountd meets the new visiond: its links come back and a ground-station zoom reaches it again.
        gs = wf_client.tcp_connect(DEVICE, time.time() + 30)
        if check("the ground station connects again", gs is not None):
            def zoom_again():
                gs.sendall(wf.seal(3, *wf_client.command(9, 5, bytes([3]) + struct.pack("<h", 20))))
                return wait_until(lambda: zoomed(2.0), 2, 0.2)

            check("mountd drives the restarted visiond", wait_until(zoom_again, 30, 0) is not None,
                  mountd.text()[-1000:])
            gs.close()

        # Fault: the gimbal board silent for 3 s sets the fault bit, which clears when it speaks again.
        board.signal(signal.SIGSTOP)
        time.sleep(3)  # the fault under test is three seconds of silence
        fault = wait_until(lambda: (lambda s: s if s and s[41] & 0x80 else None)(user.status()), 10, 0.2)
        board.signal(signal.SIGCONT)
        check("a silent gimbal sets the fault bit", fault is not None)
        check("the fault bit clears", wait_until(lambda: (lambda s: s and not s[41] & 0x80)(user.status()), 15, 0.2)
              is not None)

        # Fault: 1 MiB of noise on the aircraft's line; the next good frame is answered.
        fc.p.stdin.write(b"noise 1048576\n")
        fc.p.stdin.flush()
        check("the noise went out", fc.wait_for("noise sent", 120))
        before = fc.count("got 285")
        fc.p.stdin.write(b"ask285\n")
        fc.p.stdin.flush()
        check("the next good frame is answered", fc.wait_for("got 285", 10, before + 1))
        check("mountd and visiond still run", mountd.alive() and visiond.alive())

        # The maintainer's tool finds the device from its broadcast.
        r = run([a.finder, "20"], 60, env=dict(os.environ, REFLASHER_WF_KEY=root + "/opt/site/wf_key",
                                               REFLASHER_KNOWN_HOSTS=work + "/known_hosts"))
        check("reflasher finds the device", r.returncode == 0 and r.stdout.strip().endswith("/" + DEVICE), r.stdout)
    finally:
        for p in reversed(procs):
            if p.alive():
                p.signal(signal.SIGCONT)
            p.stop()
    # Under the sanitizers a report in any program's log is a failure of its own.
    reports = [p.name for p in procs if re.search(r"ERROR: (Address|Leak)Sanitizer|runtime error:", p.text())]
    check("no sanitizer report from any program", not reports, reports)
    print("done, %d failed" % len(failures), flush=True)
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    for k in ("visiond", "mountd", "gimbal", "lens", "finder", "peers", "node-dir", "work"):
        ap.add_argument("--" + k, required=True)
    inner = os.environ.get("PAYLOAD_SYSTEM_NS") == "1"
    a = ap.parse_args(json.loads(os.environ["PAYLOAD_SYSTEM_ARGS"]) if inner else None)
    a.here = os.path.dirname(os.path.abspath(__file__))
    if os.environ.get("PAYLOAD_SYSTEM_NS") != "1":
        if run(["unshare", "-rn", "--pid", "--fork", "--mount-proc", "true"], 10).returncode != 0:
            print("network namespaces are not permitted here")
            return SKIP
        if not node_mavlink(a.node_dir):
            print("node-mavlink cannot be installed here")
            return SKIP
        # The arguments go in the environment: mountd takes any command line naming visiond for
        # visiond itself.
        env = dict(os.environ, PAYLOAD_SYSTEM_NS="1", PAYLOAD_SYSTEM_ARGS=json.dumps(sys.argv[1:]))
        # A process namespace too: mountd looks for visiond by name, and other visionds may run here.
        return subprocess.call(["unshare", "-rn", "--pid", "--fork", "--mount-proc", "sh", "-c", NET_SETUP + ' && exec "$0" "$@"', sys.executable,
                                os.path.abspath(__file__)], env=env)
    return scenario(a)


if __name__ == "__main__":
    sys.exit(main())
