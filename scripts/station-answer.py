#!/usr/bin/python3
"""Runs one bus command of the control command (a card, a button, the
payment reader) and says what each outlet of the station did about it: it
follows the authorization events of the outlets' connector objects from
just before the command until every outlet has answered, or until nothing
more comes (a few seconds after the last answer; at most 30 s while an
authorization is in progress).

    station-answer.py --ubus <tool> --serial <host name> --outlet left=<connector> ...
                      [--lapse left=<seconds> ...] --what <text> -- <ubus arguments...>

One line per outlet on standard output, for example
    card SIM1: left authorized (talvend)
    card SIM1: right authorized (talvend)
The bus tool's error ends the program with its exit status.
"""
import argparse
import atexit
import json
import queue
import signal
import subprocess
import sys
import threading
import time

# How long to wait for a first answer, and for more after the last one.
FIRST_WAIT = 5.0
QUIET_WAIT = 1.5
IN_PROGRESS_WAIT = 30.0


def why(reason, uid):
    """A refusal's reason word in words, for the reasons a user can act on."""
    if reason == "idtag_too_long":
        return "its %d characters are more than the 20 an idTag can have" % len(uid)
    if reason == "idtag_invalid":
        return "its uid is not text an idTag can carry"
    return None


def describe(word, data):
    """What an outlet did, from one of its events; None for an event that
    says nothing final."""
    frm = data.get("from") or "?"
    uid = data.get("uid") or ""
    reason = data.get("reason") or ""
    accepted = data.get("accepted") is True
    if word == "open_authorization":
        if accepted:
            return "authorized %s (%s)" % (uid, frm) if uid else "authorized (%s)" % frm
        if why(reason, uid):
            return "refused %s (%s): %s" % (uid, frm, why(reason, uid))
        return "refused %s (%s%s)" % (uid, frm, ", " + reason if reason else "")
    if word == "close_authorization":
        if accepted:
            # "notneeded" is the reason of every plain stop.
            return "stops its session (%s%s)" % (frm, ", " + reason if reason not in ("", "notneeded") else "")
        if why(reason, uid):
            return "keeps its session: %s refused (%s): %s" % (uid, frm, why(reason, uid))
        return "keeps its session: %s refused (%s%s)" % (uid, frm, ", " + reason if reason else "")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ubus", required=True)
    ap.add_argument("--serial", required=True)
    ap.add_argument("--outlet", action="append", default=[], help="name=connector object word")
    ap.add_argument("--lapse", action="append", default=[],
                    help="name=seconds: an authorization of that outlet lapses unless a vehicle plugs in within them")
    ap.add_argument("--offline", default="",
                    help="why the backend link decides without its central system, said with its decisions")
    ap.add_argument("--what", required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    outlets = dict(o.split("=", 1) for o in args.outlet)
    lapse = dict(o.split("=", 1) for o in args.lapse)
    by_object = {"%s.%s" % (args.serial, word): name for name, word in outlets.items()}

    listener = subprocess.Popen([args.ubus, "listen", args.serial + ".*"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
    atexit.register(listener.terminate)
    events = queue.Queue()

    def read():
        for line in listener.stdout:
            events.put(line)
        events.put(None)

    threading.Thread(target=read, daemon=True).start()
    # The listener is registered once it has seen an event of its own kind:
    # send one through the broker and wait for it.
    marker = "%s.station-answer.%d" % (args.serial, time.monotonic_ns())
    deadline = time.monotonic() + 10
    ready = False
    while not ready and time.monotonic() < deadline:
        subprocess.run([args.ubus, "send", marker, "{}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                line = events.get(timeout=0.2)
                if line is None or marker in line:
                    ready = line is not None
                    break
        except queue.Empty:
            pass

    # Each outlet's state before the command: an outlet that takes no notice
    # of it is told why when its state says so.
    before = {}
    for name, word in outlets.items():
        r = subprocess.run([args.ubus, "-t", "2", "call", "%s.%s" % (args.serial, word), "get_fsm"],
                           capture_output=True, text=True)
        try:
            fsm = json.loads(r.stdout).get("fsm") if r.returncode == 0 else None
        except (ValueError, AttributeError):
            fsm = None
        if isinstance(fsm, str):
            before[name] = fsm

    r = subprocess.run([args.ubus, "-t", "5"] + command, capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr or "station-control: the bus refused the command\n")
        sys.exit(r.returncode)

    answers = {}
    states = {}
    in_progress = set()
    start = last = time.monotonic()
    while len(answers) < len(outlets):
        now = time.monotonic()
        if in_progress - set(answers):
            wait = start + IN_PROGRESS_WAIT - now
        elif answers or states:
            wait = last + QUIET_WAIT - now
        else:
            wait = start + FIRST_WAIT - now
        if wait <= 0:
            break
        try:
            line = events.get(timeout=wait)
        except queue.Empty:
            continue
        if line is None:
            break
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if not isinstance(event, dict) or len(event) != 1:
            continue
        name, data = next(iter(event.items()))
        obj, _, word = name.rpartition(".")
        outlet = by_object.get(obj)
        if outlet is None or not isinstance(data, dict) or outlet in answers:
            continue
        if word == "authorization_in_progress":
            in_progress.add(outlet)
        elif word == "fsm" and isinstance(data.get("fsm"), str):
            states[outlet] = data["fsm"]
            last = time.monotonic()
        else:
            text = describe(word, data)
            if text is not None:
                answers[outlet] = text
                last = time.monotonic()
    for name in outlets:
        # An outlet already authorized and waiting for its vehicle takes no
        # notice of a card whatever the link's state: that is the cause said.
        cause = args.offline
        if name in answers:
            text = answers[name]
            if text.startswith("authorized") and name in lapse:
                text += "; it lapses unless a vehicle plugs in within %s s" % lapse[name]
        elif name in in_progress:
            text = "has no decision yet: it asked the backend link, which gave none"
        elif name in states:
            text = "is now " + states[name]
        elif before.get(name) == "waiting plug":
            text = "took no notice: it is already authorized and waits for a vehicle to plug in"
            cause = ""
        else:
            text = "took no notice"
        if cause:
            text += " (%s)" % cause
        print("%s: %s %s" % (args.what, name, text))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(1))
    main()
