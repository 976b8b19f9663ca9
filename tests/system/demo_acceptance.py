#!/usr/bin/python3
"""scripts/demo as a newcomer meets it: the README's lines against the running demo, and what
they should show. The detector's boxes around the stand-in scene's vehicles in a frame of live0;
after the README's tracking line (scripts/demo-track) as written, the tracker's box on the vehicle
it names for 3 s of capture time (IoU at least 0.5 with where the scene drew it), then, once that
vehicle has driven out of the picture, the state line "false,true,..." on /register_tracking and
frames without the box; the gimbal's yaw turning as the flight
controller stand-in circles, its pitch -90 (the camera looks straight down); a photo whose EXIF
position lies within 1 m of the aircraft's; after Ctrl-C (SIGINT to the demo's process group)
nothing left running; and, in a second run, the gimbal board stand-in's end ending the demo,
which names it.

Where the vehicles were: the stand-in sensor draws each frame's capture time as a block code
(PAYLOAD_SENSOR_STAMP=1) and writes the vehicles' boxes under the same time to a file
(PAYLOAD_SENSOR_TRUTH); a decoded frame's code finds its line.

The demo runs in namespaces of its own, as the system test's payload does: network (its loopback
and a veth eth0), so its fixed ports are free and nothing leaves it; process, so "nothing left
running" is what this namespace still holds.

    demo_acceptance.py --repo DIR --build DIR --work DIR

Prints one line per check and ends with 0 when all passed, 77 when namespaces cannot be had here.
"""
import argparse
import collections
import json
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np

from checks import check, failures, wait_until

NET_SETUP = ("ip link set lo up && ip link add eth0 type veth peer name peer0 && "
             "ip addr add 192.168.144.108/24 dev eth0 && ip link set peer0 up && ip link set eth0 up && "
             "ip route add default via 192.168.144.1")
SKIP = 77
W, H = 1920, 1080
LIVE0 = "rtsp://127.0.0.1:8554/live0"
STAMP_BITS, STAMP_PER_ROW, STAMP_BLOCK, STAMP_MARGIN = 48, 24, 16, 16  # platform/sensors/stamp.h
EARTH_RADIUS_M = 6371008.8  # platform/aircraft/flight.h
RED_CLASS = 0  # the scene's first vehicle is the red one
MAX_LAG_S = 0.25  # how far the drawn tracking box may trail the frame it is drawn on
MAX_AIMS = 3  # a newcomer whose first try missed types the line again
LOST_AFTER_EXIT_S = 5  # from the vehicle's leaving to the lost line, on a busy machine
FRAMES_KEPT = 40  # 8 s of frames at 5 a second, 250 MB


def readme_curls(repo):
    """The command lines of the README's run section (curl and scripts/), as argument vectors."""
    with open(os.path.join(repo, "README.md")) as f:
        lines = [l.strip() for l in f if l.startswith("    curl ") or l.startswith("    scripts/demo-")]
    return [shlex.split(l) for l in lines]


def run_line(argv, cwd, env, seconds=60):
    """(exit status, output) of a README line that is not curl, run as typed in the repository."""
    r = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=seconds)
    return r.returncode, r.stdout + r.stderr


class StateLines:
    """The tracking state lines of /register_tracking?chn=0, each with the time it came.

    mountd registers for the same lines, and the newer registration takes them (the end of a
    stream withdraws whatever queue is registered then): while a tracker runs, writing a line
    every frame, a stream of ours that has gone quiet is closed and registered again."""

    QUIET_S = 2

    def __init__(self, api):
        self.api = api
        self.cond = threading.Condition()
        self.lines = []
        self.tracking = False
        self.closed = False
        self.registrations = 0
        self.heard = time.time()
        self.p = self._register()
        threading.Thread(target=self._watch, daemon=True).start()

    def _register(self):
        p = subprocess.Popen(["curl", "-sN", "http://%s/register_tracking?chn=0" % self.api], stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, start_new_session=True)
        self.registrations += 1
        threading.Thread(target=self._read, args=(p,), daemon=True).start()
        return p

    def _read(self, p):
        for raw in p.stdout:
            line = raw.decode(errors="replace").strip()
            with self.cond:
                self.heard = time.time()
                self.lines.append((self.heard, line))
                if line.startswith("false,"):
                    self.tracking = False
                self.cond.notify_all()

    @staticmethod
    def _end(p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
        p.wait()

    def _watch(self):
        with self.cond:
            while not self.closed:
                self.cond.wait(0.5)
                if not self.closed and self.tracking and time.time() - self.heard > self.QUIET_S:
                    self.heard = time.time()
                    self._end(self.p)
                    self.p = self._register()

    def tracker_started(self):
        """A tracker was started: from now on it writes a line every frame until it stops."""
        with self.cond:
            self.tracking = True
            self.heard = time.time()

    def since(self, t):
        with self.cond:
            return [(at, l) for at, l in self.lines if at >= t]

    def close(self):
        with self.cond:
            self.closed = True
            self.cond.notify_all()
            self._end(self.p)


def curl(argv, cwd, seconds=30):
    """(HTTP status, output) of a curl line; the status is written by curl itself."""
    r = subprocess.run(argv[:1] + ["-sS", "-w", "\n%{http_code}"] + argv[1:], cwd=cwd, capture_output=True,
                       text=True, timeout=seconds)
    out, _, code = r.stdout.rpartition("\n")
    return (int(code) if code.isdigit() else 0), out + r.stderr


# --- frames of live0 ---

class Frames:
    """Decoded frames of live0 at a few per second, each with its capture time read from its
    stamp (None when the code could not be read). A task of its own reads them as they come and
    keeps the last FRAMES_KEPT in order: while the checks look elsewhere (a minute of aiming on a
    busy machine) the stream does not back up behind the test, and a slow look at each frame
    still sees them one after the other."""

    def __init__(self, fps=5):
        self.p = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", LIVE0, "-an",
                                   "-vf", "fps=%d" % fps, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        self.cond = threading.Condition()
        self.kept = collections.deque(maxlen=FRAMES_KEPT)
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        size = W * H * 3
        try:
            while True:
                data = self.p.stdout.read(size)
                if len(data) != size:
                    break
                with self.cond:
                    self.kept.append(np.frombuffer(data, np.uint8).reshape(H, W, 3))
                    self.cond.notify_all()
        except (OSError, ValueError):
            pass
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def next(self, seconds=30):
        """The oldest frame kept (H x W x 3, B,G,R) and its stamp, or (None, None) when none came
        in time."""
        with self.cond:
            self.cond.wait_for(lambda: self.kept or self.ended, seconds)
            bgr = self.kept.popleft() if self.kept else None
        if bgr is None:
            return None, None
        return bgr, read_stamp(bgr)

    def close(self):
        # ffmpeg may be blocked on a full pipe, where it does not see a SIGTERM.
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
        self.p.wait()


def read_stamp(bgr):
    x0 = (W - STAMP_PER_ROW * STAMP_BLOCK - STAMP_MARGIN) // STAMP_BLOCK * STAMP_BLOCK
    y0 = (H - STAMP_BITS // STAMP_PER_ROW * STAMP_BLOCK - STAMP_MARGIN) // STAMP_BLOCK * STAMP_BLOCK
    us = 0
    for bit in range(STAMP_BITS):
        bx, by = x0 + bit % STAMP_PER_ROW * STAMP_BLOCK, y0 + bit // STAMP_PER_ROW * STAMP_BLOCK
        mean = bgr[by + 4:by + 12, bx + 4:bx + 12].mean()
        if 96 < mean < 160:
            return None
        us = us << 1 | (1 if mean >= 160 else 0)
    return us


class Truth:
    """The sensor's truth file: capture stamp -> the vehicles' boxes (x, y, w, h)."""

    def __init__(self, path):
        self.path = path
        self.read = []
        self.offset = 0

    def lines(self):
        """Every whole line so far; each look reads only what the file gained since the one before."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                gained = f.read()
        except OSError:
            return list(self.read)
        whole = gained[:gained.rfind(b"\n") + 1]
        self.offset += len(whole)
        for line in whole.decode().splitlines():
            parts = line.split()
            if len(parts) >= 3:
                self.read.append((int(parts[0]), [tuple(int(v) for v in p.split(",")) for p in parts[2:]]))
        return list(self.read)

    def at(self, stamp):
        for s, boxes in reversed(self.lines()):
            if s == stamp:
                return boxes
        return None

    def before(self, stamp, seconds):
        """The lines of the frames captured up to `seconds` before the stamp, the stamp's included."""
        return [(s, boxes) for s, boxes in self.lines() if stamp - seconds * 1e6 <= s <= stamp]


def log_times(text, needle):
    """The times (Unix seconds) of the log lines holding the needle: each begins with the local
    time of day and the source line, read as today's (yesterday's when that is nearer now)."""
    out = []
    now = time.time()
    day = time.mktime(time.localtime(now)[:3] + (0, 0, 0, 0, 0, -1))
    for m in re.finditer(r"(\d\d):(\d\d):(\d\d\.\d+) \S+:\d+: " + re.escape(needle), text):
        t = day + int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
        out.append(t - 86400 if t > now + 3600 else t)
    return out


def iou(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    iw = max(0, min(ax + aw, bx + bw) - max(ax, bx))
    ih = max(0, min(ay + ah, by + bh) - max(ay, by))
    inter = iw * ih
    union = aw * ah + bw * bh - inter
    return inter / union if union > 0 else 0


def red_mask(bgr):
    b, g, r = (bgr[..., i].astype(np.int16) for i in range(3))
    return (r > 170) & (g < 90) & (b < 90)


def green_box(bgr):
    """The tracker's box (pure green outline) in the frame, or None."""
    b, g, r = (bgr[..., i].astype(np.int16) for i in range(3))
    ys, xs = np.nonzero((g > 180) & (g - r > 100) & (g - b > 100))
    if len(xs) < 60:
        return None
    x0, x1 = np.percentile(xs, [0.5, 99.5])
    y0, y1 = np.percentile(ys, [0.5, 99.5])
    return (int(x0), int(y0), int(x1 - x0 + 1), int(y1 - y0 + 1))


def inside(box, margin):
    x, y, w, h = box
    return w > 0 and h > 0 and x >= margin and y >= margin and x + w <= W - margin and y + h <= H - margin


# --- the aircraft ---

def aircraft_track(log_text):
    """position(unix seconds) -> (lat, lon, alt) of the flight controller stand-in, from its circle line."""
    m = re.search(r"circle lat (\S+) lon (\S+) radius (\S+) m period (\S+) s alt (\S+) m from (\d+) ms", log_text)
    if not m:
        return None
    lat0, lon0, radius, period, alt = (float(m.group(i)) for i in range(1, 6))
    t0 = int(m.group(6)) / 1000

    def at(t):
        a = 2 * math.pi / period * (t - t0)
        north, east = radius * math.sin(a), radius * math.cos(a)
        lat = lat0 + math.degrees(north / EARTH_RADIUS_M)
        lon = lon0 + math.degrees(east / (EARTH_RADIUS_M * math.cos(math.radians(lat0))))
        return lat, lon, alt

    return at


def metres(lat1, lon1, lat2, lon2):
    north = math.radians(lat2 - lat1) * EARTH_RADIUS_M
    east = math.radians(lon2 - lon1) * EARTH_RADIUS_M * math.cos(math.radians(lat1))
    return math.hypot(north, east)


def exif(path):
    r = subprocess.run(["exiftool", "-j", "-n", "-GPSLatitude", "-GPSLongitude", "-GPSLatitudeRef", "-GPSLongitudeRef",
                        "-GPSAltitude", "-GPSImgDirection", "-UserComment", path], capture_output=True, text=True, timeout=30)
    try:
        return json.loads(r.stdout)[0]
    except (ValueError, IndexError):
        return {}


def gimbal_yaws(tags):
    """The gimbal's yaw in the earth frame and against the aircraft, as the photo carries them."""
    m = re.search(r"POD_YAW: (-?[0-9.]+)", str(tags.get("UserComment", "")))
    d = tags.get("GPSImgDirection")
    return (float(m.group(1)), float(d)) if m and d is not None else None


def others_running():
    """The processes of this namespace other than this one."""
    me = os.getpid()
    out = []
    for pid in os.listdir("/proc"):
        if pid.isdigit() and int(pid) != me:
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue
            if cmd:
                out.append("%s %s" % (pid, cmd))
    return out


def scenario(a):
    work = a.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    demo_dir = os.path.join(work, "demo")
    truth = Truth(os.path.join(work, "truth.txt"))
    env = dict(os.environ, DEMO_DIR=demo_dir, DEMO_BUILD=a.build, DEMO_NO_BUILD="1", PAYLOAD_SENSOR_STAMP="1",
               PAYLOAD_SENSOR_TRUTH=truth.path)
    for k in ("VISIOND_API_ADDR", "MOUNTD_VISIOND_URL", "PAYLOAD_ROOT", "DEMO_API_ADDR", "DEMO_RTSP_PORT"):
        env.pop(k, None)
    log_path = os.path.join(work, "demo.out")
    with open(log_path, "wb") as log:
        demo = subprocess.Popen([os.path.join(a.repo, "scripts/demo")], stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env, cwd=work, start_new_session=True)

    def demo_text():
        with open(log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def demo_file(name):
        try:
            with open(os.path.join(demo_dir, name), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    frames = None
    try:
        if not check("the demo starts and prints where to watch",
                     wait_until(lambda: "Ctrl-C stops it." in demo_text() or demo.poll() is not None, 180) and
                     demo.poll() is None, demo_text()[-2000:] + demo_file("visiond.log")[-2000:]):
            return 1
        curls = readme_curls(a.repo)
        by_path = {p: next((c for c in curls if any(p in w for w in c)), None)
                   for p in ("/start_detect", "/takephoto")}
        by_path["/start_tracking"] = next((c for c in curls if c[0] == "scripts/demo-track"), None)
        if not check("the README has the three lines", all(by_path.values()), curls):
            return 1

        # 1. Detection: the README's line answers 200, and the detector's red boxes show up
        # around the vehicles (away from the red vehicle itself).
        status, out = curl(by_path["/start_detect"], work)
        check("/start_detect answers 200", status == 200, out)
        frames = Frames()

        def red_boxes():
            bgr, stamp = frames.next()
            boxes = truth.at(stamp) if stamp is not None else None
            if bgr is None or boxes is None:
                return None
            red = red_mask(bgr)
            x, y, w, h = boxes[RED_CLASS]
            if w > 0:
                red[max(0, y - 8):y + h + 8, max(0, x - 8):x + w + 8] = False
            return int(red.sum()) if red.sum() > 150 else None

        got = wait_until(red_boxes, 90, 0)
        check("the detector's boxes are drawn in live0", got is not None)
        # Off, so the frames looked at next hold the tracker's box alone.
        status, out = curl([w.replace("/start_detect", "/stop_detect") for w in by_path["/start_detect"]], work)
        check("/stop_detect answers 200", status == 200, out)

        # 2. Tracking: the README's line as written, which names the vehicle it aims at. The
        # tracker's box must follow that vehicle for 3 s of capture; a try that missed (the
        # vehicle no longer under the box when the tracker began) is typed again.
        def start_tracking(line):
            before = log_times(demo_file("visiond.log"), "start========")
            sent = time.time()
            status, out = run_line(line, a.repo, env)
            states.tracker_started()
            started = wait_until(lambda: log_times(demo_file("visiond.log"), "start========")[len(before):], 20, 0.05)
            return status, out, sent, (started[0] if started else None)

        states = StateLines("127.0.0.1:8080")
        tries = []
        index = None
        followed = []
        for _ in range(MAX_AIMS):
            status, out, sent, started = start_tracking(by_path["/start_tracking"])
            m = re.search(r"tracking vehicle (\d+)", out)
            tries.append(out.strip())
            if status != 0 or not m or started is None:
                continue
            index = int(m.group(1))
            since = int((started + 0.1) * 1e6) % 2**48  # capture time from which the new box shows
            followed = []  # (stamp, IoU, tracker box, vehicle box, lag)
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                bgr, stamp = frames.next()
                if bgr is None:
                    break
                boxes = truth.at(stamp) if stamp is not None else None
                if boxes is None or stamp < since:
                    continue
                g = green_box(bgr)
                # The overlay draws the tracker's box for a frame it tracked onto the frames that
                # come through after it: the vehicle's box in the frame the tracker saw is the
                # one to match, a few frames back.
                overlap, lag = 0.0, None
                if g:
                    overlap, lag = max((iou(g, b[index]), (stamp - s) / 1e6) for s, b in truth.before(stamp, MAX_LAG_S))
                followed.append((stamp, overlap, g or "red %d" % red_mask(bgr).sum(), boxes[index], lag))
                if overlap < 0.5:
                    break  # missed: type the line again
                shown = [f[0] for f in followed if isinstance(f[2], tuple)]
                if shown and shown[-1] - shown[0] >= 3e6:
                    break
            shown = [f for f in followed if isinstance(f[2], tuple)]
            if shown and shown[-1][0] - shown[0][0] >= 3e6 and min(f[1] for f in shown) >= 0.5:
                break
        check("the README's tracking line starts the tracker on a vehicle", index is not None, tries)
        shown = [f for f in followed if isinstance(f[2], tuple)]
        span = (shown[-1][0] - shown[0][0]) / 1e6 if shown else 0
        worst = min((f[1] for f in shown), default=0)
        detail = "tries %s: %s" % (tries, [(round(f[1], 2), f[2], f[3], f[4]) for f in followed])
        print("     tries: %d" % len(tries), flush=True)
        check("the tracking box is seen over 3 s", span >= 3 and len({f[0] for f in shown}) >= 3, detail)
        check("the tracking box stays on the vehicle (IoU >= 0.5)", shown and worst >= 0.5, detail)
        moved = 0
        if followed:
            (x0, y0, _, _), (x1, y1, _, _) = followed[0][3], followed[-1][3]
            moved = math.hypot(x1 - x0, y1 - y0)
        check("the vehicle moved while it was followed", moved > 20, moved)

        # 3. The vehicle drives out of the picture (the scene wraps it round to the opposite
        # edge: its centre jumps): a lost line comes, then frames without the box.
        if index is not None and shown:
            def exit_stamp():
                lines = [l for l in truth.lines() if l[0] >= shown[-1][0]]
                for (s0, b0), (s1, b1) in zip(lines, lines[1:]):
                    c0 = (b0[index][0] + b0[index][2] / 2, b0[index][1] + b0[index][3] / 2)
                    c1 = (b1[index][0] + b1[index][2] / 2, b1[index][1] + b1[index][3] / 2)
                    if abs(c1[0] - c0[0]) > W / 2 or abs(c1[1] - c0[1]) > H / 2:
                        return s1
                return None

            left = wait_until(exit_stamp, 120, 0.2)
            check("the tracked vehicle leaves the picture", left is not None)
            track_started = started or sent
            lost = wait_until(lambda: [x for x in states.since(track_started) if x[1].startswith("false,true,")],
                              60, 0.1)
            check("a lost state line comes after the vehicle left", lost is not None,
                  "%d registrations: %s" % (states.registrations, states.since(track_started)[-20:]))
            if left is not None and lost:
                # The stamps are wall-clock microseconds modulo 2^48.
                now_us = int(time.time() * 1e6)
                left_at = time.time() - ((now_us - left) % 2**48) / 1e6
                after = lost[0][0] - left_at
                print("     lost line %.2f s after the vehicle left" % after, flush=True)
                check("the lost line comes soon after the vehicle left", -1 <= after <= LOST_AFTER_EXIT_S, after)
                running = [l for _, l in states.since(track_started) if l.startswith("true,")]
                check("state lines came while the vehicle was tracked", len(running) >= 10, len(running))
                # Frames captured a moment after the loss show no box.
                clear_from = int((lost[0][0] + 0.5) * 1e6) % 2**48

                def clear_frames():
                    bgr, stamp = frames.next()
                    if bgr is None or stamp is None or stamp < clear_from:
                        return None
                    return "box" if green_box(bgr) else "clear"

                seen = [wait_until(clear_frames, 30, 0) for _ in range(5)]
                check("after the loss the overlay shows no tracker box", seen == ["clear"] * 5, seen)
        states.close()
        frames.close()
        frames = None

        # 4. The photo: the README's line writes it; its position is the aircraft's.
        track = wait_until(lambda: aircraft_track(demo_file("aircraft.log")), 20)
        check("the flight controller stand-in flies", track is not None, demo_file("aircraft.log"))
        photo_line = by_path["/takephoto"]
        out_name = photo_line[photo_line.index("-o") + 1] if "-o" in photo_line else None
        check("the photo line names its file", out_name is not None, photo_line)

        def photo():
            before = time.time()
            status, out = curl(photo_line, work)
            after = time.time()
            if status != 200 or not out_name:
                return None
            tags = exif(os.path.join(work, out_name))
            if "GPSLatitude" not in tags or "GPSLongitude" not in tags:
                return None
            return tags, before, after

        def near_aircraft():
            got = photo()
            if not got or not track:
                return None
            tags, before, after = got
            lat = tags["GPSLatitude"] * (-1 if tags.get("GPSLatitudeRef") in ("S", "South") else 1)
            lon = tags["GPSLongitude"] * (-1 if tags.get("GPSLongitudeRef") in ("W", "West") else 1)
            # The aircraft's positions from a few seconds before the request to its answer.
            t, best = before - 3, None
            while t <= after:
                p = track(t)
                d = metres(lat, lon, p[0], p[1])
                best = d if best is None else min(best, d)
                t += 0.02
            return (best, tags) if best is not None and best <= 1 else None

        near = wait_until(near_aircraft, 60, 0.5)
        check("the photo's EXIF position is within 1 m of the aircraft's", near is not None, photo())

        # 5. The gimbal board's angles move as the aircraft circles: its yaw in the earth frame
        # when it follows the heading, its yaw against the aircraft when it holds its own.
        got = photo()
        first = gimbal_yaws(got[0]) if got else None
        # The gimbal stand-in looks straight down, as the scene is drawn.
        m = re.search(r"POD_PITCH: (-?[0-9.]+)", str(got[0].get("UserComment", ""))) if got else None
        check("the gimbal's pitch is -90 (looking straight down)", m and abs(float(m.group(1)) + 90) <= 1,
              got[0].get("UserComment") if got else None)

        def yaw_moved():
            got = photo()
            now = gimbal_yaws(got[0]) if got else None
            return now if now and first and max(abs(a - b) for a, b in zip(now, first)) >= 1 else None

        check("the gimbal board's angles move", first and wait_until(yaw_moved, 60, 1) is not None, first)
    finally:
        if frames:
            frames.close()
        # Ctrl-C: SIGINT to the demo's process group, as a terminal sends it.
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGINT)
        try:
            demo.wait(60)
        except subprocess.TimeoutExpired:
            pass
        ended = demo.poll() is not None
        check("Ctrl-C ends the demo", ended, demo_text()[-1000:])
        if not ended:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    # What the demo started ends after it, later on a busy machine: the last look is kept.
    left = []

    def all_ended():
        left[:] = others_running()
        return not left

    wait_until(all_ended, 30, 0.2)
    check("nothing is left running", not left, left)

    # 6. One of the demo's programs ending (the gimbal board stand-in here) ends the demo: it
    # names the program and stops the others.
    log_path = os.path.join(work, "demo2.out")
    with open(log_path, "wb") as log:
        demo = subprocess.Popen([os.path.join(a.repo, "scripts/demo")], stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env, cwd=work, start_new_session=True)
    try:
        up = wait_until(lambda: "Ctrl-C stops it." in demo_text() or demo.poll() is not None, 180)
        board = [p.split()[0] for p in others_running() if "/gimbal_board " in p]
        if check("the demo starts again", up and demo.poll() is None and len(board) == 1, board):
            os.kill(int(board[0]), signal.SIGTERM)
            try:
                demo.wait(60)
            except subprocess.TimeoutExpired:
                pass
            check("the gimbal board's end ends the demo", demo.poll() is not None, demo_text()[-1000:])
            check("the demo says which program ended", "the gimbal board stand-in ended" in demo_text(),
                  demo_text()[-1000:])
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    left = others_running()
    check("nothing is left running after it", not left, left)
    print("done, %d failed" % len(failures), flush=True)
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    for k in ("repo", "build", "work"):
        ap.add_argument("--" + k, required=True)
    inner = os.environ.get("DEMO_ACCEPTANCE_NS") == "1"
    a = ap.parse_args(json.loads(os.environ["DEMO_ACCEPTANCE_ARGS"]) if inner else None)
    if not inner:
        if subprocess.run(["unshare", "-rn", "--pid", "--fork", "--mount-proc", "true"],
                          capture_output=True).returncode != 0:
            print("network namespaces are not permitted here")
            return SKIP
        env = dict(os.environ, DEMO_ACCEPTANCE_NS="1", DEMO_ACCEPTANCE_ARGS=json.dumps(sys.argv[1:]))
        return subprocess.call(["unshare", "-rn", "--pid", "--fork", "--mount-proc", "sh", "-c",
                                NET_SETUP + ' && exec "$0" "$@"', sys.executable, os.path.abspath(__file__)], env=env)
    return scenario(a)


if __name__ == "__main__":
    sys.exit(main())
