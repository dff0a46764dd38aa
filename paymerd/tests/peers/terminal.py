#!/usr/bin/python3
"""A simulated card payment terminal speaking H24 frames over TCP.

It connects to the payment daemon (which listens) and answers each request
by a script; every frame received is logged as one JSON line.

  terminal.py --host 127.0.0.1 [--port 4455] [--script script.json] [--log log.jsonl]

Script (JSON), all members optional:
  {"answers": {"<request>": [[answer, ...], [answer, ...], ...]},
   "connect": true, "retry": true}
With "retry", a connection the daemon closes before sending anything (the
terminal slot is taken) is made again after 0.2 s, as the terminal does.
<request> is one of info, lastop, preauth, sale, reversal, refusal, cancel,
ack. The n-th request of a kind gets the n-th list; once the lists run out,
the last one is used again. A kind not in the script gets the accept-all
answer. An answer is:
  "ACK" "EOT" "NACK" "SYN" "SYN_H" "SYN_CD"        control frames
  {"class": "C", "trade": 1234567}                     terminal information
  {"class": "C", "lastop": "P", "opn": 123}            last operation
  {"class": "A", "opn": 123, "uid": 42, "nsm": 8}      accepted
  {"class": "D", "code": "0204", "nsm": 9, "mark": "K#"}  declined
  {"sleep": 0.5}                                       pause
  {"merge": [answer, ...]}                             several frames, one write
  {"split": answer}                                    one frame in two writes
  "silent"                                             ignore the request
  "close"                                              drop the connection
  "reconnect"                                          drop it and connect again
Standard library only.
"""
import argparse
import json
import socket
import sys
import time

STX, ETX, EOT, NACK, ACK, SYN = 0x02, 0x03, 0x04, 0x05, 0x06, 0x16


def frame(body: bytes) -> bytes:
    body = body + bytes([ETX])
    return bytes([STX]) + b"%04d" % len(body) + body


def control(ctl: int, extra: bytes = b"0") -> bytes:
    return frame(b"01" + bytes([ctl]) + extra)


def answer_frame(a: dict) -> bytes:
    # A fixed-layout answer: fields at the offsets the daemon reads.
    buf = bytearray(b" " * 99)
    buf[5:7] = b"01"
    buf[7:10] = b"600"
    buf[10:11] = a["class"].encode()
    buf[11:23] = b"19KorvantaCP"

    def put(off: int, text: str):
        data = text.encode()
        buf[off:off + len(data)] = data

    if "nsm" in a:
        put(35, "%06d" % a["nsm"])
    if "trade" in a:
        put(39, "%07d" % a["trade"])
    if "mark" in a:
        put(42, a["mark"])
    if "code" in a:
        put(45 if a.get("mark") == "AP" else 44, a["code"])
    if "lastop" in a:
        put(44, a["lastop"])
    if "opn" in a:
        put(62 if "lastop" in a else 57, "%06d" % a["opn"])
    if "uid" in a:
        put(86, "%04d" % a["uid"])
    return frame(bytes(buf[5:]))


CONTROLS = {
    "ACK": control(ACK),
    "EOT": control(EOT),
    "NACK": control(NACK),
    "SYN": control(SYN),
    "SYN_H": control(SYN, b"H"),
    "SYN_CD": control(SYN, b"CD"),
}


def kind_of(f: bytes) -> str:
    if len(f) > 7 and f[7] == ACK and len(f) <= 10:
        return "ack"
    cls = chr(f[10]) if len(f) > 10 else ""
    rest = f[23:25].decode("latin-1") if len(f) > 24 else ""
    if cls == "I":
        return "info" if rest.startswith("T") else "lastop"
    if cls == "S":
        if rest.startswith("AP"):
            return "reversal"
        if rest.startswith("RC"):
            return "refusal"
        return "preauth" if rest.startswith("P") else "sale"
    if cls == "R":
        return "cancel"
    return "unknown"


class Terminal:
    def __init__(self, host, port, script, log):
        self.host, self.port = host, port
        self.script = script.get("answers", {})
        self.retry = script.get("retry", False)
        self.counts = {}
        self.log = log
        self.opn = 100
        self.sock = None
        self.buf = b""

    def record(self, entry):
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def default(self, kind):
        if kind == "info":
            return [{"class": "C", "trade": 1234567}, "EOT"]
        if kind == "lastop":
            return ["ACK", {"class": "C", "lastop": "P", "opn": self.opn}, "EOT"]
        if kind == "preauth":
            self.opn += 1
            return ["ACK", "SYN_H", {"class": "A", "opn": self.opn, "uid": self.opn % 10000}, "EOT"]
        if kind in ("sale", "reversal"):
            return ["ACK", {"class": "A", "nsm": 0}, "EOT"]
        if kind == "cancel":
            return [{"class": "D", "code": "0202"}]
        return []

    def answers(self, kind):
        n = self.counts.get(kind, 0)
        self.counts[kind] = n + 1
        lists = self.script.get(kind)
        if not lists:
            return self.default(kind)
        return lists[min(n, len(lists) - 1)]

    def connect(self):
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                self.sock = socket.create_connection((self.host, self.port), timeout=1)
                self.sock.settimeout(None)
                self.record({"type": "connected"})
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def encode(self, a):
        if isinstance(a, str):
            return CONTROLS[a]
        if "merge" in a:
            return b"".join(self.encode(x) for x in a["merge"])
        return answer_frame(a)

    def send(self, answers):
        for a in answers:
            if a == "silent":
                return True
            if a == "close":
                self.sock.close()
                self.sock = None
                self.record({"type": "closed"})
                return False
            if a == "reconnect":
                self.sock.close()
                self.record({"type": "closed"})
                return self.connect()
            if isinstance(a, dict) and "sleep" in a:
                time.sleep(a["sleep"])
                continue
            if isinstance(a, dict) and "split" in a:
                data = self.encode(a["split"])
                self.sock.sendall(data[:len(data) // 2])
                time.sleep(0.05)
                self.sock.sendall(data[len(data) // 2:])
                continue
            self.sock.sendall(self.encode(a))
            time.sleep(0.01)
        return True

    def frames(self):
        while True:
            start = self.buf.find(bytes([STX]))
            if start < 0 or len(self.buf) < start + 5:
                return
            n = int(self.buf[start + 1:start + 5])
            if len(self.buf) < start + 5 + n:
                return
            f = self.buf[start:start + 5 + n]
            self.buf = self.buf[start + 5 + n:]
            yield f

    def run(self):
        # Started: from here it tries the daemon every 50 ms.
        self.record({"type": "started"})
        if not self.connect():
            return 1
        heard = False
        while self.sock:
            try:
                data = self.sock.recv(4096)
            except ConnectionResetError:
                data = b""
            if not data:
                self.record({"type": "closed"})
                if self.retry and not heard:
                    self.sock.close()
                    time.sleep(0.2)
                    if not self.connect():
                        return 1
                    continue
                return 0
            heard = True
            self.buf += data
            for f in list(self.frames()):
                kind = kind_of(f)
                body = f[5:-1].decode("latin-1")
                self.record({"type": "frame", "kind": kind, "fields": body.split("#"), "size": len(f)})
                if not self.send(self.answers(kind)):
                    return 0
        return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=4455)
    p.add_argument("--script")
    p.add_argument("--log")
    args = p.parse_args()
    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    log = open(args.log, "a") if args.log else sys.stdout
    return Terminal(args.host, args.port, script, log).run()


if __name__ == "__main__":
    sys.exit(main())
