#!/usr/bin/python3
"""Checks that the TCP ports the simulated station's programs listen on are
free, binding each as the programs do (SO_REUSEADDR), and names the program
that holds each one taken (station-launch.sh runs it before the station
starts, and a program's run script before the program starts again when
something listens on its port: scripts/station-wait.sh).

    station-ports.py <what> <address> <port> [<what> <address> <port> ...]

<address> '*' is every address, IPv4 and IPv6, as the MQTT broker binds.
Prints nothing and exits 0 when every port is free; otherwise one line,
"<address>:<port> (<what>) is held by <program> (pid <n>)" (with ", of the
station under <root>" for a program of another simulated station) for each port
taken, joined by "; ", and exits 1.
"""
import errno
import os
import socket
import sys


def bind_error(address, port):
    """None when address:port can be bound, else the error."""
    if address == "*":
        tries = [(socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")]
    else:
        tries = [(socket.AF_INET6 if ":" in address else socket.AF_INET, address)]
    for family, host in tries:
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 on this machine: nothing to hold there
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((host, port))
        except OSError as e:
            return e
        finally:
            s.close()
    return None


def listening_address(field):
    """The address of a /proc/net/tcp{,6} local address field ("0100007F:1F90"),
    an IPv4-mapped IPv6 one as IPv4."""
    hexaddr = field.rsplit(":", 1)[0]
    raw = bytes.fromhex(hexaddr)
    if len(raw) == 4:
        return socket.inet_ntop(socket.AF_INET, raw[::-1])
    # Four 32-bit words, each in the host's order.
    raw = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
    if raw[:12] == b"\0" * 10 + b"\xff\xff":
        return socket.inet_ntop(socket.AF_INET, raw[12:])
    return socket.inet_ntop(socket.AF_INET6, raw)


def in_the_way(address, held):
    """Whether a listener on held keeps address (one the station binds) from
    being bound: the same address, or either one every address."""
    if address == "*" or held in ("0.0.0.0", "::"):
        return True
    if address == "0.0.0.0":
        return ":" not in held
    if address == "::":
        return ":" in held
    try:
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        return socket.inet_pton(family, address) == socket.inet_pton(family, held)
    except OSError:
        return False


def listeners(address, port):
    """(inode, uid) of each socket listening where address:port would be
    bound, from /proc/net/tcp{,6}: a listener on the same port of another
    address is not in the way."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) < 10 or fields[3] != "0A":
                        continue
                    if int(fields[1].rsplit(":", 1)[1], 16) != port:
                        continue
                    if in_the_way(address, listening_address(fields[1])):
                        found.append((fields[9], fields[7]))
        except (OSError, ValueError):
            pass
    return found


def holders(inodes):
    """pid -> (program name, its station) of the processes that have one of the sockets open."""
    wanted = {"socket:[%s]" % i for i in inodes}
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) not in wanted:
                    continue
                with open("/proc/%s/comm" % pid) as f:
                    name = f.read().strip()
            except OSError:
                continue
            found[int(pid)] = (name, station_of(pid))
            break
    return found


def station_of(pid):
    """", of the station under <root>" for a program of a simulated station."""
    try:
        with open("/proc/%s/environ" % pid, "rb") as f:
            for var in f.read().split(b"\0"):
                if var.startswith(b"STATION_ROOT="):
                    return ", of the station under %s" % var[13:].decode(errors="replace")
    except OSError:
        pass
    return ""


def holder_text(address, port):
    held = listeners(address, port)
    if not held:
        return "another program"
    programs = holders(inode for inode, _ in held)
    if not programs:
        # Another user's process, which this user cannot look into.
        uids = sorted({uid for _, uid in held})
        return "a program of uid %s" % ", ".join(uids)
    return ", ".join("%s (pid %d%s)" % (name, pid, station) for pid, (name, station) in sorted(programs.items()))


def main():
    args = sys.argv[1:]
    if not args or len(args) % 3:
        sys.exit("usage: station-ports.py <what> <address> <port> ...")
    taken = []
    for i in range(0, len(args), 3):
        what, address, port = args[i], args[i + 1], int(args[i + 2])
        e = bind_error(address, port)
        if e is None:
            continue
        shown = "%s:%d" % ("*" if address == "*" else address, port)
        if e.errno == errno.EADDRINUSE:
            taken.append("%s (%s) is held by %s" % (shown, what, holder_text(address, port)))
        else:
            taken.append("%s (%s) cannot be bound: %s" % (shown, what, os.strerror(e.errno)))
    if taken:
        print("; ".join(taken))
        sys.exit(1)


if __name__ == "__main__":
    main()
