#!/usr/bin/env python3
"""Connection flood for listener tests: opens N TCP connections from a given source address to
a listener, from several threads, and sends nothing on them. Prints "connected <n> refused <m>"
once every attempt is done, then holds the sockets until it is sent SIGTERM.

    flood.py HOST PORT COUNT TASKS SOURCE_ADDRESS
"""
import resource
import signal
import socket
import sys
import threading


def main():
    host, port, count, tasks, source = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    held = []
    refused = [0]
    lock = threading.Lock()

    def run(n):
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            try:
                s.bind((source, 0))
                s.connect((host, port))
            except OSError:
                s.close()
                with lock:
                    refused[0] += 1
                continue
            with lock:
                held.append(s)

    per = count // tasks
    threads = [threading.Thread(target=run, args=(per + (1 if i < count % tasks else 0),)) for i in range(tasks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("connected %d refused %d" % (len(held), refused[0]), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
