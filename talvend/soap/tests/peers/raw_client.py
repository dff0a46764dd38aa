#!/usr/bin/python3
"""Sends one ClearCache request to the station's SOAP server framed one way
and prints what comes back ("reply <status line>" or "closed").

Usage: raw_client.py PORT MODE   modes: whole, split, chunked, lower,
oversize, gone (sends and closes at once), hold N (N idle connections
first, kept open while the request goes on an N+1-th), slow N SECONDS (N
connections that each send a request a byte at a time and never finish it;
meanwhile the request goes, again and again on a new connection while the
server refuses it, until it is answered or SECONDS have passed; then prints
how many slow connections the server closed).
"""
import select
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
MODE = sys.argv[2]
BODY = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
        b'xmlns:cp="urn://Ocpp/Cp/2015/10/"><s:Header><cp:chargeBoxIdentity>CB 1</cp:chargeBoxIdentity>'
        b'</s:Header><s:Body><cp:clearCacheRequest/></s:Body></s:Envelope>')
HEAD = b'POST / HTTP/1.1\r\nHost: station\r\nContent-Type: application/soap+xml; action="/ClearCache"\r\n'


def connect():
    s = socket.create_connection(("127.0.0.1", PORT))
    s.settimeout(5)
    return s


def answer(s):
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return "reply " + data.split(b"\r\n", 1)[0].decode() if data else "closed"


def dribble(s, stop, closed):
    """Sends the request a byte every 0.1 s until the server closes the
    connection (counted in closed) or stop is set."""
    msg = HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY
    for i in range(len(msg) - 1):  # all but the last byte
        if stop.wait(0.1):
            return
        try:
            if select.select([s], [], [], 0)[0] and not s.recv(4096):
                raise ConnectionResetError
            s.send(msg[i:i + 1])
        except OSError:
            closed.append(s)
            return


held = []
s = connect() if MODE not in ("hold", "slow") else None
if MODE == "whole":
    s.sendall(HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
elif MODE == "split":
    msg = HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY
    for part in (msg[:20], msg[20:150], msg[150:]):
        s.sendall(part)
        time.sleep(0.1)
elif MODE == "lower":
    s.sendall(HEAD.lower() + b"content-length: %d\r\n\r\n" % len(BODY) + BODY)
elif MODE == "chunked":
    s.sendall(HEAD + b"Transfer-Encoding: chunked\r\n\r\n")
    for part in (BODY[:100], BODY[100:]):
        s.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
        time.sleep(0.05)
    s.sendall(b"0\r\n\r\n")
elif MODE == "oversize":
    s.sendall(HEAD + b"Content-Length: 2000000\r\n\r\n")
    try:
        for _ in range(2000):
            s.sendall(b"x" * 1000)
    except OSError:
        pass
elif MODE == "gone":
    s.sendall(HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
    s.close()
    print("gone")
    sys.exit(0)
elif MODE == "hold":
    held = [connect() for _ in range(int(sys.argv[3]))]
    time.sleep(0.3)
    s = connect()
    s.sendall(HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
elif MODE == "slow":
    stop, closed = threading.Event(), []
    slow = [connect() for _ in range(int(sys.argv[3]))]
    threads = [threading.Thread(target=dribble, args=(c, stop, closed)) for c in slow]
    for t in threads:
        t.start()
    deadline = time.monotonic() + float(sys.argv[4])
    got = "closed"
    while got == "closed" and time.monotonic() < deadline:
        s = connect()
        try:
            s.sendall(HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
            got = answer(s)
        except OSError:
            pass
        s.close()
        time.sleep(0.05)
    # The rest of them are closed by their own time-outs, before the deadline.
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stop.set()
    for t in threads:
        t.join()
    print(got, flush=True)
    print("slow closed %d" % len(closed), flush=True)
    sys.exit(0)
print(answer(s), flush=True)
