#!/usr/bin/python3
"""A central system that answers every SOAP request with canned bytes framed
one way (or not at all), for the transport's failure table.

Usage: replayer.py MODE [DUMP_DIR]   (each request's body is written to
DUMP_DIR/<n>.xml when given; prints {"port": n} first, then one JSON line per
request: {"ev": "request", "action": "/X", "bytes": n})
Modes: good, split, lower, chunked, closedelim, fault, silence, close, oversize.
"""
import json
import re
import socket
import sys
import threading
import time

MODE = sys.argv[1]
DUMP = sys.argv[2] if len(sys.argv) > 2 else None
COUNT = [0]
LOCK = threading.Lock()


def body_for(action):
    op = action.strip("/")
    elem = op[0].lower() + op[1:] + "Response"
    inner = ""
    if op == "Authorize":
        inner = "<idTagInfo><status>Accepted</status></idTagInfo>"
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
            '<%s xmlns="urn://Ocpp/Cs/2015/10/">%s</%s></s:Body></s:Envelope>' % (elem, inner, elem)).encode()


FAULT = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
         b'<s:Fault><s:Code><s:Value>s:Sender</s:Value></s:Code><s:Reason><s:Text xml:lang="en">'
         b'canned fault</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>')


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    a = re.search(rb'action="([^"]*)"', head)
    return (a.group(1).decode() if a else ""), head + b"\r\n\r\n" + body


def serve(conn):
    try:
        action, raw = read_request(conn)
        if action is None:
            return
        if DUMP:
            with LOCK:
                COUNT[0] += 1
                with open("%s/%d.xml" % (DUMP, COUNT[0]), "wb") as f:
                    f.write(raw.partition(b"\r\n\r\n")[2])
        print(json.dumps({"ev": "request", "action": action, "bytes": len(raw)}), flush=True)
        body = body_for(action)
        ct = b"Content-Type: application/soap+xml; charset=utf-8\r\n"
        if MODE == "good":
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + ct + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        elif MODE == "split":
            whole = b"HTTP/1.1 200 OK\r\n" + ct + b"Content-Length: %d\r\n\r\n" % len(body) + body
            for part in (whole[:30], whole[30:-40], whole[-40:]):
                conn.sendall(part)
                time.sleep(0.1)
        elif MODE == "lower":
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + ct.lower() + b"content-length: %d\r\n\r\n" % len(body) + body)
        elif MODE == "chunked":
            half = len(body) // 2
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + ct + b"Transfer-Encoding: chunked\r\n\r\n")
            for part in (body[:half], body[half:]):
                conn.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
                time.sleep(0.05)
            conn.sendall(b"0\r\n\r\n")
        elif MODE == "closedelim":
            conn.sendall(b"HTTP/1.0 200 OK\r\n" + ct + b"\r\n" + body)
        elif MODE == "fault":
            conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\n" + ct + b"Content-Length: %d\r\n\r\n" % len(FAULT)
                         + FAULT)
        elif MODE == "silence":
            time.sleep(30)
        elif MODE == "close":
            pass
        elif MODE == "oversize":
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + ct + b"Content-Length: 1500000\r\n\r\n")
            try:
                for _ in range(1500):
                    conn.sendall(b"x" * 1000)
            except OSError:
                pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(json.dumps({"port": srv.getsockname()[1]}), flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
