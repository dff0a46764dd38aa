#!/usr/bin/python3
"""A central system (or a proxy in front of one) that never lets a
WebSocket link come up, on 127.0.0.1.

    broken_cs.py --port N --mode MODE [--hold S]

MODE says how every connection ends:
    accept-close   closed as soon as it is accepted
    request-close  closed once the request line of the handshake is in
    silent         the handshake is read and never answered; the connection
                   is closed after --hold seconds (0, the default: never)
    http-error     the handshake is answered 503 Service Unavailable

Standard output: one JSON line per event: {"ev":"listening","port":N},
{"ev":"accepted","n":k} for the k-th connection, {"ev":"closed","n":k}.
Ends on SIGTERM, closing what is open.
"""
import json
import signal
import socket
import sys
import threading


def say(**event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def read_until(conn, mark, limit=65536):
    data = b""
    while mark not in data and len(data) < limit:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, n, mode, hold):
    try:
        if mode == "request-close":
            read_until(conn, b"\r\n")
        elif mode == "http-error":
            if read_until(conn, b"\r\n\r\n") is not None:
                conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
        elif mode == "silent":
            conn.settimeout(hold if hold > 0 else None)
            try:
                while conn.recv(4096):
                    pass
            except socket.timeout:
                pass
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        say(ev="closed", n=n)


def main():
    args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
    port = int(args.get("--port", "0"))
    mode = args.get("--mode", "accept-close")
    hold = float(args.get("--hold", "0"))
    if mode not in ("accept-close", "request-close", "silent", "http-error"):
        sys.exit("broken_cs.py: unknown mode " + mode)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    say(ev="listening", port=server.getsockname()[1])
    n = 0
    while True:
        conn, _ = server.accept()
        n += 1
        say(ev="accepted", n=n)
        if mode == "accept-close":
            conn.close()
            say(ev="closed", n=n)
            continue
        threading.Thread(target=serve, args=(conn, n, mode, hold), daemon=True).start()


if __name__ == "__main__":
    main()
