#!/usr/bin/python3
"""Stand-in for a program outside this system (opkg, sysupgrade, reboot,
enable_rfid.sh, ...).

Called under the name of the program it stands for (a link to this file).
It never touches the machine: it appends its call as one JSON line to
$STATION_ROOT/var/log/standins.jsonl, {"prog": name, "argv": [...], "key": k,
"n": call number}, and behaves as $STATION_ROOT/etc/standins/<name>.json says:

  {"exit": 0, "delay": 0.5, "hang": false, "stdout": "text", "stderr": "text",
   "stdout_file": "relative/to/root", "write": {"relative/path": "text"}}

The control may instead map a key to such a behaviour: the first argument
that is a key of the map picks it ("update", "list_upgradable", ...), else
"default". A behaviour may be a list: the n-th call with that key takes the
n-th entry, the last one repeating. Without a control the program exits 0.
A delay or hang ends early, with status 1, once whoever started the stand-in
is gone.

verify_signed_sha.sh <image> <sha256sums> <sha256sums.asc> without an
"exit" in its behaviour checks for real: the signature with gpgv against
$STATION_ROOT/etc/standins/trusted.gpg, then the image's line of the checksum
file with sha256sum -c.
"""
import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.environ.get("STATION_ROOT") or "/"
NAME = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]


def under_root(rel):
    return os.path.join(ROOT, rel.lstrip("/"))


def load_control():
    try:
        with open(under_root("etc/standins/%s.json" % NAME)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


BEHAVIOUR_KEYS = {"exit", "delay", "hang", "stdout", "stderr", "stdout_file", "write"}


def pick(control):
    if isinstance(control, list) or (isinstance(control, dict) and (not control or BEHAVIOUR_KEYS & set(control))):
        return "", control
    for a in ARGS:
        if a in control:
            return a, control[a]
    return "default", control.get("default", {})


def pause(seconds):
    """Sleeps, but only while whoever started the stand-in runs: one left
    behind by a daemon that ended (with its test) would sit here for up to
    an hour. False when the starter went first."""
    parent = os.getppid()
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return True
        if os.getppid() != parent:
            return False
        time.sleep(min(left, 0.2))


def log_call(key):
    path = under_root("var/log/standins.jsonl")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        n = 0
        for line in f:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("prog") == NAME and e.get("key") == key:
                n += 1
        f.write(json.dumps({"prog": NAME, "argv": ARGS, "key": key, "n": n, "pid": os.getpid()}) + "\n")
        f.flush()
    return n


def verify(image, sums, asc):
    keyring = under_root("etc/standins/trusted.gpg")
    r = subprocess.run(["gpgv", "--keyring", keyring, asc, sums], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.stderr.write("signature refused: %s\n" % r.stderr.decode(errors="replace"))
        return 1
    name = os.path.basename(image)
    lines = []
    with open(sums) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[1].lstrip("*") == name:
                lines.append("%s  %s\n" % (parts[0], name))
    if not lines:
        sys.stderr.write("%s not in %s\n" % (name, sums))
        return 1
    with tempfile.NamedTemporaryFile("w", delete=False) as t:
        t.writelines(lines)
    try:
        r = subprocess.run(["sha256sum", "-c", t.name], cwd=os.path.dirname(os.path.abspath(image)))
    finally:
        os.unlink(t.name)
    return r.returncode


def main():
    key, behaviour = pick(load_control())
    n = log_call(key)
    if isinstance(behaviour, list):
        behaviour = behaviour[min(n, len(behaviour) - 1)] if behaviour else {}
    for rel, text in behaviour.get("write", {}).items():
        p = under_root(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
    if "stdout_file" in behaviour:
        with open(under_root(behaviour["stdout_file"])) as f:
            sys.stdout.write(f.read())
    sys.stdout.write(behaviour.get("stdout", ""))
    sys.stderr.write(behaviour.get("stderr", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    if behaviour.get("hang") and not pause(3600):
        return 1
    if not pause(float(behaviour.get("delay", 0))):
        return 1
    if NAME == "verify_signed_sha.sh" and "exit" not in behaviour:
        if len(ARGS) != 3:
            sys.stderr.write("usage: verify_signed_sha.sh <image> <sha256sums> <sha256sums.asc>\n")
            return 2
        return verify(*ARGS)
    return int(behaviour.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
