#!/usr/bin/python3
"""The simulated station's display, as far as sessions go: with remote
validation the charge controller only records an accepted identifier and
waits for the display to start the session. This follows the connectors'
authorization events on the bus and, as the display does, asks the logical
connector to start ("start_session") on an accepted "<object>.open_authorization"
and to stop ("stop_session") on an accepted "<object>.close_authorization".
The display's buttons and screen stay with the stand-in of the "hmi" object.

    station-display.py --ubus <ubus tool> [--serial <host name>]

Each request is logged on standard output. The program ends when the bus
goes away (the supervisor starts it again).
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

WORDS = {"open_authorization": "start_session", "close_authorization": "stop_session"}


def log(text):
    # One write per line, also unbuffered (PYTHONUNBUFFERED): print() would
    # write the line end apart, and a log follower could put another
    # program's line between the two.
    sys.stdout.write(time.strftime("%b %e %H:%M:%S") + " display: " + text + "\n")
    sys.stdout.flush()


def call(ubus, obj, method, msg):
    r = subprocess.run([ubus, "-t", "2", "call", obj, method, json.dumps(msg)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None
    try:
        return json.loads(r.stdout or "{}")
    except ValueError:
        return {}


def logical_connector(ubus, serial, obj):
    """The logical connector of a connector object: a physical connector
    names it; a pure logical connector does not answer."""
    reply = call(ubus, obj, "get_logical_connector", {})
    word = (reply or {}).get("logical_connector")
    return "%s.%s" % (serial, word) if word else obj


def handle(ubus, serial, line):
    try:
        event = json.loads(line)
    except ValueError:
        return
    if not isinstance(event, dict) or len(event) != 1:
        return
    name, data = next(iter(event.items()))
    obj, _, word = name.rpartition(".")
    if word not in WORDS or not obj.startswith(serial + ".") or not isinstance(data, dict):
        return
    if data.get("accepted") is not True:
        return
    lc = logical_connector(ubus, serial, obj)
    fsm = WORDS[word]
    ok = call(ubus, lc, "set_fsm", {"fsm": fsm}) is not None
    log("%s from %s (%s): %s %s%s" % (word, data.get("from", "?"), data.get("reason", ""), lc, fsm,
                                      "" if ok else " failed"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ubus", required=True)
    ap.add_argument("--serial", default=os.environ.get("STATION_HOSTNAME", ""))
    args = ap.parse_args()
    if len(args.serial) != 12:
        sys.exit("station-display: no serial number (--serial or STATION_HOSTNAME)")
    listener = subprocess.Popen([args.ubus, "listen", args.serial + ".*"], stdout=subprocess.PIPE, text=True)

    # The supervisor stops this program alone: the listener goes with it.
    def stop(signum, frame):
        listener.terminate()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    log("following the authorizations of %s" % args.serial)
    for line in listener.stdout:
        handle(args.ubus, args.serial, line)
    sys.exit(listener.wait() or 1)


if __name__ == "__main__":
    main()
