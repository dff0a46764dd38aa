#!/usr/bin/python3
"""Meters on a simulated RS-485 line: a Modbus RTU slave serving several
units (Carlo Gavazzi, Iskra WM3M4C, Socomec C31, Circutor D41) from
65536-register blocks on a serial port (one end of a socat pty pair).

    meter_sim.py --port <tty> --config <units.json> --log <writes.jsonl>

units.json maps a unit id to {"kind": ..., "code": ..., "regs": {...}}:
kind is "carlo" (code: its identification code), "iskra", "socomec",
"circutor", "bender" (an insulation monitor: "resistance", "voltage"),
"ebm" or "delta" (fans: a fan moves to the address written to 0xD100, the
ebm-papst one at its reset, the Delta one at once); "regs" sets registers: {"ir:62": [7, 0], "hr:260": [530]};
"refuse": ["hr:7000"] answers every request that touches those registers
with an exception (illegal address). A fan refuses the identification
register of the other make, a Socomec meter those of both.
Optional "iskra": {"stuck_signing": true} keeps status 2 after "r";
{"billing_status": n} reports status n after "r" and builds no record;
{"signature_length": n} reports n in 7058 instead of the signature's length.

Commands, one JSON object per line on standard input:
    {"unit": 1, "set": {"ir:62": [17, 0]}}    change registers
    {"unit": 1, "silent": true}                the unit stops answering
    {"unit": 1, "silent": false}               it answers again
    {"unit": 1, "refuse": ["hr:7000"]}         refuse those registers ([] none)
Every write of the master is appended to the log as a JSON line
{"unit": u, "addr": a, "values": [...]}; a line {"ready": true} follows
the start. Unknown units stay silent.
"""
import argparse
import asyncio
import json
import struct
import sys
import threading

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer

LOG = None
LOCK = threading.Lock()
UNITS = None


def log(entry):
    with LOCK:
        LOG.write(json.dumps(entry) + "\n")
        LOG.flush()


def text_regs(text, count):
    data = text.encode().ljust(count * 2, b"\0")[: count * 2]
    return [data[i] << 8 | data[i + 1] for i in range(0, count * 2, 2)]


def bytes_regs(data):
    if len(data) % 2:
        data += b"\0"
    return [data[i] << 8 | data[i + 1] for i in range(0, len(data), 2)]


def float_dcba(value):
    """Bytes of the little-endian float as big-endian words."""
    raw = struct.pack("<f", value)
    return [raw[0] << 8 | raw[1], raw[2] << 8 | raw[3]]


class Iskra:
    """Signing behaviour of the WM3M4C behind registers 7000 to 8188."""

    def __init__(self, unit, hr, options):
        from cryptography.hazmat.primitives.asymmetric import ec

        self.unit = unit
        self.hr = hr
        self.stuck = options.get("stuck_signing", False)
        self.billing_status = options.get("billing_status")
        self.signature_length = options.get("signature_length")
        self.key = ec.generate_private_key(ec.SECP256R1())
        pub = self.key.public_key().public_numbers()
        point = pub.x.to_bytes(32, "big") + pub.y.to_bytes(32, "big")
        self.public_key = point
        hr.store(8124, bytes_regs(point))

    def command(self, value):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec

        cmd = chr(value >> 8)
        if cmd == "E":
            self.hr.store(7000, [0])
        elif cmd == "B":
            self.hr.store(7000, [2])
            self.hr.store(7052, [0])
        elif cmd == "r":
            self.hr.store(7000, [0])
            if self.stuck:
                self.hr.store(7052, [2])
                return
            if self.billing_status is not None:
                self.hr.store(7052, [self.billing_status])
                return
            length = self.hr.fetch(7056, 1)[0]
            presign = bytes(b for r in self.hr.fetch(7100, (length + 1) // 2) for b in (r >> 8, r & 0xFF))[:length]
            dataset = json.dumps({"presign": json.loads(presign.decode() or "{}"), "RD": [{"RV": 1.5}]},
                                 separators=(",", ":"))
            signature = self.key.sign(dataset.encode(), ec.ECDSA(hashes.SHA256()))
            self.hr.store(7612, bytes_regs(dataset.encode()))
            self.hr.store(7057, [len(dataset)])
            self.hr.store(8188, bytes_regs(signature))
            self.hr.store(7058, [self.signature_length if self.signature_length is not None else len(signature)])
            self.hr.store(7052, [15])


class Block(ModbusSequentialDataBlock):
    def __init__(self, unit, table):
        super().__init__(0, [0] * 65536)
        self.unit = unit
        self.table = table
        self.iskra = None
        self.fan = None
        self.new_address = None
        self.refused = set()

    def validate(self, address, count=1):
        if any(address <= r < address + count for r in self.refused):
            return False
        return super().validate(address, count)

    def store(self, address, values):
        super().setValues(address, values)

    def fetch(self, address, count):
        return super().getValues(address, count)

    def setValues(self, address, values):
        if not isinstance(values, list):
            values = [values]
        log({"unit": self.unit, "addr": address, "values": values})
        super().setValues(address, values)
        if self.iskra and address <= 7051 < address + len(values):
            self.iskra.command(values[7051 - address])
        if self.fan and address == 0xD100 and 1 <= values[0] <= 247:
            self.new_address = values[0]
            if self.fan == "delta":
                UNITS.move(self.unit, self.new_address)
        if self.fan == "ebm" and address == 0xD000 and values[0] == 2 and self.new_address:
            UNITS.move(self.unit, self.new_address)


class Units(ModbusServerContext):
    """Units that can be silenced (unknown units never answer)."""

    def __init__(self, slaves):
        super().__init__(slaves=slaves, single=False)
        self.all = dict(slaves)

    def move(self, unit, new):
        ctx = self._slaves.pop(unit, None)
        if ctx is None:
            return
        for block in ctx.store.values():
            if isinstance(block, Block):
                block.unit = new
        self._slaves[new] = ctx
        self.all[new] = ctx
        log({"moved": unit, "to": new})

    def silence(self, unit, silent):
        if silent:
            self._slaves.pop(unit, None)
        elif unit in self.all:
            self._slaves[unit] = self.all[unit]


def set_refused(ctx, keys):
    for block in ctx.store.values():
        if isinstance(block, Block):
            block.refused = {int(k.split(":")[1]) for k in keys if k.split(":")[0] == block.table}


def set_regs(ctx, regs):
    for key, values in regs.items():
        table, addr = key.split(":")
        block = ctx.store["h" if table == "hr" else "i"]
        block.store(int(addr), values)


def make_unit(unit, spec):
    hr, ir = Block(unit, "hr"), Block(unit, "ir")
    ctx = ModbusSlaveContext(hr=hr, ir=ir, zero_mode=True)
    kind = spec["kind"]
    if kind == "carlo":
        hr.store(11, [spec["code"]])
    elif kind == "iskra":
        ir.store(1, text_regs("WM3M4C          ", 8) + text_regs("12345678", 4) + [123, ord("A") << 8 | ord("1")])
        hr.iskra = Iskra(unit, hr, spec.get("iskra", {}))
    elif kind == "socomec":
        hr.store(50000, [ord("S") | 0x4100, ord("O"), ord("C") | 0x2000, ord("O")])
    elif kind == "bender":
        hr.store(1000, float_dcba(spec.get("resistance", 1250.7)) + [0, spec.get("description", 71)])
        hr.store(1008, float_dcba(spec.get("voltage", 400.0)) + [0, 76])
    elif kind == "ebm":
        hr.store(0xD1A5, text_regs("EBMPAPST3G12", 6))
        hr.fan = "ebm"
    elif kind == "delta":
        hr.store(8, text_regs("DELTA-HPAM-FW-1.04", 16))
        hr.fan = "delta"
    elif kind == "circutor":
        hr.store(260, [530])
        hr.store(2093, [spec.get("refresh", 1)])
    for key, value in spec.get("floats", {}).items():
        hr.store(int(key.split(":")[1]), float_dcba(value))
    set_regs(ctx, spec.get("regs", {}))
    refused = {"ebm": ["hr:8"], "delta": ["hr:53669"], "socomec": ["hr:8", "hr:53669"]}.get(kind, [])
    set_refused(ctx, refused + spec.get("refuse", []))
    return ctx


def commands(units):
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
            unit = int(cmd["unit"])
            if "silent" in cmd:
                units.silence(unit, cmd["silent"])
            if "refuse" in cmd and unit in units.all:
                set_refused(units.all[unit], cmd["refuse"])
            if "set" in cmd and unit in units.all:
                set_regs(units.all[unit], cmd["set"])
            if "floats" in cmd and unit in units.all:
                for key, value in cmd["floats"].items():
                    units.all[unit].store["h"].store(int(key.split(":")[1]), float_dcba(value))
            log({"done": cmd})
        except (ValueError, KeyError) as exc:
            log({"error": str(exc)})


async def main():
    global LOG
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--baud", type=int, default=9600)
    args = ap.parse_args()
    LOG = open(args.log, "a", encoding="utf-8")
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    global UNITS
    units = Units({int(u): make_unit(int(u), spec) for u, spec in config.items()})
    UNITS = units
    threading.Thread(target=commands, args=(units,), daemon=True).start()
    server = await StartAsyncSerialServer(units, framer=ModbusRtuFramer, port=args.port, baudrate=args.baud,
                                          bytesize=8, parity="N", stopbits=1, ignore_missing_slaves=True,
                                          defer_start=True)
    await server.start()
    log({"ready": True})
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
