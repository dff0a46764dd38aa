#!/usr/bin/python3
"""A local package feed and image server for renovad's tests.

feed_server.py --dir D --port P [--cert C --key K] [--log F] [--fail-once PATH]...
Serves the files of D over HTTP (over TLS with --cert/--key). Each request is
appended to the log as "<path>" lines. A path given with --fail-once has its
first request dropped without an answer (the client sees an empty reply);
one given with --hang-once has its first request answered without end, a
byte every 200 ms (never stalled, never done). A path
given with --huge announces 2,034,237,440 bytes and sends zeros for as long
as the client reads, --endless sends zeros without announcing a length, and
--stall announces 1 MiB, sends 1000 bytes and then nothing; each logs
"<path> sent <n>" when the client goes.
Writes "ready" to standard output once it listens.
"""
import argparse
import http.server
import ssl
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--dir", required=True)
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--log")
ap.add_argument("--fail-once", action="append", default=[])
ap.add_argument("--hang-once", action="append", default=[])
ap.add_argument("--huge", action="append", default=[])
ap.add_argument("--endless", action="append", default=[])
ap.add_argument("--stall", action="append", default=[])
args = ap.parse_args()

lock = threading.Lock()
fail_once = set(args.fail_once)
hang_once = set(args.hang_once)


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=args.dir, **kw)

    def log_message(self, fmt, *a):
        pass

    def do_GET(self):
        with lock:
            if args.log:
                with open(args.log, "a") as f:
                    f.write(self.path + "\n")
            drop = self.path in fail_once
            fail_once.discard(self.path)
            hang = self.path in hang_once
            hang_once.discard(self.path)
        if hang:
            return self.trickle()
        if drop:
            self.close_connection = True
            return
        if self.path in args.huge or self.path in args.endless or self.path in args.stall:
            return self.stream()
        super().do_GET()

    def trickle(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        try:
            for _ in range(18000):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.2)
        except OSError:
            pass

    def stream(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if self.path in args.huge:
            self.send_header("Content-Length", "2034237440")
        elif self.path in args.stall:
            self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        sent = 0
        chunk = bytes(65536)
        try:
            if self.path in args.stall:
                self.wfile.write(bytes(1000))
                self.wfile.flush()
                sent = 1000
                # Nothing more until the client gives up.
                while self.connection.recv(1):
                    pass
            else:
                while True:
                    self.wfile.write(chunk)
                    sent += len(chunk)
        except OSError:
            pass
        if args.log:
            with lock, open(args.log, "a") as f:
                f.write("%s sent %d\n" % (self.path, sent))


server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
sys.stdout.write("ready\n")
sys.stdout.flush()
server.serve_forever()
