#!/usr/bin/python3
"""A LEM DCBM 400/600 DC meter over HTTP on the loopback interface.

    lem_sim.py --port-file <file> --live <file>

Listens on an ephemeral port of 127.0.0.1 and writes the port number to the
port file once it accepts connections. GET /v1/status answers a fixed
status; GET /v1/livemeasure answers the text of the live file as it is at
that moment (so a test can change the values, or make the reply invalid).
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
        else:
            self.send_error(404)

    def log_message(self, fmt, *args):
        pass


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--live", required=True)
    ARGS = ap.parse_args()
    server = HTTPServer(("127.0.0.1", 0), Meter)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
