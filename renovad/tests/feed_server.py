#!/usr/bin/python3
"""A local package feed and image server for renovad's tests.

feed_server.py --dir D --port P [--cert C --key K] [--log F] [--fail-once PATH]...
Serves the files of D over HTTP (over TLS with --cert/--key). Each request is
appended to the log as "<path>" lines. A path given with --fail-once has its
first request dropped without an answer (the client sees an empty reply);
one given with --hang-once has its first request left unanswered.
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
            time.sleep(3600)
        if drop:
            self.close_connection = True
            return
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
sys.stdout.write("ready\n")
sys.stdout.flush()
server.serve_forever()
