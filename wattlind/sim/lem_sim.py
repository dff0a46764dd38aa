#!/usr/bin/python3
"""A LEM DCBM 400/600 DC meter over HTTP on the loopback interface.

    lem_sim.py --port-file <file> --live <file> [--settings <file>]
               [--requests <file>] [--fail <file>]

Listens on an ephemeral port of 127.0.0.1 and writes the port number to the
port file once it accepts connections. GET /v1/status answers a fixed
status; GET /v1/livemeasure and GET /v1/settings answer the text of the live
and settings files as they are at that moment (so a test can change the
values, or make the reply invalid). PUT /v1/settings, POST /v1/legal and
PUT /v1/legal?transactionId=N are recorded, one JSON line each with method,
path, content_type and body, in the requests file; while the fail file
exists they answer 500.
"""
import argparse
import json
import os
from http.server import BaseHTTPRequestHandler, HTTPServer

ARGS = None


class Meter(BaseHTTPRequestHandler):
    def reply(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):  # noqa: N802 (the library's name)
        if self.path == "/v1/status":
            self.reply(json.dumps({"ipAddress": "127.0.0.1", "meterId": "LEM-SIM-1",
                                   "time": "2026-12-14T18:00:00Z"}))
        elif self.path == "/v1/livemeasure":
            with open(ARGS.live, encoding="utf-8") as f:
                self.reply(f.read())
        elif self.path == "/v1/settings" and ARGS.settings:
            with open(ARGS.settings, encoding="utf-8") as f:
                self.reply(f.read())
        else:
            self.send_error(404)

    def write_request(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        known = (self.command == "PUT" and self.path == "/v1/settings") or \
            (self.command == "POST" and self.path == "/v1/legal") or \
            (self.command == "PUT" and self.path.startswith("/v1/legal?transactionId="))
        if not known:
            self.send_error(404)
            return
        if ARGS.requests:
            with open(ARGS.requests, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "content_type": self.headers.get("Content-Type", ""),
                                    "body": body}) + "\n")
        if ARGS.fail and os.path.exists(ARGS.fail):
            self.send_error(500)
            return
        self.reply("")

    def do_PUT(self):  # noqa: N802
        self.write_request()

    def do_POST(self):  # noqa: N802
        self.write_request()

    def log_message(self, fmt, *args):
        pass


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--live", required=True)
    ap.add_argument("--settings")
    ap.add_argument("--requests")
    ap.add_argument("--fail")
    ARGS = ap.parse_args()
    server = HTTPServer(("127.0.0.1", 0), Meter)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
