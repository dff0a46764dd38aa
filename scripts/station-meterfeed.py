#!/usr/bin/python3
"""The simulated station's meters follow the vehicles: once a second this
reads what each outlet's vehicle draws from evsim (its control socket) and
writes the meter simulator's registers of that outlet's meter (voltages,
currents, power, and the energy it adds up) as commands to the meter
line's command pipe.

    station-meterfeed.py --root <root> --fifo <pipe> [--meter left=1 ...]

The meters are three-phase Carlo Gavazzi units (32-bit values, low word
first): volts x10 at ir:0, amps x1000 at ir:12, watts x10 at ir:40, energy
in 0.1 kWh at ir:62. The energy is kept in <root>/var/run/meterfeed.json, so
that a restart of this program or of the meter line goes on from it.
"""
import argparse
import json
import os
import socket
import sys
import time


def words(values):
    out = []
    for v in values:
        v = int(v) & 0xFFFFFFFF
        out += [v & 0xFFFF, v >> 16]
    return out


def evsim_status(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(b"status\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data.decode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--fifo", required=True)
    ap.add_argument("--meter", action="append", default=[], help="outlet=unit")
    ap.add_argument("--start-wh", action="append", default=[], help="unit=Wh at the first start")
    args = ap.parse_args()
    meters = dict(m.split("=", 1) for m in (args.meter or ["left=1", "right=2"]))
    meters = {k: int(v) for k, v in meters.items()}
    state_file = os.path.join(args.root, "var/run/meterfeed.json")
    try:
        with open(state_file) as f:
            energy = {int(k): float(v) for k, v in json.load(f).items()}
    except (OSError, ValueError):
        energy = {int(k): float(v) for k, v in (s.split("=", 1) for s in args.start_wh)}
    sock = os.path.join(args.root, "var/run/evsim.sock")
    out = open(args.fifo, "w", buffering=1)
    last = time.monotonic()
    while True:
        time.sleep(1)
        now = time.monotonic()
        dt, last = now - last, now
        try:
            status = evsim_status(sock)
        except (OSError, ValueError) as e:
            sys.stderr.write(f"evsim: {e}\n")  # one write: the line end never comes apart
            sys.stderr.flush()
            continue
        for outlet in status.get("outlets", []):
            unit = meters.get(outlet.get("name"))
            if unit is None:
                continue
            volts = [float(v) for v in outlet.get("volts", [0, 0, 0])][:3]
            amps = float(outlet.get("amps", 0.0))
            currents = [amps if v > 0 else 0.0 for v in volts]
            power = sum(v * a for v, a in zip(volts, currents))
            energy[unit] = energy.get(unit, 0.0) + power * dt / 3600.0
            regs = {
                "ir:0": words(v * 10 for v in volts),
                "ir:12": words(a * 1000 for a in currents),
                "ir:40": words([power * 10]),
                "ir:62": words([energy[unit] / 100]),
            }
            out.write(json.dumps({"unit": unit, "set": regs}) + "\n")
        tmp = state_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(energy, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, state_file)


if __name__ == "__main__":
    main()
