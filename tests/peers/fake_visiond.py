#!/usr/bin/env python3
"""A scripted stand-in of visiond's camera control API for mountd's tests and nothing else.

Serves HTTP/1.1 with kept-alive connections on 127.0.0.1:PORT and writes what it sees into DIR:
  requests.log  "<client port> <path and query>" per request
  uploads.log   "<path> <monotonic seconds> <line>" per uploaded line
Streams send their lines cut into two pieces each, 100 ms apart. get_config answers DIR/config.json
(or "[]"). The process leaves at once (connections dropped) when DIR/down appears.

    fake_visiond.py DIR PORT
"""
import http.server
import os
import sys
import threading
import time

DIR = sys.argv[1]
PORT = int(sys.argv[2])
LOCK = threading.Lock()

STREAMS = {
    "/register_tracking": [b"true,fal", b"se,0.500,0.250\n"],
    "/register_report_af": [b"123", b"45,6,7\n"],
    "/register_report_ae": [b"3", b"21\n"],
}


def log(name, text):
    with LOCK, open(os.path.join(DIR, name), "a") as f:
        f.write(text + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype=None):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        log("requests.log", "%d %s" % (self.client_address[1], self.path))
        path = self.path.split("?", 1)[0]
        if path in STREAMS:
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while True:
                for piece in STREAMS[path]:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                    time.sleep(0.05)
        elif path in ("/upload_uavinfo", "/upload_lens_info"):
            self.read_upload(path)
            self.reply(200)
        elif path == "/get_config":
            try:
                with open(os.path.join(DIR, "config.json"), "rb") as f:
                    body = f.read()
            except OSError:
                body = b"[]"
            self.reply(200, body, "application/json")
        elif path == "/is_recording":
            self.reply(200, b"0", "text/plain")
        else:
            self.reply(200)

    def read_upload(self, path):
        partial = b""
        while True:
            size_line = self.rfile.readline()
            if not size_line:
                return
            size = int(size_line.strip().split(b";")[0], 16)
            if size == 0:
                self.rfile.readline()
                return
            partial += self.rfile.read(size)
            self.rfile.readline()
            while b"\n" in partial:
                line, partial = partial.split(b"\n", 1)
                log("uploads.log", "%s %.3f %s" % (path, time.monotonic(), line.decode()))

    do_GET = do_POST = handle_any


def watch():
    while not os.path.exists(os.path.join(DIR, "down")):
        time.sleep(0.05)
    os._exit(0)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", PORT), Handler)
    threading.Thread(target=watch, daemon=True).start()
    log("fake.log", "up")
    server.serve_forever()
