"""A hostile MQTT broker for the skyrelay tests (plain sockets, or TLS).

    hostile_broker.py <port> <log file> <go file> [<cert file> <key file>]

With a certificate and its key it speaks TLS.

Accepts connections one after another and answers each CONNECT with a
CONNACK. Once the go file exists it sends, on the connection then open, a
PUBLISH whose fixed header announces 256 MiB, and streams its body until the
client drops the connection; the log gets "connected", "go" and
"dropped after <n> bytes" lines.
"""
import os
import socket
import ssl
import sys
import time

port, log, go = int(sys.argv[1]), sys.argv[2], sys.argv[3]
tls = None
if len(sys.argv) > 5:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[4], sys.argv[5])


def note(text):
    with open(log, "a") as f:
        f.write(text + "\n")


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(4)
note("ready")
announced = 0x0FFFFFFF  # the largest remaining length: 256 MiB - 1
header = bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F])
chunk = b"\0\x05topic" + b"x" * (1 << 20)
while True:
    conn, _ = srv.accept()
    if tls:
        try:
            conn.settimeout(5)
            conn = tls.wrap_socket(conn, server_side=True)
        except OSError as e:
            note("handshake failed: %s" % e)
            conn.close()
            continue
    conn.settimeout(0.05)
    try:
        conn.recv(4096)  # CONNECT
    except socket.timeout:
        pass
    conn.sendall(bytes([0x20, 0x02, 0x00, 0x00]))
    note("connected")
    sent = 0
    try:
        while not os.path.exists(go):
            try:
                if conn.recv(4096) == b"":
                    raise ConnectionError("closed")
            except socket.timeout:
                pass
        note("go")
        conn.settimeout(5)
        conn.sendall(header)
        while sent < announced:
            conn.sendall(chunk)
            sent += len(chunk)
        note("sent it all")
    except (OSError, ConnectionError):
        note("dropped after %d bytes" % sent)
    conn.close()
    os.path.exists(go) and os.unlink(go)
