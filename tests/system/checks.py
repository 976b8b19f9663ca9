"""What the system scenarios share: one line per check and the wait with a deadline."""
import os
import time

failures = []

# Instrumented builds run several times slower: their tests' deadlines stretch as much.
TIME_SCALE = max(1, int(os.environ.get("PAYLOAD_TEST_TIME_SCALE", "1") or 1))


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (": " + str(detail) if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(name)
    return ok


def wait_until(pred, seconds, step=0.1):
    """pred's first true value within the time (scaled for slow builds), else None."""
    end = time.monotonic() + seconds * TIME_SCALE
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            return None
        time.sleep(step)
