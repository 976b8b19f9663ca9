#!/usr/bin/env python3
"""Connection flood for listener tests: opens COUNT TCP connections from SOURCE_ADDRESS to a
listener, from TASKS threads. SOURCE_ADDRESS may be a comma-separated list: the connections
then come from each address in turn.

Silent, without PAYLOAD: sends nothing on them. Prints "connected <n> refused <m>" once every
attempt is done, then holds the sockets until it is sent SIGTERM.

Active, with PAYLOAD (hex): sends it on each connection at once (an upload head, one OPTIONS,
one frame, one query); TRICKLE further connections send the bytes of TRICKLE_PAYLOAD (hex) one
at a time, one every TRICKLE_MS, over and over. Whatever the listener sends back is read and
dropped. Prints "connected <n> refused <m> closed <k>" once every attempt is done (closed:
connections the listener ended by then), then goes on trickling and holding the sockets until
it is sent SIGTERM.

    flood.py HOST PORT COUNT TASKS SOURCE_ADDRESS [PAYLOAD [TRICKLE TRICKLE_MS TRICKLE_PAYLOAD]]
"""
import resource
import signal
import socket
import sys
import threading


def raise_descriptor_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))


def open_one(host, port, source):
    """A connection from `source`, or None when it was refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.bind((source, 0))
        s.connect((host, port))
    except OSError:
        s.close()
        return None
    return s


def flood(host, port, count, tasks, source, payload):
    """Opens `count` connections from `tasks` threads, sending `payload` on each unless it is
    None; the sockets held and the count refused."""
    held = []
    refused = [0]
    lock = threading.Lock()
    sources = source.split(",")
    turn = [0]

    def next_source():
        with lock:
            turn[0] += 1
            return sources[turn[0] % len(sources)]

    def run(n):
        for _ in range(n):
            s = open_one(host, port, next_source())
            if s is None:
                with lock:
                    refused[0] += 1
                continue
            if payload is not None:
                try:
                    s.sendall(payload)
                except OSError:
                    pass
            with lock:
                held.append(s)

    per = count // tasks
    threads = [threading.Thread(target=run, args=(per + (1 if i < count % tasks else 0),)) for i in range(tasks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return held, refused[0]


def start_trickling(tricklers, trickle_s, trickle_payload, stop):
    def trickling():
        i = 0
        while not stop.wait(trickle_s):
            b = trickle_payload[i % len(trickle_payload):i % len(trickle_payload) + 1]
            i += 1
            for s in list(tricklers):
                try:
                    s.send(b)
                except OSError:
                    tricklers.remove(s)
                    s.close()

    if tricklers:
        threading.Thread(target=trickling, daemon=True).start()


def count_closed(held):
    """Drains what came back; a connection the listener ended reads as closed."""
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    closed += 1
                    break
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            closed += 1
    return closed


def main():
    host, port, count, tasks, source = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    active = len(sys.argv) > 6
    payload = bytes.fromhex(sys.argv[6]) if active else None
    trickle = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    trickle_s = int(sys.argv[8]) / 1000.0 if len(sys.argv) > 8 else 1.0
    trickle_payload = bytes.fromhex(sys.argv[9]) if len(sys.argv) > 9 else b"\r"
    raise_descriptor_limit(count + trickle + 64)

    # The trickling connections first, so they are the oldest when the flood comes.
    tricklers = [s for s in (open_one(host, port, source.split(",")[0]) for _ in range(trickle)) if s is not None]
    stop = threading.Event()
    start_trickling(tricklers, trickle_s, trickle_payload, stop)

    held, refused = flood(host, port, count, tasks, source, payload)
    if active:
        print("connected %d refused %d closed %d" % (len(held), refused, count_closed(held)), flush=True)
    else:
        print("connected %d refused %d" % (len(held), refused), flush=True)

    def quit_now(*_):
        stop.set()
        sys.exit(0)

    signal.signal(signal.SIGTERM, quit_now)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
