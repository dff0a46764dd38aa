#!/usr/bin/python3
"""A small HTTP(S) server on 127.0.0.1 for the reachability probe's tests.

    probe_server.py <log file> [<cert> <key>]

Prints its port on standard output, then serves:
    /status/<code>[/<body bytes>]   that status with a body of that size
    /redirect/<n>                   a chain of n redirections to /status/200/2000
    /scheme                         a redirection to an ftp:// URL
    /close                          closes the connection without an answer
    /huge/<name>                    announces 2,034,237,440 bytes, sends zeros
    /endless/<name>                 sends zeros without a length, without end
    /stall/<name>                   announces 1 MiB, sends 1000 bytes, then nothing
The last three log "sent <n>" when the client goes.
Every request line and its headers are appended to the log file.
"""
import http.server
import socket
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(sys.argv[1], "a") as f:
            f.write(self.requestline + "\n" + str(self.headers) + "\n")
        parts = self.path.split("?")[0].strip("/").split("/")
        if parts[0] == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if parts[0] in ("huge", "endless", "stall"):
            return self.stream(parts[0])
        if parts[0] == "redirect":
            n = int(parts[1])
            target = "/redirect/%d" % (n - 1) if n > 1 else "/status/200/2000"
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "scheme":
            self.send_response(302)
            self.send_header("Location", "ftp://127.0.0.1/x")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        code = int(parts[1]) if len(parts) > 1 else 200
        size = int(parts[2]) if len(parts) > 2 else 0
        body = b"w" * size
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code not in (204, 304):
            self.wfile.write(body)


    def stream(self, kind):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Connection", "close")
        if kind == "huge":
            self.send_header("Content-Length", "2034237440")
        elif kind == "stall":
            self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        sent = 0
        try:
            if kind == "stall":
                self.wfile.write(bytes(1000))
                self.wfile.flush()
                sent = 1000
                while self.connection.recv(1):
                    pass
            else:
                chunk = bytes(65536)
                while True:
                    self.wfile.write(chunk)
                    sent += len(chunk)
        except OSError:
            pass
        with open(sys.argv[1], "a") as f:
            f.write("sent %d\n" % sent)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
