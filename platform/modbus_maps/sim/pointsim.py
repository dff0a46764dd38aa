#!/usr/bin/python3
"""Charging points on a Modbus line behind a gateway, for tests.

Serves Modbus TCP on 127.0.0.1 with one unit per point. Each point's
registers follow the map file of its family (7K: binna.map, every other
model: burgan.map). Missing units answer exception 0x0B; unit 0 is the
broadcast address.

  pointsim.py --port P --maps DIR --log FILE [--unit N=SERIAL[:FW]]...

Prints "ready <port>" on standard output once it listens. Commands, one JSON
object per line on standard input:
  {"cmd":"add","unit":N,"serial":"7W...","fw":"1.0"}   add or replace a point
  {"cmd":"remove","unit":N}
  {"cmd":"set","unit":N,"kind":"holding","item":I,"lc":0,"value":V}
      V: a number or list of numbers (u16 s16 u32 s32 f32), text, or for
      raw items a hex string
  {"cmd":"fail","unit":N,"on":true}      answer every request with 0x04
      ("writes":true: only the writes, the reads are served)
  {"cmd":"silence","unit":N,"on":true}   answer nothing
  {"cmd":"serial","unit":N,"serial":"..."}  change the reported serial
  {"cmd":"slave_id","unit":N,"hex":"..."}   the raw report-slave-id data
  {"cmd":"flash","unit":N,"ok":false}    refuse (or accept) firmware images
The log gets one JSON line per command and per write of the master:
  {"unit":N,"kind":"misc","item":0,"lc":0,"values":[...]}
"""
import argparse
import asyncio
import errno
import json
import logging
import os
import struct
import sys
import threading
import zlib

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.exceptions import NoSuchSlaveException
from pymodbus.server import StartAsyncTcpServer

SIZE = 2300
LOCK = threading.RLock()
LOGF = None


def log(obj):
    with LOCK:
        LOGF.write(json.dumps(obj) + "\n")
        LOGF.flush()


def load_map(path):
    rows = []
    with open(path, encoding="ascii") as f:
        for line in f:
            if not line[:1].isalpha():
                continue
            kind, item, addr, words, stride, typ = line.split()
            rows.append({"kind": kind, "item": int(item), "address": int(addr),
                         "words": int(words), "stride": int(stride), "type": typ})
    return rows


def encode(typ, words, value):
    """Registers of an item value (little-endian bytes, low byte first)."""
    n = words * 2
    if typ == "text":
        data = value.encode("latin-1")[:n]
    elif typ == "raw":
        data = bytes.fromhex(value)[:n]
    else:
        fmt = {"u16": "<H", "s16": "<h", "u32": "<I", "s32": "<i", "f32": "<f"}[typ]
        values = value if isinstance(value, list) else [value]
        data = b"".join(struct.pack(fmt, v) for v in values)
    data = data.ljust(n, b"\0")
    return [data[2 * i] | (data[2 * i + 1] << 8) for i in range(words)]


class Point(ModbusSlaveContext):
    def __init__(self, unit, serial, fw, maps):
        super().__init__(di=ModbusSequentialDataBlock(0, [0] * SIZE),
                         co=ModbusSequentialDataBlock(0, [0] * SIZE),
                         hr=ModbusSequentialDataBlock(0, [0] * SIZE),
                         ir=ModbusSequentialDataBlock(0, [0] * SIZE), zero_mode=True)
        self.unit = unit
        self.failing = False
        self.failing_writes = False
        self.silent = False
        self.flash_ok = True
        self.image = bytearray()
        self.crc = 0
        self.set_serial(serial, fw)
        family = "binna.map" if serial.startswith("7K") else "burgan.map"
        self.rows = load_map(os.path.join(maps, family))

    def set_serial(self, serial, fw):
        self.serial = serial
        self.fw = fw
        self.reportSlaveIdData = (bytes([self.unit, 0xFF]) + serial.encode("latin-1")
                                  + fw.encode("latin-1") + b"\0")

    def row(self, kind, item):
        for r in self.rows:
            if r["kind"] == kind and r["item"] == item:
                return r
        raise KeyError(f"no {kind} item {item}")

    def locate(self, kinds, address):
        for r in self.rows:
            if r["kind"] not in kinds:
                continue
            for lc in (0, 1):
                base = r["address"] + lc * r["stride"]
                if base <= address < base + r["words"]:
                    return r, lc
                if r["stride"] == 0:
                    break
        return None, 0

    def getValues(self, fc_as_hex, address, count=1):
        if self.failing:
            raise RuntimeError("point fails")
        with LOCK:
            return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        if self.failing or self.failing_writes:
            raise RuntimeError("point fails")
        values = list(values) if isinstance(values, (list, tuple)) else [values]
        coil = fc_as_hex in (5, 15)
        with LOCK:
            super().setValues(fc_as_hex, address, values)
        r, lc = self.locate(("coil",) if coil else ("holding", "misc", "fw"), address)
        entry = {"unit": self.unit, "address": address}
        if r is None:
            entry.update({"kind": "unknown", "values": [int(v) for v in values]})
        elif r["kind"] == "fw":
            self.firmware(r["item"], values)
            entry.update({"kind": "fw", "item": r["item"], "words": len(values)})
        else:
            entry.update({"kind": r["kind"], "item": r["item"], "lc": lc,
                          "values": [int(v) for v in values]})
        log(entry)

    def firmware(self, item, values):
        if item == 0:
            for v in values:
                self.image += bytes([v & 0xFF, v >> 8])
        elif item == 1:
            self.crc = values[0] | (values[1] << 16) if len(values) > 1 else values[0]
        elif item == 2:
            ok = (self.flash_ok and len(self.image) > 0
                  and (zlib.crc32(bytes(self.image)) & 0xFFFFFFFF) == self.crc)
            status = self.row("fw", 3)["address"]
            with LOCK:
                ModbusSlaveContext.setValues(self, 3, status, [1 if ok else 2])
            log({"unit": self.unit, "kind": "flashed", "ok": ok, "bytes": len(self.image)})
            self.image = bytearray()


class Line(ModbusServerContext):
    def __init__(self):
        super().__init__(slaves={}, single=False)

    def __getitem__(self, unit):
        with LOCK:
            if unit in self._slaves:
                return self._slaves[unit]
        raise NoSuchSlaveException(f"unit {unit}")

    def slaves(self):
        with LOCK:
            return list(self._slaves.keys())


def command(line_ctx, maps, cmd):
    what = cmd.get("cmd")
    unit = int(cmd.get("unit", 0))
    with LOCK:
        point = line_ctx._slaves.get(unit)
        if what == "add":
            line_ctx._slaves[unit] = Point(unit, cmd["serial"], cmd.get("fw", "1.0"), maps)
        elif what == "remove":
            line_ctx._slaves.pop(unit, None)
        elif point is None:
            raise KeyError(f"no unit {unit}")
        elif what == "set":
            r = point.row(cmd["kind"], int(cmd["item"]))
            address = r["address"] + int(cmd.get("lc", 0)) * r["stride"]
            regs = encode(r["type"], r["words"], cmd["value"])
            if cmd["kind"] == "coil":
                ModbusSlaveContext.setValues(point, 5, address, regs[:1])
            else:
                fc = 4 if cmd["kind"] == "input" else 3
                ModbusSlaveContext.setValues(point, fc, address, regs)
        elif what == "fail":
            if cmd.get("writes"):
                point.failing_writes = bool(cmd.get("on", True))
            else:
                point.failing = bool(cmd.get("on", True))
        elif what == "silence":
            point.silent = bool(cmd.get("on", True))
        elif what == "serial":
            point.set_serial(cmd["serial"], cmd.get("fw", point.fw))
        elif what == "flash":
            point.flash_ok = bool(cmd.get("ok", True))
        elif what == "slave_id":
            point.reportSlaveIdData = bytes.fromhex(cmd["hex"])
        else:
            raise KeyError(f"unknown command {what}")


def read_commands(line_ctx, maps):
    for text in sys.stdin:
        text = text.strip()
        if not text:
            continue
        try:
            cmd = json.loads(text)
            command(line_ctx, maps, cmd)
            log({"cmd": cmd.get("cmd"), "ok": True})
        except Exception as exc:  # pylint: disable=broad-except
            log({"cmd": text, "ok": False, "error": str(exc)})


class NoErrors(logging.Filter):
    """What pymodbus logs as errors that are none here: a gateway answers
    for a slave that is not on its line with an exception (the master's
    discovery asks every address), and a master closes its connection."""

    def filter(self, record):
        text = record.getMessage()
        return not any(t in text for t in ("requested slave does not exist", "GatewayNoResponse",
                                           "has been canceled"))


def main():
    global LOGF
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--maps", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--unit", action="append", default=[])
    args = ap.parse_args()
    LOGF = open(args.log, "a", encoding="utf-8")
    for handler in logging.getLogger().handlers + logging.getLogger("pymodbus").handlers:
        handler.addFilter(NoErrors())
    line_ctx = Line()
    for spec in args.unit:
        unit, rest = spec.split("=", 1)
        serial, _, fw = rest.partition(":")
        command(line_ctx, args.maps, {"cmd": "add", "unit": int(unit), "serial": serial,
                                      "fw": fw or "1.0"})

    def manipulate(response):
        with LOCK:
            point = line_ctx._slaves.get(response.unit_id)
        if point is not None and point.silent:
            return b"", True
        return response, False

    threading.Thread(target=read_commands, args=(line_ctx, args.maps), daemon=True).start()

    async def serve():
        server = await StartAsyncTcpServer(context=line_ctx, address=("127.0.0.1", args.port),
                                           defer_start=True, allow_reuse_address=True,
                                           broadcast_enable=True,
                                           response_manipulator=manipulate)
        task = asyncio.ensure_future(server.serve_forever())
        # Ready once the server listens; a failed bind ends the task first.
        await asyncio.wait({task, server.serving}, return_when=asyncio.FIRST_COMPLETED)
        if task.done():
            await task
        print(f"ready {args.port}", flush=True)
        log({"ready": args.port})
        await task

    try:
        asyncio.run(serve())
    except OSError as e:
        # A port it cannot take: one line naming it and why.
        why = "address already in use" if e.errno == errno.EADDRINUSE else (e.strerror or str(e))
        sys.exit(f"pointsim: cannot listen on 127.0.0.1:{args.port}: {why}")


if __name__ == "__main__":
    main()
