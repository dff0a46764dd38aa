"""An outside Modbus master for the regfeed tests (pymodbus).

    master.py tcp <port> '<json list of ops>'
    master.py rtu <device> '<json list of ops>'
    master.py raw <device> <hex frame> [<hex frame> ...]

Each op prints one JSON line:
  {"op": "input"|"holding", "addr": a, "count": n} -> {"regs": [...]} or {"exc": code}
  {"op": "write", "addr": a, "value": v}            -> {"ok": true} or {"exc": code}
  {"op": "writes", "addr": a, "values": [...]}      -> {"ok": true} or {"exc": code}
  {"op": "coils", "addr": a, "count": n}            -> {"exc": code} ...
  {"op": "rw", "addr": a, "count": n}               -> FC 23
  {"op": "id"}                                      -> {"count": n, "bytes": [...]}
  {"op": "crc", "addr": a}  -> reads 6 input registers at a and gives
       {"crc": zlib.crc32 of registers a..a+3 (low byte first), "regs": crc pair as uint32}
raw: writes each frame ("<hex>" or "<hex>/<answer bytes>") to the serial device and
prints the hex answer ("" for none).
"""
import json
import os
import select
import sys
import time
import zlib

import logging
logging.disable(logging.CRITICAL)


def result(r):
    if r is None:
        return {"error": "no answer"}
    if r.isError():
        code = getattr(r, "exception_code", None)
        return {"exc": code} if code is not None else {"error": str(r)}
    return None


def run_op(c, op):
    from pymodbus.register_read_message import ReadWriteMultipleRegistersRequest
    kind = op["op"]
    try:
        if kind == "input":
            r = c.read_input_registers(op["addr"], op["count"], slave=1)
            return result(r) or {"regs": r.registers}
        if kind == "holding":
            r = c.read_holding_registers(op["addr"], op["count"], slave=1)
            return result(r) or {"regs": r.registers}
        if kind == "write":
            r = c.write_register(op["addr"], op["value"], slave=1)
            return result(r) or {"ok": True}
        if kind == "writes":
            r = c.write_registers(op["addr"], op["values"], slave=1)
            return result(r) or {"ok": True}
        if kind == "coils":
            r = c.read_coils(op["addr"], op["count"], slave=1)
            return result(r) or {"bits": [int(b) for b in r.bits]}
        if kind == "rw":
            req = ReadWriteMultipleRegistersRequest(read_address=op["addr"], read_count=op["count"],
                                                    write_address=op["addr"], write_registers=[1], unit=1)
            r = c.execute(req)
            return result(r) or {"regs": r.registers}
        if kind == "id":
            from pymodbus.other_message import ReportSlaveIdRequest
            r = c.execute(ReportSlaveIdRequest(unit=1))
            return result(r) or {"count": r.byte_count, "bytes": list(r.identifier)}
        if kind == "crc":
            r = c.read_input_registers(op["addr"], 6, slave=1)
            err = result(r)
            if err:
                return err
            regs = r.registers
            data = b"".join(bytes([v & 0xFF, v >> 8]) for v in regs[0:4])
            return {"crc": zlib.crc32(data), "regs": regs[4] | (regs[5] << 16)}
    except Exception as e:  # a master that got no valid answer
        return {"error": repr(e)}
    return {"error": "unknown op"}


def raw(device, frames):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    import termios
    attrs = termios.tcgetattr(fd)
    attrs[3] = 0  # raw: no echo, no canonical mode
    attrs[0] = 0
    attrs[1] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    for f in frames:
        # "<hex>/<n>": wait for n bytes of answer (at most 10 s); a bare
        # frame expects none and is given half a second.
        frame, _, want = f.partition("/")
        os.write(fd, bytes.fromhex(frame))
        got = b""
        end = time.time() + (10 if want else 0.5)
        while time.time() < end and (not want or len(got) < int(want)):
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                got += os.read(fd, 256)
        print(got.hex(), flush=True)
    os.close(fd)


def main():
    mode, target = sys.argv[1], sys.argv[2]
    if mode == "raw":
        raw(target, sys.argv[3:])
        return
    ops = json.loads(sys.argv[3])
    if mode == "tcp":
        from pymodbus.client import ModbusTcpClient
        c = ModbusTcpClient("127.0.0.1", port=int(target), timeout=2, retries=0)
    else:
        from pymodbus.client import ModbusSerialClient
        c = ModbusSerialClient(port=target, baudrate=9600, parity="N", stopbits=1, bytesize=8,
                               timeout=1, retries=0)
    if not c.connect():
        print(json.dumps({"error": "connect"}))
        sys.exit(1)
    for op in ops:
        print(json.dumps(run_op(c, op)), flush=True)
    c.close()


if __name__ == "__main__":
    main()
