#!/usr/bin/env python3
"""Control-channel load: many idle connections held open while new requests are answered.

Starts udpserver on free loopback ports with a raised descriptor limit, opens IDLE
connections that never send a byte, then keeps CLIENTS connections at a time each doing one
request (connect, request, read to end of stream, close) for SECONDS per request kind, and
prints requests/s and the server's memory (VmRSS, VmHWM from /proc/PID/status). Every
answered connection lingers a second on the server, so the server holds about
IDLE + rate connections at once during a run.

  python3 bench/control_load.py build/bench/udpserver
      [--idle 10000] [--clients 200] [--seconds 5] [--kinds version,upload]

Traffic goes to 127.0.0.1 only; every loop is bounded in time.
"""

import argparse
import errno
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

IP_BIND_ADDRESS_NO_PORT = 24  # from <linux/in.h>

REQUESTS = {
    "version": (struct.pack("<I", 90), lambda r: r == struct.pack("<I", 2)),
    "upload": (
        struct.pack("<IIII", 50, 100, 1200, 1000000),
        lambda r: len(r) == 12 and r[:8] == struct.pack("<II", 54, 200),
    ),
}


def free_port():
    for _ in range(100):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as t:
            t.bind(("::", 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("::", port))
                except OSError:
                    continue
            return port
    sys.exit("no free port")


def set_nofile(n):
    resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


def status(pid):
    """Returns VmRSS and VmHWM of the process in MiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


def cpu_seconds(pid):
    """Returns the user and system CPU time the process has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def mem(pid):
    s = status(pid)
    return f"VmRSS {s['VmRSS']:.1f} MiB, VmHWM {s['VmHWM']:.1f} MiB"


def ask_version(port, timeout=2.0):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(struct.pack("<I", 90))
            reply = b""
            while True:
                d = s.recv(64)
                if not d:
                    return reply == struct.pack("<I", 2)
                reply += d
    except OSError:
        return False


def open_idle(port, pid, base, count, limit_s=120.0):
    """Opens count connections that send nothing; returns the sockets and the failures.

    Opens them in waves and waits for the server to accept each wave: a connection the
    client sees as open may still sit in a full accept queue, where the kernel drops it and
    retries only after growing pauses.
    """
    ep = select.epoll()
    held, failed = [], 0
    deadline = time.monotonic() + limit_s
    while len(held) + failed < count and time.monotonic() < deadline:
        pending = {}
        for _ in range(min(500, count - len(held) - failed)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            if s.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
                failed += 1
                s.close()
                continue
            pending[s.fileno()] = s
            ep.register(s.fileno(), select.EPOLLOUT)
        while pending and time.monotonic() < deadline:
            for fd, _ in ep.poll(0.1):
                s = pending.pop(fd)
                ep.unregister(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    held.append(s)
                else:
                    failed += 1
                    s.close()
        while descriptors(pid) < base + len(held) and time.monotonic() < deadline:
            time.sleep(0.01)
        for s in pending.values():
            ep.unregister(s.fileno())
            s.close()
        failed += len(pending)
    ep.close()
    return held, failed


def run_load(port, pid, clients, seconds, request, check):
    """Keeps clients requests in flight for seconds; returns (answered, errors, elapsed,
    most server descriptors seen)."""
    ep = select.epoll()
    conns = {}  # fd -> [socket, request sent, reply so far]
    errors = answered = started = 0

    def start():
        nonlocal errors, started
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        # Source addresses taken in turn from 127.1.0.0/24: with one address, a new
        # connection soon reuses the address pair of one the server still holds in
        # TIME_WAIT, and the kernel may answer its SYN only after a 1 s retransmission.
        started += 1
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((f"127.1.0.{1 + started % 250}", 0))
        if s.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
            errors += 1
            s.close()
            return
        conns[s.fileno()] = [s, False, b""]
        ep.register(s.fileno(), select.EPOLLOUT)

    def finish(fd, ok):
        nonlocal errors, answered
        s = conns.pop(fd)[0]
        ep.unregister(fd)
        s.close()
        if ok:
            answered += 1
        else:
            errors += 1
        start()

    for _ in range(clients):
        start()
    begin = time.monotonic()
    end = begin + seconds
    next_sample = begin + 0.5
    most_fds = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if now >= next_sample:
            most_fds = max(most_fds, descriptors(pid))
            next_sample = now + 0.5
        for fd, ev in ep.poll(0.05):
            c = conns.get(fd)
            if c is None:
                continue
            s = c[0]
            if not c[1]:
                if ev & select.EPOLLERR:
                    finish(fd, False)
                    continue
                try:
                    s.send(request)
                except OSError:
                    finish(fd, False)
                    continue
                c[1] = True
                ep.modify(fd, select.EPOLLIN)
                continue
            try:
                d = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                finish(fd, False)
                continue
            if d:
                c[2] += d
            else:
                finish(fd, check(c[2]))
    elapsed = time.monotonic() - begin
    for c in conns.values():
        c[0].close()
    ep.close()
    return answered, errors, elapsed, most_fds


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("server", help="path of the udpserver binary")
    p.add_argument("--idle", type=int, default=10000)
    p.add_argument("--clients", type=int, default=200)
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--kinds", default="version,upload")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    p.add_argument(
        "--nofile",
        type=int,
        default=hard,
        help="descriptor limit for both sides (default: the hard limit, %(default)s)",
    )
    a = p.parse_args()

    try:
        set_nofile(a.nofile)
    except (ValueError, OSError):
        sys.exit(f"cannot set the descriptor limit to {a.nofile} (above the hard limit?)")
    tcp, udp = free_port(), free_port()
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(
        [a.server, "-tcpport", str(tcp), "-udpport", str(udp)],
        stdout=log,
        stderr=subprocess.DEVNULL,
        preexec_fn=lambda: set_nofile(a.nofile),
    )
    try:
        deadline = time.monotonic() + 20
        while not ask_version(tcp, 0.5):
            if time.monotonic() > deadline or proc.poll() is not None:
                sys.exit("server did not come up")
            time.sleep(0.05)
        # The probe's connection lingers a second on the server.
        time.sleep(1.2)
        base_fds = descriptors(proc.pid)
        print(
            f"server pid {proc.pid}, control port {tcp}, descriptor limit {a.nofile}: "
            f"{mem(proc.pid)}"
        )

        t = time.monotonic()
        idle, failed = open_idle(tcp, proc.pid, base_fds, a.idle)
        print(
            f"idle: {len(idle)} connections open and accepted ({failed} failed) in "
            f"{time.monotonic() - t:.1f} s; server holds {descriptors(proc.pid)} descriptors "
            f"({base_fds} before); {mem(proc.pid)}"
        )

        for kind in a.kinds.split(","):
            request, check = REQUESTS[kind]
            server_cpu = cpu_seconds(proc.pid)
            own_cpu = time.process_time()
            answered, errors, elapsed, most = run_load(
                tcp, proc.pid, a.clients, a.seconds, request, check
            )
            server_cpu = cpu_seconds(proc.pid) - server_cpu
            own_cpu = time.process_time() - own_cpu
            print(
                f"{kind}: {a.clients} clients for {elapsed:.1f} s beside {len(idle)} idle: "
                f"{answered} answered, {answered / elapsed:.0f} requests/s, {errors} errors; "
                f"server CPU {1e6 * server_cpu / max(answered, 1):.0f} us/request "
                f"({100 * server_cpu / elapsed:.0f}% of a core, load program "
                f"{100 * own_cpu / elapsed:.0f}%); server held up to {most} descriptors; "
                f"{mem(proc.pid)}"
            )
            # Let the lingering connections of this run close before the next.
            time.sleep(1.5)

        alive = proc.poll() is None and ask_version(tcp)
        print(f"server still answering: {alive}; peak {mem(proc.pid)}")
        log.seek(0)
        refused = sum(1 for line in log if line.startswith(b"Error:  Too many open files"))
        print(f"accepts that ran out of descriptors (100 ms pause each): {refused}")
        for s in idle:
            s.close()
        return 0 if alive else 1
    finally:
        proc.kill()
        proc.wait()
        log.close()


if __name__ == "__main__":
    sys.exit(main())
