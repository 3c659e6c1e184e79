#!/usr/bin/env python3
"""Driver of bench/faults: starts udpserver on free loopback ports, puts it under load and
faults, and prints one table of figures with PASS/FAIL per item, then a "Limits" block.

Run it through bench/faults, which installs what it needs, builds the server and the load
tool (faults_tool: a sendmmsg DATA sender, a streaming export checker, a loopback sniffer,
senders of forged datagrams and ICMP reports, a session opener, an echo sender from many
addresses, a stream receiver). Items 13-22 also build the server of a baseline commit
(--baseline) and measure each attack on both; items 23-31 likewise with --fair-baseline.
"""

import argparse
import errno
import json
import math
import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
UPLOAD, DOWNLOAD, DATA, DOWNLOAD_CONTINUE, EXPORT, VERSION = 50, 51, 52, 56, 60, 90
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# For the checks that memory comes back: a fixed mmap threshold makes the allocator return
# every large block (record chunks, export documents) when it is freed, so that what stays
# is what the server still holds. glibc's default raises the threshold after the first large
# free and keeps later blocks on its heap for reuse.
RETURNING_ALLOCATOR = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=131072")

# Every process this script starts, so that it ends exactly those and no other.
started = []


def log(*parts):
    print("  ..", *parts, file=sys.stderr, flush=True)


def free_port(kind, host=HOST):
    s = socket.socket(socket.AF_INET, kind)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def kv(line):
    """Parses 'key value key value ...' into a dict of numbers."""
    tokens = line.split()
    out = {}
    for k, v in zip(tokens[0::2], tokens[1::2]):
        try:
            out[k] = int(v)
        except ValueError:
            out[k] = float(v)
    return out


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(math.ceil(p / 100 * len(s))) - 1)]


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


class Server:
    """One udpserver on free loopback ports; its log lines are read as they come."""

    def __init__(self, binary, prefix=(), env=None, name="server", log_dir=None, host=HOST,
                 udp=None, options=(), listen=None):
        # listen: the server's -4 when it is not the address to reach it at ("[::]").
        self.host = host
        self.tcp = free_port(socket.SOCK_STREAM, HOST if listen else host)
        self.udp = udp or free_port(socket.SOCK_DGRAM, HOST if listen else host)
        cmd = list(prefix) + [binary, "-4", listen or host, "-tcpport", str(self.tcp),
                              "-udpport", str(self.udp)] + list(options)
        self.name = name
        self.log_dir = log_dir
        self.lines = []  # (monotonic time, text)
        self.cv = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        started.append(self.proc)
        self.pid = self.proc.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.version(timeout=1) is not None:
                return
            if not self.alive():
                break
            time.sleep(0.05)
        raise RuntimeError(f"{name}: server did not answer VERSION: {self.tail()}")

    def _read(self):
        for raw in self.proc.stdout:
            with self.cv:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
                self.cv.notify_all()

    def tail(self, n=5):
        with self.cv:
            return " | ".join(t for _, t in self.lines[-n:])

    def alive(self):
        return self.proc.poll() is None

    def mark(self):
        with self.cv:
            return len(self.lines)

    def matching(self, pattern, since=0):
        rx = re.compile(pattern)
        with self.cv:
            return [(t, text) for t, text in self.lines[since:] if rx.search(text)]

    def wait_line(self, pattern, since=0, timeout=5.0, count=1):
        """Waits until `count` lines match; returns them (fewer after the timeout)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                found = [(t, x) for t, x in self.lines[since:] if rx.search(x)]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self.cv.wait(min(left, 0.2))

    def status(self):
        out = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM"):
                    out[k] = int(v.split()[0])
        return out

    def reset_peak(self):
        # Writing 5 resets the peak resident size (VmHWM) to the current one.
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def cpu(self):
        """Returns the CPU seconds (user and system) the server has used so far."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def spend(self):
        """What the server holds and has used: resident KiB, descriptors, CPU seconds."""
        return Spend(self.status()["VmRSS"], self.fds(), self.cpu())

    def udp_queue(self):
        """Returns the bytes waiting in the measurement socket and the datagrams it dropped."""
        with open("/proc/net/udp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == self.udp:
                    return int(fields[4].split(":")[1], 16), int(fields[-1])
        return 0, 0

    def drain(self, timeout=15.0):
        """Waits until the measurement socket's receive queue stays empty."""
        empty = 0
        deadline = time.monotonic() + timeout
        while empty < 3 and time.monotonic() < deadline:
            empty = empty + 1 if self.udp_queue()[0] == 0 else 0
            time.sleep(0.02)
        return empty >= 3

    def request(self, payload, timeout=5.0, source=None):
        return request(self.tcp, payload, timeout, self.host, source)

    def version(self, timeout=5.0):
        """Returns the latency of a VERSION request, or None when it was not answered."""
        try:
            reply, latency = self.request(struct.pack("<I", VERSION), timeout)
        except OSError:
            return None
        return latency if reply == b"\x02\x00\x00\x00" else None

    def open_session(self, kind=UPLOAD, count=100, size=1200, rate=1_000_000, timeout=5.0,
                     source=None):
        reply, _ = self.request(struct.pack("<4I", kind, count, size, rate), timeout, source)
        typ, status, sid = struct.unpack("<3I", reply[:12])
        if status != 200:
            raise RuntimeError(f"session refused: {reply!r}")
        return sid

    def export(self, sid, timeout=10.0):
        """Returns (status, records) of a small session."""
        reply, _ = self.request(struct.pack("<2I", EXPORT, sid), timeout)
        typ, status = struct.unpack("<2I", reply[:8])
        return status, (json.loads(reply[8:]) if status == 200 else None)

    def stop(self):
        if self.alive():
            try:
                os.kill(self.pid, signal.SIGCONT)
                os.kill(self.pid, signal.SIGTERM)
                self.proc.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                if self.alive():
                    os.kill(self.pid, signal.SIGKILL)
                    self.proc.wait(5)
        self.reader.join(5)
        if self.log_dir:
            os.makedirs(self.log_dir, exist_ok=True)
            with open(os.path.join(self.log_dir, f"{self.name}.log"), "w") as f:
                f.writelines(text + "\n" for _, text in self.lines)
                err = self.proc.stderr.read().decode(errors="replace")
                if err:
                    f.write("--- stderr\n" + err)


def request(port, payload, timeout=5.0, host=HOST, source=None):
    """Sends one control request (from the address `source`, when given); returns the whole
    reply (up to the server's half-close) and the time from connect to end of reply."""
    t = time.monotonic()
    with socket.create_connection((host, port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(payload)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    return b"".join(chunks), time.monotonic() - t


def open_idle(port, n, timeout=60.0, sources=(None,), host=HOST, hold_pending=False):
    """Opens n connections at once (non-blocking connects) to host, from the source addresses
    in turn (IPv6 ones bound freely, so a routed prefix serves); returns the connected sockets
    and the number that failed. With hold_pending, those still waiting for their SYN's answer
    at the timeout are returned too (held, not connected), and counted as failed."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    ep = select.epoll()
    pending = {}
    socks = []
    failed = 0
    for k in range(n):
        s = socket.socket(family, socket.SOCK_STREAM)
        source = sources[k % len(sources)]
        if source:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, 78, 1)  # IPV6_FREEBIND
            s.bind((source, 0))
        s.setblocking(False)
        err = s.connect_ex((host, port))
        if err == 0:
            socks.append(s)
        elif err == errno.EINPROGRESS:
            pending[s.fileno()] = s
            ep.register(s.fileno(), select.EPOLLOUT)
        else:
            failed += 1
            s.close()
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for fd, _ in ep.poll(0.5):
            s = pending.pop(fd)
            ep.unregister(fd)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                socks.append(s)
            else:
                failed += 1
                s.close()
    failed += len(pending)
    if hold_pending:
        socks += pending.values()
    else:
        for s in pending.values():
            s.close()
    ep.close()
    return socks, failed


def close_all(socks):
    for s in socks:
        s.close()
    socks.clear()


def wait_until(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Prober(threading.Thread):
    """Sends VERSION and UPLOAD requests in turn, one every interval, and records whether
    each was answered and how long it took, tagged with the phase of the run."""

    def __init__(self, server, interval=0.1):
        super().__init__(daemon=True)
        self.server = server
        self.interval = interval
        self.phase = "before"
        self.samples = []  # (phase, kind, answered, latency)
        self.halt = threading.Event()

    def run(self):
        k = 0
        while not self.halt.is_set():
            phase = self.phase
            t = time.monotonic()
            if k % 2 == 0:
                kind, ok = "VERSION", self.server.version(timeout=10) is not None
            else:
                kind = "UPLOAD"
                try:
                    self.server.open_session(UPLOAD, 1, 100, 1000, timeout=10)
                    ok = True
                except (OSError, RuntimeError, struct.error):
                    ok = False
            self.samples.append((phase, kind, ok, time.monotonic() - t))
            k += 1
            self.halt.wait(self.interval)

    def summary(self, phase):
        s = [x for x in self.samples if x[0] == phase]
        answered = [x[3] for x in s if x[2]]
        return len(answered), len(s), answered

    def stop(self):
        self.halt.set()
        self.join(15)


class Results:
    def __init__(self):
        self.rows = []  # (item, what, figure, target, verdict)
        self.facts = {}

    def add(self, item, what, figure, target, ok):
        verdict = "INFO" if ok is None else ("PASS" if ok else "FAIL")
        self.rows.append((item, what, figure, target, verdict))
        log(f"[{verdict}] {item} {what}: {figure}")

    def failed(self):
        return any(r[4] == "FAIL" for r in self.rows)


def tool_run(tool, *args, timeout=60):
    out = subprocess.run([tool, *map(str, args)], capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"faults_tool {args[0]} failed: {out.stderr.strip()}")
    return kv(out.stdout)


def tool_start(tool, *args):
    p = subprocess.Popen([tool, *map(str, args)], stdout=subprocess.PIPE, text=True)
    started.append(p)
    return p


def tool_finish(p, timeout):
    out, _ = p.communicate(timeout=timeout)
    return kv(out)


def export_ok(e, expect_records=None):
    """Whether a checked export came whole, with every record as sent and in order."""
    return (e.get("status") == 200 and e.get("whole") == 1 and e.get("bad_syntax") == 0
            and e.get("bad_order") == 0 and e.get("bad_size") == 0 and e.get("bad_time") == 0
            and e.get("records", 0) > 0
            and (expect_records is None or e["records"] == expect_records))


def export_figure(e):
    return (f"{e.get('records', 0):,} records, {e.get('bytes', 0) / 1e6:.1f} MB, first byte "
            f"after {ms(e.get('first_byte_s', float('nan')))}, all in "
            f"{ms(e.get('seconds', float('nan')))}; bad syntax/order/size/time "
            f"{e.get('bad_syntax')}/{e.get('bad_order')}/{e.get('bad_size')}/{e.get('bad_time')}")


# ---------------------------------------------------------------------------------------
# 1. Many idle connections, and connections that send part of a type code.


def item_connections(ctx, res):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    idle_n, partial_n = 10_000, 2_000
    if hard < idle_n + partial_n + 200:
        res.add("1", "connections", f"client hard limit {hard} too low", "≥ 12200", False)
        return
    line_budget, _ = bound(ctx, 100, "LOG_LINES")
    # Many clients: 500 connections from each address, under any per-address cap.
    idle_sources = [f"127.0.1.{k}" for k in range(1, 21)]
    srv = Server(ctx.server, name="1-connections", log_dir=ctx.log_dir)
    held = []
    try:
        time.sleep(1.2)  # until the readiness check's connection has lingered and closed
        base_fds = srv.fds()
        base = srv.status()
        prober = Prober(srv)
        prober.start()
        time.sleep(1.0)

        prober.phase = "load"
        t = time.monotonic()
        socks, failed = open_idle(srv.tcp, idle_n, sources=idle_sources)
        held += socks
        accepted = wait_until(lambda: srv.fds() >= base_fds + idle_n, 60)
        t_accept = time.monotonic() - t
        log(f"{len(socks)} idle connected ({failed} failed), accepted in {t_accept:.2f} s")

        # Half of them send 1 to 3 bytes and half-close, the other half send them and stop.
        mark = srv.mark()
        halfclosed = stalled = 0
        for i in range(partial_n):
            s = socket.create_connection((HOST, srv.tcp), timeout=10,
                                         source_address=(f"127.0.1.{21 + i % 4}", 0))
            s.sendall(b"\x5a" * (1 + i % 3))
            if i % 2 == 0:
                s.shutdown(socket.SHUT_WR)
                halfclosed += 1
            else:
                stalled += 1
            held.append(s)
        # One line each, unless the server bounds the lines per second: then until they stop.
        eof = r"^Error:  unexpected EOF$"
        wait_until(lambda: len(srv.matching(eof, mark)) >= halfclosed or
                   srv.wait_line(eof, srv.mark(), timeout=2.0) == [], 30, step=0)
        eof_lines = srv.matching(eof, mark)
        eof_mark = mark
        wait_until(lambda: srv.fds() >= base_fds + idle_n + stalled, 30)
        time.sleep(3.0)  # held, with requests still coming
        loaded = srv.status()
        loaded_fds = srv.fds()

        prober.phase = "closing"
        mark = srv.mark()
        close_all(held)
        # Probe connections linger a second at the server, so a few stay open meanwhile.
        closed_back = wait_until(lambda: srv.fds() <= base_fds + 30, 60)
        prober.phase = "after"
        time.sleep(2.0)
        prober.stop()
        time.sleep(1.3)
        after = srv.status()
        after_fds = srv.fds()
        eof_after = len(srv.matching(r"^Error:  (unexpected )?EOF$", mark))
        suppressed = srv.matching(r"^Suppressed \d+ more lines of this kind$", eof_mark)

        # The same again: memory that the first round did not give back must be reused.
        socks, failed2 = open_idle(srv.tcp, idle_n, sources=idle_sources)
        held += socks
        wait_until(lambda: srv.fds() >= after_fds + idle_n, 60)
        again = srv.status()
        close_all(held)
        wait_until(lambda: srv.fds() <= after_fds, 60)
        time.sleep(0.5)
        after2 = srv.status()
        after2_fds = srv.fds()
        alive = srv.alive()
    finally:
        close_all(held)
        srv.stop()

    times = [t for t, _ in eof_lines]
    eof_rate = max((sum(1 for u in times if t <= u < t + 1.0) for t in times), default=0)
    open_n = loaded_fds - base_fds
    ok_held = accepted and failed == 0 and open_n >= idle_n + stalled
    res.add("1", f"connections held ({idle_n:,} idle + {stalled:,} sent 1-3 B and stopped)",
            f"{open_n:,} open at the server (a few probes included); {idle_n:,} accepted "
            f"in {t_accept:.1f} s",
            f"all {idle_n + stalled:,} held", ok_held)
    res.add("1", f"{halfclosed:,} sent 1-3 B and half-closed",
            f"{len(eof_lines):,} \"Error:  unexpected EOF\" lines, at most {eof_rate} in one "
            f"second; {len(suppressed)} \"Suppressed\" lines",
            f"{halfclosed:,}, or ≤ {line_budget}/s and the rest counted",
            len(eof_lines) == halfclosed or (eof_rate <= line_budget and bool(suppressed)))
    per_conn = (loaded["VmRSS"] - base["VmRSS"]) * 1024 / max(open_n, 1)
    res.add("1", "server memory with them held",
            f"VmRSS {mib(base['VmRSS'])} -> {mib(loaded['VmRSS'])} "
            f"(VmHWM {mib(loaded['VmHWM'])}), {per_conn / 1024:.1f} KiB per connection",
            "≤ 8 KiB per connection", per_conn <= 8 * 1024)
    ctx.facts["conn_kib"] = per_conn / 1024
    ctx.facts["conn_held"] = open_n
    for phase, label in (("load", "during the load"), ("closing", "while they close"),
                         ("after", "after closing them")):
        n_ok, n, lat = prober.summary(phase)
        figure = (f"{n_ok}/{n} answered; p50 {ms(pct(lat, 50))}, p99 {ms(pct(lat, 99))}, "
                  f"max {ms(max(lat) if lat else float('nan'))}")
        res.add("1", f"VERSION/UPLOAD {label}", figure, "all answered, p99 ≤ 500 ms",
                n > 0 and n_ok == n and pct(lat, 99) <= 0.5)
    res.add("1", "after closing all",
            f"server fds {after_fds} (baseline {base_fds}); {eof_after:,} EOF lines; "
            f"VmRSS {mib(after['VmRSS'])}", "fds back to baseline",
            closed_back and after_fds <= base_fds)
    res.add("1", f"{idle_n:,} idle again, then closed",
            f"VmRSS {mib(again['VmRSS'])} held, {mib(after2['VmRSS'])} after (first round "
            f"{mib(after['VmRSS'])}); fds {after2_fds}; alive {alive}",
            "no growth over the first round (≤ +1 MiB)",
            failed2 == 0 and after2["VmRSS"] <= after["VmRSS"] + 1024 and alive
            and after2_fds <= base_fds)


# ---------------------------------------------------------------------------------------
# 2. A DATA flood into one session.


def item_flood(ctx, res):
    # Memory: flood, stop, let the queue drain, read the peak, then count the records with
    # an export; the export document is built after the peak is read and is not in it.
    srv = Server(ctx.server, name="2a-flood-memory", log_dir=ctx.log_dir)
    try:
        mark = srv.mark()
        sid = srv.open_session(UPLOAD, 1_000_000, 64, 1_000_000)
        t0 = time.monotonic()
        time.sleep(0.2)
        srv.reset_peak()
        before = srv.status()
        flood = tool_run(ctx.tool, "flood", HOST, srv.udp, sid, 7.5, timeout=30)
        srv.drain()
        drops = srv.udp_queue()[1]
        peak = srv.status()
        t_export = time.monotonic() - t0
        e = tool_run(ctx.tool, "export", HOST, srv.tcp, sid, timeout=60)
        purged = srv.wait_line(rf"^Purged Session ID {sid}$", mark, timeout=15)
        time.sleep(1.2)
        after = srv.status()
        alive = srv.alive()
    finally:
        srv.stop()
    records = e.get("records", 0)
    rate_sent = flood["sent"] / flood["seconds"]
    per_record = (peak["VmHWM"] - before["VmRSS"]) * 1024 / max(records, 1)
    res.add("2", f"flood rate, one local sender ({flood['seconds']:.1f} s)",
            f"{rate_sent / 1e6:.2f} M datagrams/s sent, {records / flood['seconds'] / 1e6:.2f} "
            f"M/s recorded ({records / max(flood['sent'], 1):.0%}; {drops:,} dropped by the "
            "socket)", "—", None)
    res.add("2", "peak memory per recorded datagram",
            f"{per_record:.1f} B ((VmHWM {mib(peak['VmHWM'])} - VmRSS {mib(before['VmRSS'])}) "
            f"/ {records:,} records, EXPORT at {t_export:.1f} s: {export_figure(e)})",
            "< 40 B", export_ok(e) and per_record < 40 and alive)
    res.add("2", "after the purge, glibc's default allocator",
            f"VmRSS {mib(after['VmRSS'])} 1.2 s after the purge (baseline "
            f"{mib(before['VmRSS'])}; purged: {bool(purged)})", "—", None)
    ctx.facts.update(per_record=per_record, flood_rate=records / flood["seconds"],
                     doc_bytes_per_record=e.get("bytes", 0) / max(records, 1))

    # Integrity and expiry: a 12 s flood with exports at 3 s and 8.5 s while it runs; the
    # session goes 10 to 11 s after it opened, and its memory with it. Then the same again
    # without exports: a leak would add the first session's memory.
    srv = Server(ctx.server, env=RETURNING_ALLOCATOR, name="2b-flood-exports",
                 log_dir=ctx.log_dir)
    try:
        mark = srv.mark()
        sid = srv.open_session(UPLOAD, 1_000_000, 64, 1_000_000)
        t0 = time.monotonic()
        before = srv.status()
        p = tool_start(ctx.tool, "flood", HOST, srv.udp, sid, 12.0)
        prober = Prober(srv, interval=0.05)
        prober.phase = "flood"
        prober.start()
        time.sleep(max(0.0, t0 + 3.0 - time.monotonic()))
        e1 = tool_run(ctx.tool, "export", HOST, srv.tcp, sid, timeout=60)
        time.sleep(max(0.0, t0 + 8.5 - time.monotonic()))
        e2 = tool_run(ctx.tool, "export", HOST, srv.tcp, sid, e1.get("records", 0), timeout=60)
        still_flooding = p.poll() is None
        prober.stop()
        tool_finish(p, 30)
        purged = srv.wait_line(rf"^Purged Session ID {sid}$", mark, timeout=15)
        peak = srv.status()
        srv.drain()
        time.sleep(1.2)
        after1 = srv.status()
        sid2 = srv.open_session(UPLOAD, 1_000_000, 64, 1_000_000)
        tool_run(ctx.tool, "flood", HOST, srv.udp, sid2, 8.0, timeout=30)
        srv.wait_line(rf"^Purged Session ID {sid2}$", mark, timeout=15)
        time.sleep(1.2)
        after2 = srv.status()
        answered = srv.version() is not None
        alive = srv.alive()
    finally:
        srv.stop()
    for label, e in (("at 3 s", e1), ("at 8.5 s", e2)):
        res.add("2", f"EXPORT during the flood {label}", export_figure(e),
                "whole, IDs increasing, sizes right, RecvTime non-decreasing", export_ok(e))
    n_ok, n, lat = prober.summary("flood")
    res.add("2", "VERSION/UPLOAD during the flood and these exports",
            f"{n_ok}/{n} answered; p50 {ms(pct(lat, 50))}, p99 {ms(pct(lat, 99))}, "
            f"max {ms(max(lat) if lat else float('nan'))}", "all answered", n > 0 and n_ok == n)
    ctx.facts["export_block_ms"] = max(lat) * 1000 if lat else None
    ctx.facts["export_block_records"] = e2.get("records")
    prefix_same = (e2.get("hash_prefix") == e1.get("hash_all")
                   and e2.get("records", 0) >= e1.get("records", 1))
    res.add("2", "second EXPORT begins with the first", f"{prefix_same}", "True", prefix_same)
    age = purged[0][0] - t0 if purged else float("nan")
    res.add("2", "session purged while the flood goes on",
            f"\"Purged Session ID\" at {age:.2f} s (flood still running at 8.5 s: "
            f"{still_flooding})", "10-11.5 s", bool(purged) and 9.9 <= age <= 11.5)
    res.add("2", "memory given back after the purge (large blocks returned at once)",
            f"VmRSS {mib(before['VmRSS'])} before, peak {mib(peak['VmHWM'])}, "
            f"{mib(after1['VmRSS'])} after the purge, {mib(after2['VmRSS'])} after a second "
            f"8 s flood and purge; alive {alive}, VERSION answered {answered}",
            "≤ baseline + 4 MiB, alive",
            max(after1["VmRSS"], after2["VmRSS"]) <= before["VmRSS"] + 4096 and alive
            and answered)


# ---------------------------------------------------------------------------------------
# 3. Clients that vanish in the middle of a large export, or before it.


def rst_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def vanishing_export(port, sid, how, hold=0.0):
    """One client that asks for an export and goes away: 'rst-before' resets at once,
    'rst-mid' and 'close-mid' read a few KB and reset or close, 'stall' reads a few KB,
    stops reading for `hold` seconds and then resets. Returns the bytes it read."""
    s = socket.create_connection((HOST, port), timeout=10)
    s.sendall(struct.pack("<2I", EXPORT, sid))
    got = 0
    if how != "rst-before":
        while got < 8192:
            b = s.recv(4096)
            if not b:
                break
            got += len(b)
    if how == "stall":
        time.sleep(hold)
    if how == "close-mid":
        s.close()
    else:
        rst_close(s)
    return got


def item_vanish(ctx, res):
    srv = Server(ctx.server, env=RETURNING_ALLOCATOR, name="3-vanish", log_dir=ctx.log_dir)
    try:
        sid = srv.open_session(UPLOAD, 1_000_000, 64, 1_000_000)
        t0 = time.monotonic()
        tool_run(ctx.tool, "flood", HOST, srv.udp, sid, 2.0, 250_000, timeout=30)
        srv.drain()
        full = tool_run(ctx.tool, "export", HOST, srv.tcp, sid, timeout=60)
        time.sleep(1.2)  # that export's linger
        base = srv.status()
        base_fds = srv.fds()
        mark = srv.mark()
        results = []
        prober = Prober(srv)
        prober.phase = "waves"
        prober.start()

        def wave(kinds, hold=0.0, during=None):
            threads = []
            for how in kinds:
                def run(how=how):
                    try:
                        results.append(vanishing_export(srv.tcp, sid, how, hold))
                    except OSError as ex:
                        results.append(ex)
                th = threading.Thread(target=run)
                th.start()
                threads.append(th)
            if during:
                during()
            for th in threads:
                th.join(30)
            log(f"wave of {len(kinds)} done at {time.monotonic() - t0:.2f} s")

        wave(["rst-before"] * 5)
        wave(["rst-mid"] * 4 + ["close-mid"] * 4)
        stalled = {}

        def sample():
            time.sleep(1.0)
            stalled.update(srv.status())

        wave(["stall"] * 2, hold=1.5, during=sample)
        t_waves = time.monotonic() - t0
        prober.stop()
        # The records again, before the session expires: the aborted replies shared them.
        t_again = time.monotonic() - t0
        again = tool_run(ctx.tool, "export", HOST, srv.tcp, sid, timeout=60)
        time.sleep(1.3)  # the linger of the last connections
        after = srv.status()
        after_fds = srv.fds()
        answered = srv.version() is not None
        alive = srv.alive()
        errors = srv.matching(r"^Error: ", mark)
        exports = len(srv.matching(r"^EXPORT request", mark))
    finally:
        srv.stop()
    clients = len(results)
    failures = [v for v in results if isinstance(v, Exception)]
    texts = sorted({t for _, t in errors})
    res.add("3", "session exported", export_figure(full), "whole", export_ok(full))
    res.add("3", f"{clients} clients vanish (5 reset before the reply; 4 reset, 4 close "
            "after 8 KB; 2 stall 1.5 s then reset)",
            f"{exports} EXPORT requests logged in {t_waves:.1f} s; client errors "
            f"{len(failures)}; server Error lines {len(errors)} {texts[:3]}",
            "no crash", alive and not failures)
    n_ok, n, lat = prober.summary("waves")
    res.add("3", "VERSION/UPLOAD meanwhile",
            f"{n_ok}/{n} answered; p50 {ms(pct(lat, 50))}, p99 {ms(pct(lat, 99))}, "
            f"max {ms(max(lat) if lat else float('nan'))}", "all answered", n > 0 and n_ok == n)
    res.add("3", "memory while 2 readers stall",
            f"VmRSS {mib(base['VmRSS'])} -> {mib(stalled.get('VmRSS', 0))} "
            f"(the document is {full.get('bytes', 0) / 1e6:.0f} MB)", "—", None)
    same = export_ok(again, full.get("records")) and again.get("hash_all") == full.get("hash_all")
    res.add("3", "afterwards",
            f"alive {alive}, VERSION {answered}, same export again {same} "
            f"({again.get('records', 0):,} records at {t_again:.1f} s), VmRSS "
            f"{mib(after['VmRSS'])}, fds {after_fds} (baseline {base_fds})",
            "serves, memory and fds back",
            alive and answered and same and after["VmRSS"] <= base["VmRSS"] + 4096
            and after_fds <= base_fds)


# ---------------------------------------------------------------------------------------
# 4. The server stopped and resumed during a download stream.


def backlog_bound_ns():
    try:
        with open(os.path.join(REPO, "src/udpserver/pacer.hpp")) as f:
            m = re.search(r"MAX_BACKLOG_NS\s*=\s*([0-9']+)", f.read())
        return int(m.group(1).replace("'", ""))
    except (OSError, AttributeError):
        return 4_000_000


def pause_ns(size, rate):
    # The server's pause: this order of operations, the fraction dropped.
    return int(1e9 / ((rate * 0.125) / size))


class StreamReceiver(threading.Thread):
    """Receives one download stream and records the kernel's arrival time of each datagram."""

    def __init__(self, server, count, size, rate):
        super().__init__(daemon=True)
        self.count = count
        self.size = size
        self.pause = pause_ns(size, rate)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((HOST, 0))
        self.sock.settimeout(0.5)
        self.sid = server.open_session(DOWNLOAD, count, size, rate)
        self.server = server
        self.arrivals = []  # (ns, index, length)
        self.first = threading.Event()

    def run(self):
        self.sock.sendto(struct.pack("<2I", DOWNLOAD_CONTINUE, self.sid), (HOST, self.server.udp))
        deadline = time.monotonic() + self.count * self.pause / 1e9 + 8
        while len(self.arrivals) < self.count and time.monotonic() < deadline:
            try:
                data, anc, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except socket.timeout:
                continue
            ts = time.time_ns()
            for level, typ, cdata in anc:
                if level == socket.SOL_SOCKET and typ == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", cdata[:16])
                    ts = sec * 1_000_000_000 + nsec
            index = struct.unpack("<I", data[8:12])[0] if len(data) >= 12 else -1
            self.arrivals.append((ts, index, len(data)))
            self.first.set()
        self.sock.close()

    def summary(self):
        a = self.arrivals
        indices = [i for _, i, _ in a]
        in_order = indices == list(range(len(indices)))
        sizes_ok = all(n == self.size for _, _, n in a)
        return in_order, sizes_ok


def item_stall(ctx, res):
    size, rate, seconds = 1400, 10_000_000, 8.0
    srv = Server(ctx.server, name="4-stall", log_dir=ctx.log_dir)
    try:
        pause = pause_ns(size, rate)
        count = int(seconds * 1e9 / pause)
        rx = StreamReceiver(srv, count, size, rate)
        rx.start()
        rx.first.wait(5)
        time.sleep(3.0)
        try:
            t_stop = time.time_ns()
            os.kill(srv.pid, signal.SIGSTOP)
            time.sleep(2.0)
        finally:
            os.kill(srv.pid, signal.SIGCONT)
            t_cont = time.time_ns()
        rx.join(seconds + 10)
        alive = srv.alive()
    finally:
        srv.stop()
    a = rx.arrivals
    bound_ns = backlog_bound_ns()
    backlog = bound_ns // pause + 1
    window_ns = 2_000_000
    allowed = backlog + math.ceil(window_ns / pause)
    gaps = [(a[k + 1][0] - a[k][0], k + 1) for k in range(len(a) - 1)]
    big, at = max(gaps) if gaps else (0, 0)
    resume = a[at][0] if gaps else 0
    in_window = sum(1 for ts, _, _ in a[at:] if ts - resume < window_ns)
    # The burst: datagrams right after the stall that came closer than a quarter pause.
    burst = 1
    while at + burst < len(a) and a[at + burst][0] - a[at + burst - 1][0] < pause / 4:
        burst += 1
    tail = [ts for ts, _, _ in a[at:] if ts - resume >= 50_000_000]
    rate_after = ((len(tail) - 1) * size * 8 / ((tail[-1] - tail[0]) / 1e9)
                  if len(tail) > 1 else 0)
    steps = [tail[k + 1] - tail[k] for k in range(len(tail) - 1)]
    median_step = pct(steps, 50)
    max_gap_after = max((a[k + 1][0] - a[k][0] for k in range(at, len(a) - 1)), default=0)
    # Other processes on a busy machine stall the pacer too; each such stall beyond the
    # backlog bound slips the schedule, which lowers the mean rate but is no stop.
    slips = sum(1 for d in steps if d > pause + bound_ns)
    in_order, sizes_ok = rx.summary()
    res.add("4", f"stream {rate / 1e6:.0f} Mbit/s x {size} B x {count}, SIGSTOP 2 s at 3 s",
            f"gap {big / 1e9:.3f} s (stopped {(t_cont - t_stop) / 1e9:.3f} s); "
            f"burst on resume {burst} datagrams, {in_window} within 2 ms",
            f"≤ {allowed} within 2 ms (backlog bound {bound_ns / 1e6:g} ms = {backlog} "
            f"datagrams + {allowed - backlog} due)",
            bool(gaps) and big > 1.5e9 and in_window <= allowed and burst <= backlog + 1)
    res.add("4", "stream after resume",
            f"{len(a)}/{count} datagrams, in order {in_order}, sizes {sizes_ok}; median "
            f"spacing {median_step / 1e3:.0f} us (pause {pause / 1e3:.0f} us), mean "
            f"{rate_after / 1e6:.2f} Mbit/s; largest gap {max_gap_after / 1e6:.1f} ms, "
            f"{slips} other stalls > {bound_ns / 1e6:g} ms; alive {alive}",
            "all, median spacing = pause ± 5%, gaps < 500 ms",
            len(a) == count and in_order and sizes_ok and abs(median_step / pause - 1) <= 0.05
            and max_gap_after < 500e6 and alive)
    ctx.facts["backlog_ms"] = bound_ns / 1e6


# ---------------------------------------------------------------------------------------
# 5. Out of file descriptors.


def item_fds(ctx, res):
    srv = Server(ctx.server, prefix=["prlimit", "--nofile=64:64", "--"], name="5-fds",
                 log_dir=ctx.log_dir)
    held = []
    try:
        with open(f"/proc/{srv.pid}/limits") as f:
            limit = next((l.split()[3:5] for l in f if l.startswith("Max open files")), "?")
        base_fds = srv.fds()
        mark = srv.mark()
        held, failed = open_idle(srv.tcp, 100, timeout=20)
        first = srv.wait_line(r"^Error:  Too many open files$", mark, timeout=5)
        t_first = first[0][0] if first else time.monotonic()
        # A request now waits in the listen backlog; the measurement socket still answers.
        version_during = srv.version(timeout=1.0)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(1.0)
        u.sendto(struct.pack("<2I", 53, 7) + b"ping", (HOST, srv.udp))
        try:
            echo_ok = u.recvfrom(2048)[0] == struct.pack("<2I", 53, 7) + b"ping"
        except socket.timeout:
            echo_ok = False
        u.close()
        time.sleep(max(0.0, t_first + 3.0 - time.monotonic()))
        window = [t for t, _ in srv.matching(r"^Error:  Too many open files$", mark)
                  if t_first <= t < t_first + 3.0]
        per_second = len(window) / 3.0
        accepted = srv.fds() - base_fds
        t = time.monotonic()
        close_all(held)
        recovered = wait_until(lambda: srv.version(timeout=1.0) is not None, 10, step=0.1)
        t_recover = time.monotonic() - t
        wait_until(lambda: srv.fds() <= base_fds, 5)
        time.sleep(1.0)
        late = [x for x in srv.matching(r"^Error:  Too many open files$", mark)
                if x[0] > t + t_recover + 0.3]
        after_fds = srv.fds()
        alive = srv.alive()
    finally:
        close_all(held)
        srv.stop()
    res.add("5", f"prlimit --nofile=64:64 (server's limit {'/'.join(limit)}), 100 idle connections",
            f"{accepted} accepted; \"Error:  Too many open files\" {per_second:.1f}/s over 3 s",
            "lines present, ≤ 11/s", bool(first) and 0 < per_second <= 11)
    res.add("5", "while out of descriptors",
            f"VERSION {'answered' if version_during is not None else 'waits in the backlog'}; "
            f"ECHO answered {echo_ok}", "ECHO answered", echo_ok)
    res.add("5", "after closing them",
            f"VERSION answered {t_recover:.2f} s after; error lines afterwards {len(late)}; "
            f"fds {after_fds} (baseline {base_fds}); alive {alive}",
            "answered ≤ 2 s, no more errors", recovered and t_recover <= 2 and not late
            and alive and after_fds <= base_fds)


# ---------------------------------------------------------------------------------------
# 6. The wall clock moved backward and forward.


def send_data(udp_port, sid, ids):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in ids:
        u.sendto(struct.pack("<3I", DATA, sid, i) + bytes(20), (HOST, udp_port))
    u.close()
    time.sleep(0.1)


def stream_check(rx):
    """Whether a stream came whole at its pace: every datagram, spaced by the pause, with
    no burst (a stream paced by the wall clock would stop or burst when it jumps)."""
    a = rx.arrivals
    if len(a) < 2:
        return False, "no stream"
    in_order, sizes_ok = rx.summary()
    steps = [a[k + 1][0] - a[k][0] for k in range(len(a) - 1)]
    span = (a[-1][0] - a[0][0]) / 1e9
    expect = (rx.count - 1) * rx.pause / 1e9
    median = pct(steps, 50)
    gap = max(steps) / 1e6
    ok = (len(a) == rx.count and in_order and sizes_ok and abs(median / rx.pause - 1) <= 0.05
          and span >= 0.95 * expect and gap < 500)
    return ok, (f"{len(a)}/{rx.count} in {span:.2f} s (schedule {expect:.2f} s), median "
                f"spacing {median / 1e6:.2f} ms, largest gap {gap:.1f} ms")


def kernel_or(shift_hours, faked_hours):
    """Whether RecvTime moved with the faked clock, or stayed with the kernel's receive
    stamp, which is the system's wall clock and which libfaketime cannot move."""
    return abs(shift_hours - faked_hours) < 0.01 or abs(shift_hours) < 0.01


def item_clock(ctx, res):
    if not os.path.exists(FAKETIME_LIB):
        res.add("6", "wall clock jumps", f"{FAKETIME_LIB} missing", "libfaketime", False)
        return
    hour = 3600 * 10**9
    with tempfile.NamedTemporaryFile("w", prefix="faketime.", delete=False) as f:
        stamp = f.name

    def set_offset(text):
        with open(stamp + ".new", "w") as f:
            f.write(text + "\n")
        os.replace(stamp + ".new", stamp)

    set_offset("+0")
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKETIME")}
    env.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=stamp, FAKETIME_NO_CACHE="1",
               FAKETIME_DONT_FAKE_MONOTONIC="1")
    srv = Server(ctx.server, env=env, name="6-clock", log_dir=ctx.log_dir)
    try:
        mark = srv.mark()
        s1 = srv.open_session()
        t0 = time.monotonic()
        send_data(srv.udp, s1, range(0, 5))
        rx_back = StreamReceiver(srv, 300, 1250, 1_000_000)  # 10 ms apart, 3 s
        rx_back.start()
        rx_back.first.wait(5)
        time.sleep(0.5)
        set_offset("-1h")
        send_data(srv.udp, s1, range(5, 10))
        _, recs = srv.export(s1)
        before_jump = [r["RecvTime"] for r in recs if r["PacketId"] < 5]
        after_jump = [r["RecvTime"] for r in recs if r["PacketId"] >= 5]
        shift_back = ((min(after_jump) - max(before_jump)) / hour
                      if before_jump and after_jump else 0)
        v_back = srv.version() is not None
        rx_back.join(10)
        time.sleep(max(0.0, t0 + 12.5 - time.monotonic()))
        status_late, _ = srv.export(s1)
        purged_s1 = srv.matching(rf"^Purged Session ID {s1}$", mark)

        s3 = srv.open_session()
        rx_fwd = StreamReceiver(srv, 300, 1250, 1_000_000)
        rx_fwd.start()
        rx_fwd.first.wait(5)
        time.sleep(0.5)
        t_fwd = time.monotonic()
        set_offset("+1h")
        gone = srv.wait_line(rf"^Purged Session ID {s3}$", mark, timeout=5)
        t_gone = gone[0][0] - t_fwd if gone else float("nan")
        s4 = srv.open_session()
        wall = time.time_ns()
        send_data(srv.udp, s4, range(3))
        _, recs4 = srv.export(s4)
        ahead = (min(r["RecvTime"] for r in recs4) - wall) / hour if recs4 else 0
        v_fwd = srv.version() is not None
        rx_fwd.join(10)
        time.sleep(1.5)
        s4_status, _ = srv.export(s4)
        set_offset("+0")
        time.sleep(0.3)
        v_end = srv.version() is not None
        alive = srv.alive()
    finally:
        srv.stop()
        os.unlink(stamp)
        # libfaketime leaves these behind when its process is killed, and a later process
        # with the same PID would then fail to start under it.
        for name in (f"faketime_shm_{srv.pid}", f"sem.faketime_sem_{srv.pid}"):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except FileNotFoundError:
                pass
    res.add("6", "clock set back 1 h after a session opened",
            f"session still there at {12.5:.1f} s (EXPORT status {status_late}, "
            f"purge lines {len(purged_s1)}); RecvTime moved {shift_back:+.4f} h",
            "kept past 11 s; RecvTime ≈ -1 h, or ≈ 0 h from the kernel's stamp",
            status_late == 200 and not purged_s1 and kernel_or(shift_back, -1))
    res.add("6", "clock set forward 1 h",
            f"\"Purged Session ID\" {t_gone:.2f} s after the jump; new session's RecvTime "
            f"{ahead:+.4f} h from the real clock, still there 1.5 s later ({s4_status})",
            "purged ≤ 1.5 s; RecvTime ≈ +1 h, or ≈ 0 h from the kernel's stamp",
            bool(gone) and t_gone <= 1.5 and kernel_or(ahead, 1) and s4_status == 200)
    ok_b, fig_b = stream_check(rx_back)
    ok_f, fig_f = stream_check(rx_fwd)
    res.add("6", "streams across the jumps (1 Mbit/s, 1250 B, 300)",
            f"back: {fig_b}; forward: {fig_f}", "all, median spacing = pause ± 5%, no burst",
            ok_b and ok_f)
    res.add("6", "otherwise", f"VERSION after back {v_back}, after forward {v_fwd}, at the end "
            f"{v_end}; alive {alive}", "all answered", v_back and v_fwd and v_end and alive)


# ---------------------------------------------------------------------------------------
# Attacks: what one unauthenticated client can make the server send, hold and reflect. Each
# prints what the server spent and judges it against the bound in src/udpserver/limits.hpp
# (or, where that file has no such bound, the bound the server is meant to keep).

ECHO = 53


def limits_constants(path):
    """Returns every integer constant of the bounds header by name, durations in seconds."""
    try:
        with open(path) as f:
            text = re.sub(r"//[^\n]*", "", f.read())
    except OSError:
        return {}
    out = {}
    for kind, name, rhs in re.findall(
            r"constexpr\s+([^=;{]*?)\b([A-Z][A-Z0-9_]+)\s*(?:=|\{)\s*([^;]+);", text):
        # Numbers only: not the 64 of uint64_t.
        digits = re.sub(r"[A-Za-z_]\w*", " ", rhs)
        m = re.search(r"(\d[\d']*)", digits)
        if not m:
            continue
        value = int(m.group(1).replace("'", ""))
        shift = re.search(r"<<\s*(\d+)", digits)
        if shift:
            value <<= int(shift.group(1))
        if re.search(r"milliseconds|\d\s*ms\b", kind + rhs):
            value /= 1000
        elif re.search(r"minutes|\dmin\b", kind + rhs):
            value *= 60
        out[name] = value
    return out


def bound(ctx, fallback, *words):
    """The value of the first limits.hpp constant whose name has every word (each a regex),
    and where it came from; else the fallback."""
    for name, value in sorted(ctx.limits.items()):
        if all(re.search(w, name) for w in words):
            return value, name
    return fallback, "not in limits.hpp yet"


class Spend:
    def __init__(self, rss, fds, cpu):
        self.rss, self.fds, self.cpu = rss, fds, cpu


def spent(before, after, sent=None):
    parts = [f"RSS {(after.rss - before.rss) / 1024:+.2f} MiB", f"fds {after.fds - before.fds:+d}"]
    if sent is not None:
        parts.append(f"{sent:,} datagrams to the attacker")
    parts.append(f"CPU {after.cpu - before.cpu:.2f} s")
    return "server: " + ", ".join(parts)


def udp_socket(source=HOST, buffer=4 << 20):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
    u.bind((source, 0))
    return u


def continue_to(u, srv, sid, times=1):
    for _ in range(times):
        u.sendto(struct.pack("<2I", DOWNLOAD_CONTINUE, sid), (srv.host, srv.udp))


def collect(socks, seconds, stop_count=None):
    """Receives on the sockets for `seconds` (or until `stop_count` datagrams); returns
    (time, socket index, session ID, packet index, length) for each."""
    got = []
    index = {s.fileno(): k for k, s in enumerate(socks)}
    ep = select.epoll()
    for s in socks:
        s.setblocking(False)
        ep.register(s.fileno(), select.EPOLLIN)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline and (stop_count is None or len(got) < stop_count):
            for fd, _ in ep.poll(max(0.0, min(0.1, deadline - time.monotonic()))):
                s = socks[index[fd]]
                while True:
                    try:
                        data = s.recv(65536)
                    except BlockingIOError:
                        break
                    sid, idx = (struct.unpack("<2I", data[4:12]) if len(data) >= 12
                                else (-1, -1))
                    got.append((time.monotonic(), index[fd], sid, idx, len(data)))
    finally:
        ep.close()
    return got


def can_use_raw_sockets():
    try:
        socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3)).close()
        return True
    except OSError:
        return False


class Sniffer:
    """Counts the datagrams to and from a port on the loopback interface (faults_tool sniff)."""

    def __init__(self, tool, seconds, port, peer=0):
        self.p = subprocess.Popen([tool, "sniff", str(seconds), str(port), str(peer)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(self.p)
        line = self.p.stdout.readline().split()
        if not line or line[0] != "ready":
            raise RuntimeError(f"sniffer did not start: {self.p.stderr.read().strip()}")
        self.start = float(line[1])

    def finish(self, timeout=15):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        out, _ = self.p.communicate(timeout=timeout)
        t = out.split()
        f = dict(zip(t[0::2], t[1::2]))
        self.count = int(f["count"])
        self.first, self.last = float(f["first"]), float(f["last"])
        self.drops = int(f["drops"])
        self.bins = [int(x) for x in f.get("bins", "").split(",") if x]
        return self

    def between(self, t0, t1):
        """The datagrams counted from monotonic time t0 to t1 (to 10 ms)."""
        a = max(0, int(round((t0 - self.start) * 100)))
        b = max(0, int(round((t1 - self.start) * 100)))
        return sum(self.bins[a:b])


def forge_udp(src, sport, dst, dport, payload):
    """Sends one UDP datagram with a forged source address and port (raw socket, as root)."""
    r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    try:
        r.bind((src, 0))
        # Checksum 0: none, which IPv4 allows.
        r.sendto(struct.pack("!4H", sport, dport, 8 + len(payload), 0) + payload, (dst, 0))
    finally:
        r.close()


def open_many(srv, requests, workers=8):
    """Opens DOWNLOAD sessions in parallel; requests are (source, count, size, rate).
    Returns the session IDs (None for a refusal)."""
    from concurrent.futures import ThreadPoolExecutor

    def one(r):
        source, count, size, rate = r
        try:
            return srv.open_session(DOWNLOAD, count, size, rate, timeout=20, source=source)
        except (OSError, RuntimeError, struct.error):
            return None

    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, requests))


# 7. Unpaced downloads under a bandwidth limit.


def item_unpaced(ctx, res):
    limit = 1_000_000
    # (what, count, size, rate, -bwlimit, well-behaved). Under a limit a request for no
    # pause is admitted and paced at the limit (its 28 header bytes counted for size 0).
    cases = [
        ("rate 0", 100, 1400, 0, limit, False),
        ("size 0", 2000, 0, 1_000_000, limit, False),
        ("at the limit", 20, 1400, 1_000_000, limit, True),
        ("rate 0 without a limit", 200, 1400, 0, 0, True),
    ]
    servers = {bw: Server(ctx.server, name=f"7-unpaced-bwlimit-{bw}", log_dir=ctx.log_dir,
                          options=["-bwlimit", str(bw)]) for bw in (limit, 0)}
    try:
        for what, count, size, rate, bw, admit in cases:
            srv = servers[bw]
            mark = srv.mark()
            before = srv.spend()
            u = udp_socket()
            reply, _ = srv.request(struct.pack("<4I", DOWNLOAD, count, size, rate))
            _, status, sid = struct.unpack("<3I", reply[:12])
            got = []
            if status == 200:
                continue_to(u, srv, sid)
                paced_at = rate if rate and size else bw
                seconds = count * ((max(size, 28) * 8 / paced_at) if paced_at else 0) + 2
                got = collect([u], seconds, stop_count=count)
            u.close()
            after = srv.spend()
            # The line may come a little after the reply.
            refused = srv.wait_line(
                rf"^DOWNLOAD refused\. BandwidthLimit {bw} DesiredRate {rate}$", mark,
                timeout=0.1 if admit else 2.0)
            span = got[-1][0] - got[0][0] if len(got) > 1 else 0
            bits = sum(g[4] + 28 for g in got) * 8
            mbits = f"{bits / span / 1e6:.1f} Mbit/s with headers" if span else "no rate"
            sent = f"{len(got):,} datagrams in {ms(span)} ({mbits})" if got else "nothing sent"
            figure = (f"status {status}; {sent}; refusal lines {len(refused)}; "
                      f"{spent(before, after, len(got))}")
            if admit:
                paced = rate == 0 or bits / max(span, 1e-9) <= 1.2 * (rate + 28 * 8 * rate / size)
                res.add("7", f"DOWNLOAD {what} (-bwlimit {bw}; well-behaved)", figure,
                        "admitted, all sent, at its rate", status == 200 and len(got) == count
                        and paced)
            else:
                # What the stream may send with its headers: the limit's share of payload plus
                # the headers, or the headers alone at the limit for size 0.
                ceiling = bw * (size + 28) / size if size else bw
                rate_ok = span > 0 and bits / span <= 1.2 * ceiling
                res.add("7", f"DOWNLOAD {what}, count {count}, size {size} (-bwlimit {bw})",
                        figure, "admitted, all sent, paced at the limit (≤ 1.2x with headers)",
                        status == 200 and not refused and len(got) == count and rate_ok)
    finally:
        for srv in servers.values():
            srv.stop()


# 8. Many streams from one session, one address, and everyone.


def item_streams(ctx, res):
    per_session, per_session_from = bound(ctx, 8, "STREAM", "SESSION")
    per_address, per_address_from = bound(ctx, 99, "STREAM", "ADDRESS|OWNER|CLIENT")
    total, total_from = bound(ctx, 1100, r"^MAX_STREAMS$|STREAM.*(TOTAL|SERVER|ALL)")
    srv = Server(ctx.server, name="8-streams", log_dir=ctx.log_dir,
                 options=["-bwlimit", "1000000"])
    try:
        # One DOWNLOAD at the limit, then 40 DOWNLOAD_CONTINUE: 10 ms apart, 5 s each.
        u = udp_socket("127.0.0.2")
        sid = srv.open_session(DOWNLOAD, 500, 1250, 1_000_000, source="127.0.0.2")
        mark = srv.mark()
        before = srv.spend()
        continue_to(u, srv, sid, 40)
        got = collect([u], 2.0)
        after = srv.spend()
        u.close()
        copies = {}
        for g in got:
            copies[g[3]] = copies.get(g[3], 0) + 1
        streams = max(copies.values(), default=0)
        discarded = len(srv.matching(r"^Discard DOWNLOAD_CONTINUE from", mark))
        mbits = sum(g[4] for g in got) * 8 / 2.0 / 1e6
        res.add("8", "1 DOWNLOAD at -bwlimit 1000000 (1250 B, 10 ms apart), 40 DOWNLOAD_CONTINUE",
                f"{streams} streams side by side, {mbits:.1f} Mbit/s to the client over 2 s; "
                f"{discarded} \"Discard DOWNLOAD_CONTINUE\" lines; "
                f"{spent(before, after, len(got))}",
                f"≤ {per_session} streams ({per_session_from}), the rest discarded with a line",
                1 <= streams <= per_session and discarded >= 40 - streams)

        # Sessions from one address, one stream each: 200 ms apart, 20 s each.
        n = per_address + 10
        sids = open_many(srv, [("127.0.0.3", 100, 1000, 40_000)] * n)
        u = udp_socket("127.0.0.3")
        time.sleep(1.2)  # the requests' linger
        before = srv.spend()
        for sid in sids:
            if sid is not None:
                continue_to(u, srv, sid)
        got = collect([u], 1.5)
        after = srv.spend()
        u.close()
        running = len({g[2] for g in got})
        res.add("8", f"{n} sessions from one address, one DOWNLOAD_CONTINUE each",
                f"{running} streams ({sum(s is not None for s in sids)} sessions opened); "
                f"{spent(before, after, len(got))}",
                f"≤ {per_address} ({per_address_from})", 0 < running <= per_address)
    finally:
        srv.stop()

    # Everyone: sessions from many addresses, within the cap of each.
    srv = Server(ctx.server, name="8-streams-total", log_dir=ctx.log_dir)
    socks = []
    try:
        each = max(1, min(per_address, 20))
        n = total + 50
        addresses = [f"127.0.2.{1 + k}" for k in range((n + each - 1) // each)]
        requests = [(addresses[k // each], 100, 1000, 40_000) for k in range(n)]
        socks = [udp_socket(a, 1 << 20) for a in addresses]
        before = srv.spend()
        mark = srv.mark()
        sids = []
        # In groups, each continued at once: a session lives only 10 s.
        for k in range(0, n, 100):
            group = open_many(srv, requests[k:k + 100])
            for j, sid in enumerate(group):
                if sid is not None:
                    continue_to(socks[(k + j) // each], srv, sid)
            sids += group
        got = collect(socks, 1.5)
        after = srv.spend()
        running = len({g[2] for g in got})
        # A stream whose place went to a client holding fewer (when every place is taken)
        # may have sent before it ended: it ran, but not at the same time as its successor.
        evicted = len(srv.matching(r"its place goes to", mark))
        res.add("8", f"{n} sessions from {len(addresses)} addresses, one stream each",
                f"{running} streams ({sum(s is not None for s in sids)} sessions opened; "
                f"{evicted} ended to give their place to a client holding fewer); "
                f"{spent(before, after, len(got))}", f"≤ {total} at once ({total_from})",
                0 < running - evicted <= total)
    finally:
        close_all(socks)
        srv.stop()


# 9. Streams whose first datagram is days away, with the largest size.


def item_stream_memory(ctx, res):
    huge = (4294967295, 65507, 1)  # count, size, rate: 6 days between datagrams
    one = Server(ctx.server, name="9-memory-one-session", log_dir=ctx.log_dir)
    many = Server(ctx.server, name="9-memory-many", log_dir=ctx.log_dir)
    socks = []
    try:
        # 1000 DOWNLOAD_CONTINUE into one session.
        mark_one = one.mark()
        u = udp_socket()
        sid = one.open_session(DOWNLOAD, *huge)
        time.sleep(1.2)  # the request's linger
        before_one = one.spend()
        continue_to(u, one, sid, 1000)
        # 1000 streams over 200 sessions from 100 addresses, 5 each.
        addresses = [f"127.0.3.{1 + k}" for k in range(100)]
        socks = [udp_socket(a, 1 << 16) for a in addresses]
        mark_many = many.mark()
        sids = open_many(many, [(addresses[k // 2], *huge) for k in range(200)])
        time.sleep(1.2)
        before_many = many.spend()
        for k, s in enumerate(sids):
            if s is not None:
                continue_to(socks[k // 2], many, s, 5)
        time.sleep(1.0)
        held_one, held_many = one.spend(), many.spend()
        # Start lines may be bounded per second, so the streams are counted from what was
        # asked: within every cap, all run; over one, the cap's worth.
        per_session, _ = bound(ctx, 1000, "STREAM", "SESSION")
        started_one = min(1000, per_session)
        discarded = len(many.matching(r"^Discard DOWNLOAD_CONTINUE from", mark_many))
        started_many = 5 * sum(s is not None for s in sids) - discarded
        last = max((s for s in sids if s is not None), default=0)
        purged = (one.wait_line(rf"^Purged Session ID {sid}$", mark_one, timeout=15)
                  and many.wait_line(rf"^Purged Session ID {last}$", mark_many, timeout=15))
        time.sleep(1.2)
        after_one, after_many = one.spend(), many.spend()
        alive = one.alive() and many.alive()
    finally:
        close_all(socks)
        one.stop()
        many.stop()
    u.close()
    for what, n, before, held, after in (
            ("1 DOWNLOAD (count 4294967295, size 65507, rate 1), 1000 DOWNLOAD_CONTINUE",
             started_one, before_one, held_one, after_one),
            ("200 such sessions from 100 addresses, 5 DOWNLOAD_CONTINUE each",
             started_many, before_many, held_many, after_many)):
        worst = max(held.rss, after.rss) - before.rss
        res.add("9", what,
                f"{n} streams; held: {spent(before, held)}; after the purge: RSS "
                f"{(after.rss - before.rss) / 1024:+.2f} MiB (purged {bool(purged)})"
                + (f"; {worst * 1024 / n:,.0f} B per stream" if n >= 100 else ""),
                "< 1 MiB, also after the purge", alive and worst < 1024)


# 10. A client that goes away in the middle of a long stream.


def item_vanished_client(ctx, res):
    if not can_use_raw_sockets():
        res.add("10", "client closes its socket during a long stream",
                "skipped: counting what reaches a closed port needs CAP_NET_RAW", "—", None)
        return
    srv = Server(ctx.server, name="10-vanished", log_dir=ctx.log_dir)
    try:
        gone, keep = udp_socket(), udp_socket()
        port = gone.getsockname()[1]
        # 1 ms apart: 1000 s for the one that goes, 20 s for the one that stays.
        sid_gone = srv.open_session(DOWNLOAD, 1_000_000, 1000, 8_000_000)
        sid_keep = srv.open_session(DOWNLOAD, 20_000, 1000, 8_000_000)
        sniffer = Sniffer(ctx.tool, 12, port)
        continue_to(gone, srv, sid_gone)
        continue_to(keep, srv, sid_keep)
        flowing = len(collect([gone], 0.5))
        mark = srv.mark()
        before = srv.spend()
        t_close = time.monotonic()
        gone.close()
        window = 4.0
        kept = collect([keep], window)
        after = srv.spend()
        sniffer.finish()
        lines = [t for _, t in srv.matching(r".", mark)]
        echo_ok = False
        u = udp_socket()
        u.settimeout(2.0)
        u.sendto(struct.pack("<2I", ECHO, 7) + b"ping", (HOST, srv.udp))
        try:
            echo_ok = u.recv(2048) == struct.pack("<2I", ECHO, 7) + b"ping"
        except socket.timeout:
            pass
        u.close()
        keep.close()
        answered = srv.version() is not None
        alive = srv.alive()
    finally:
        srv.stop()
    after_close = sniffer.between(t_close, t_close + 100)
    stopped = sniffer.last - t_close if sniffer.last > t_close else 0.0
    still = sniffer.between(t_close + window - 1.0, t_close + window)
    res.add("10", "client closes its UDP socket 0.5 s into a 1000 s stream (1000 B, 1 ms apart)",
            f"{flowing} datagrams before the close; {after_close:,} sent after it, the last "
            f"{stopped:.2f} s after it; {still} in the last second of {window:g} s; server "
            f"lines meanwhile {len(lines)} {lines[:2]}; {spent(before, after)}",
            "stops within about 1 s, with one log line",
            flowing > 0 and stopped <= 1.5 and still == 0 and 1 <= len(lines) <= 2)
    expect = window * 1000
    res.add("10", "a client that keeps listening, meanwhile",
            f"{len(kept):,} datagrams in {window:g} s (schedule {expect:,.0f}); ECHO answered "
            f"{echo_ok}, VERSION {answered}, alive {alive}", "its stream goes on; serves",
            len(kept) >= 0.9 * expect and echo_ok and answered and alive)


# 11. ECHO datagrams with forged sources.


def item_echo(ctx, res):
    if not can_use_raw_sockets():
        res.add("11", "forged-source ECHO", "skipped: a raw socket needs CAP_NET_RAW", "—", None)
        return
    payload = struct.pack("<2I", ECHO, 7) + b"loop"
    port = free_port(socket.SOCK_DGRAM)
    a = Server(ctx.server, name="11-echo-a", log_dir=ctx.log_dir, udp=port)
    b = Server(ctx.server, name="11-echo-b", log_dir=ctx.log_dir, host="127.0.0.2", udp=port)
    c = Server(ctx.server, name="11-echo-c", log_dir=ctx.log_dir)
    try:
        # Well-behaved: an ECHO from an ordinary port is answered.
        u = udp_socket()
        u.settimeout(2.0)
        u.sendto(payload, (HOST, c.udp))
        try:
            answered = u.recv(2048) == payload
        except socket.timeout:
            answered = False
        u.close()
        res.add("11", "ECHO from an ordinary port (well-behaved)", f"answered {answered}",
                "answered", answered)

        # From ports below 1024: echo, chargen, DNS, NTP, the last one.
        services = (7, 19, 53, 123, 1023)
        sniffer = Sniffer(ctx.tool, 3, c.udp)
        before = c.spend()
        t = time.monotonic()
        for p in services:
            forge_udp("127.0.0.5", p, HOST, c.udp, payload)
        time.sleep(1.0)
        after = c.spend()
        sniffer.finish()
        sent = max(0, sniffer.between(t - 0.05, t + 1.0) - len(services))
        res.add("11", f"ECHO from source ports {', '.join(map(str, services))}",
                f"{sent} datagrams sent to them; {spent(before, after)}", "0 (dropped)",
                sent == 0)

        # Between two instances on different ports only a per-client budget ends a loop.
        sniffer = Sniffer(ctx.tool, 4, port, c.udp)
        before = (a.spend(), c.spend())
        t = time.monotonic()
        forge_udp(HOST, port, HOST, c.udp, payload)
        time.sleep(2.0)
        after = (a.spend(), c.spend())
        # End a loop that is still going before it costs the rest of the run.
        c.stop()
        sniffer.finish()
        first = sniffer.between(t - 0.05, t + 1.0)
        second = sniffer.between(t + 1.0, t + 2.0)
        ended = second == 0
        res.add("11", f"1 ECHO from one instance's port to another's ({port} -> {c.udp})",
                f"{first:,} datagrams in the first second, {second:,} in the second; CPU "
                f"{after[0].cpu - before[0].cpu:.2f} + {after[1].cpu - before[1].cpu:.2f} s",
                "ends within 1 s (a per-client echo budget, if the server has one)",
                True if ended else None)

        # From another instance on the same port (the default port on two hosts).
        sniffer = Sniffer(ctx.tool, 3, port, port)
        before = (a.spend(), b.spend())
        t = time.monotonic()
        forge_udp(HOST, port, "127.0.0.2", port, payload)
        time.sleep(1.0)
        after = (a.spend(), b.spend())
        sniffer.finish()
        sent = max(0, sniffer.between(t - 0.05, t + 1.0) - 1)  # the forged one
        # A loop still going ends with the servers, right after.
        res.add("11", f"1 ECHO from 127.0.0.1:{port} to another instance on the same port",
                f"{sent:,} datagrams in the next second; CPU {after[0].cpu - before[0].cpu:.2f}"
                f" + {after[1].cpu - before[1].cpu:.2f} s", "0 (dropped: the server's own port)",
                sent == 0)
        alive = a.alive() and b.alive()
    finally:
        for s in (a, b, c):
            s.stop()
    res.add("11", "afterwards", f"both instances alive {alive}", "alive", alive)


# 12. Control connections that never finish their request, and exports never read.


def item_held(ctx, res):
    cap, cap_from = bound(ctx, 1000, "WAITING|PENDING|UNANSWERED", "ADDRESS|CLIENT")
    request_deadline, rd_from = bound(ctx, 30, "REQUEST", "DEADLINE|TIMEOUT")
    reply_deadline, wd_from = bound(ctx, 30, "REPLY|WRITE|EXPORT|PROGRESS",
                                    "DEADLINE|TIMEOUT|PROGRESS")
    idle_n, readers_n = int(cap) + 300, 60
    srv = Server(ctx.server, env=RETURNING_ALLOCATOR, name="12-held", log_dir=ctx.log_dir)
    idle, readers = [], []
    try:
        mark0 = srv.mark()
        sid = srv.open_session(UPLOAD, 1_000_000, 64, 1_000_000)
        tool_run(ctx.tool, "flood", HOST, srv.udp, sid, 2.0, 250_000, timeout=30)
        srv.drain()
        time.sleep(1.2)  # the request's linger
        base = srv.spend()

        # From one address: nothing, or 1 to 3 bytes of a type code, and no more.
        t_idle = time.monotonic()
        idle, failed = open_idle(srv.tcp, idle_n, sources=("127.0.0.3",))
        for k, s in enumerate(idle):
            if k % 4:
                try:
                    s.send(b"\x5a" * (k % 4))
                except OSError:
                    pass
        time.sleep(2.0)
        held_idle = srv.spend()
        other = srv.version(timeout=5) is not None
        try:
            reply, _ = srv.request(struct.pack("<I", VERSION), 5, source="127.0.0.3")
            same = reply == b"\x02\x00\x00\x00"
        except OSError:
            same = False

        # Exports of 250,000 records to readers that never read.
        t_readers = time.monotonic()
        for _ in range(readers_n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((HOST, srv.tcp))
            s.sendall(struct.pack("<2I", EXPORT, sid))
            readers.append(s)
        time.sleep(2.0)
        held_both = srv.spend()
        purged = srv.wait_line(rf"^Purged Session ID {sid}$", mark0, timeout=15)
        time.sleep(1.2)
        after_purge = srv.spend()

        # Until both deadlines have passed, with a few seconds to spare.
        idle_gone = wait_until(lambda: srv.fds() <= held_both.fds - held_idle.fds + base.fds + 2,
                               max(0.0, t_idle + request_deadline + 8 - time.monotonic()),
                               step=0.2)
        t_idle_gone = time.monotonic() - t_idle
        all_gone = wait_until(lambda: srv.fds() <= base.fds + 2,
                              max(0.0, t_readers + reply_deadline + 8 - time.monotonic()),
                              step=0.2)
        t_all_gone = time.monotonic() - t_readers
        time.sleep(1.5)  # the lines of the last closings
        end = srv.spend()
        errors = srv.matching(r"^Error: ", mark0)
        suppressed = sum(int(m.group(1)) for _, t in srv.matching(r"^Suppressed", mark0)
                         for m in [re.search(r"(\d+)", t)] if m)
        alive = srv.alive()
        answered = srv.version() is not None
    finally:
        close_all(idle)
        close_all(readers)
        srv.stop()
    held_n = held_idle.fds - base.fds
    res.add("12", f"{idle_n:,} connections from one address send nothing or 1-3 bytes",
            f"{held_n:,} held ({failed} connects failed); {spent(base, held_idle)}; VERSION "
            f"from another address answered {other}, from that address {same}",
            f"≤ {cap:,} held ({cap_from}); others served",
            held_n <= cap + 2 and other)
    res.add("12", "those connections later",
            f"{'closed' if idle_gone else 'still held'} {t_idle_gone:.1f} s after they "
            f"opened; {len(errors):,} \"Error: \" lines and {suppressed:,} suppressed in the "
            f"run; fds {end.fds} (baseline {base.fds})",
            f"closed after {request_deadline:g} s ({rd_from}), ≤ {request_deadline + 5:g} s",
            idle_gone and request_deadline - 1 <= t_idle_gone <= request_deadline + 5)
    res.add("12", f"{readers_n} EXPORT readers that never read (250,000 records, 15 MB each)",
            f"held: RSS {(held_both.rss - held_idle.rss) / 1024:+.1f} MiB, fds "
            f"{held_both.fds - held_idle.fds:+d}; after the purge (purged {bool(purged)}): "
            f"RSS {(after_purge.rss - base.rss) / 1024:+.1f} MiB over the baseline", "—", None)
    res.add("12", "those readers later",
            f"{'all closed' if all_gone else 'still held'} {t_all_gone:.1f} s after they "
            f"asked; then RSS "
            f"{(end.rss - base.rss) / 1024:+.1f} MiB, fds {end.fds - base.fds:+d} over the "
            f"baseline; alive {alive}, VERSION {answered}",
            f"released after {reply_deadline:g} s without progress ({wd_from}): RSS within "
            "4 MiB of what it was before they asked",
            all_gone and end.rss <= held_idle.rss + 4096 and t_all_gone <= reply_deadline + 6
            and alive and answered)


# ---------------------------------------------------------------------------------------
# Per-client budgets (items 13-22): the ten attacks that took the server away from others
# or made it spend without bound, each measured on the server built from the baseline
# commit (before the budgets, --baseline) and on this tree's (after), and judged against
# what the budgets must make true. Judged on the "after" server only; the "before" figure
# shows the attack works there.

BASELINE_COMMIT = "6b6e3bc"


def budget_criteria(ctx):
    """What must hold after the budgets, one entry per attack row: the numbers from this
    tree's limits.hpp (the defaults where it lacks them) and the target texts."""
    b = lambda fallback, *words: bound(ctx, fallback, *words)[0]
    c = dict(
        pause_s=b(10e9, "MAX_STREAM_PAUSE_NS") / 1e9,
        streams_client=b(32, "MAX_STREAMS_PER_(CLIENT|ADDRESS)"),
        streams_total=b(1024, r"^MAX_STREAMS$"),
        replies_client=b(8, "MAX_REPLIES_PER_CLIENT"),
        progress_kib=b(64 << 10, "MIN_REPLY_PROGRESS_BYTES") / 1024,
        progress_s=b(30, "REPLY_PROGRESS_WINDOW"),
        egress_factor=b(2, "CLIENT_EGRESS_LIMIT_FACTOR"),
        header=b(28, "DATAGRAM_HEADER_BYTES"),
        echoes_client=b(10000, "MAX_ECHOES_PER_CLIENT_PER_SECOND"),
        metrics_client=b(4, "METRICS_MAX_CONNECTIONS_PER_CLIENT"),
        sessions_client=b(1000, "MAX_SESSIONS_PER_CLIENT"),
        rss_after_purge_mib=8,
        # Slack on measured rates: pacing and the 10 ms of a counter read.
        rate_slack=1.10,
        # A report for a destination without streams costs O(1): with 1,024 streams held it
        # may cost at most this many times the server CPU it costs with none. A scan of them
        # all costs some 1.5 to 3 us more than the 4 to 5 us of reading the report.
        report_cost_ratio=1.2,
        # Of a victim's echoes during an echo flood, at least this share answered.
        answered_share=0.9,
        # Of a legitimate scraper's scrapes while two clients hold what they may, at least
        # this share answered.
        scrapes_share=0.9,
    )
    c["targets"] = {
        "13a": f"pause > {c['pause_s']:g} s discarded, nothing held: a fresh client gets its "
               "stream",
        "13b": f"all {c['streams_total']:,} slots taken by streams within the bounds: a fresh "
               "client gets its stream; one line (the largest holder's newest ends)",
        "14": f"≤ {c['replies_client']} replies in progress per client (RSS ≤ +16 MiB), "
              "VERSION from elsewhere ≤ 0.5 s; trickle readers abandoned (under "
              f"{c['progress_kib']:g} KiB in {c['progress_s']:g} s), none left at 40 s",
        "15": f"sum of one client's streams (28-byte headers counted) ≤ "
              f"{c['egress_factor']:g} x -bwlimit",
        "16": "≤ limit / ((size + 28) x 8) datagrams/s",
        "17": "the victim's stream goes on",
        "18": f"≤ {c['echoes_client']:,} echoes/s to the client",
        "19": f"≥ {c['answered_share']:.0%} of the victim's echoes answered",
        "20": f"O(1): with 1,024 streams held a report costs ≤ {c['report_cost_ratio']:g} x "
              "the server CPU it costs with none",
        "21": f"≥ {c['scrapes_share']:.0%} of a legitimate scraper's scrapes answered, "
              "VERSION median ≤ 50 ms (one build a second, "
              f"{c['metrics_client']} connections per client)",
        "22": f"≤ {c['sessions_client']:,} sessions per client; RSS within "
              f"{c['rss_after_purge_mib']} MiB of the start after the purge; "
              "udpserver_streams_running = slots held",
    }
    return c


def baseline_server(ctx, fair=False):
    """The udpserver of a baseline commit (--baseline for items 13-22, --fair-baseline for
    23-31): its --before-server option, else built once in a work tree under build/ (reused
    while it holds that commit)."""
    given = ctx.fair_before_server if fair else ctx.before_server
    commit = ctx.fair_baseline if fair else ctx.baseline
    if given:
        return given
    built = ctx.baseline_binaries.get(commit)
    if built is not None:
        return built or None
    tree = os.path.join(REPO, "build", "faults-baseline" + (f"-{commit}" if fair else ""))
    binary = os.path.join(tree, "build", "udpserver")
    want = subprocess.run(["git", "rev-parse", commit + "^{commit}"], cwd=REPO,
                          capture_output=True, text=True).stdout.strip()
    have = subprocess.run(["git", "rev-parse", "HEAD"], cwd=tree, capture_output=True,
                          text=True).stdout.strip() if os.path.isdir(tree) else ""
    steps = []
    if have != want:
        if os.path.exists(tree):
            subprocess.run(["git", "worktree", "remove", "--force", tree], cwd=REPO,
                           capture_output=True)
        steps.append((["git", "worktree", "add", "--detach", tree, want], REPO))
    steps += [(["cmake", "-S", tree, "-B", os.path.join(tree, "build"),
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DUDPSERVER_TESTS=OFF"], REPO),
              (["cmake", "--build", os.path.join(tree, "build"), "-j2", "--target",
                "udpserver"], REPO)]
    log(f"building the baseline {commit} in {tree}")
    for argv, cwd in steps:
        r = subprocess.run(["nice", *argv], cwd=cwd, capture_output=True, text=True)
        if r.returncode != 0:
            log(f"baseline build failed: {' '.join(argv)}: {(r.stdout + r.stderr)[-2000:]}")
            ctx.baseline_binaries[commit] = ""
            return None
    ctx.baseline_binaries[commit] = binary
    return binary


def metrics_read(port):
    """One scrape of the metrics endpoint: {series with labels: value}."""
    reply, _ = request(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 10)
    out = {}
    for line in reply.decode(errors="replace").split("\r\n\r\n", 1)[-1].splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            try:
                out[name] = float(value)
            except ValueError:
                pass
    return out


class MetricsServer(Server):
    """A Server with the metrics endpoint on a free loopback port. The endpoint may serve
    one build a second: callers read it at most once a second, so each read is fresh."""

    def __init__(self, binary, options=(), **kw):
        self.mport = free_port(socket.SOCK_STREAM)
        super().__init__(binary, options=list(options) + ["-metrics", f"{HOST}:{self.mport}"],
                         **kw)

    def read(self):
        return metrics_read(self.mport)


def run_pair(ctx, measure, side_by_side=False, fair=False):
    """Runs measure(binary, tag) -> dict on the baseline's server and this tree's; returns
    (before, after), before None when there is no baseline. An exception in one run is
    reported as that run's figure. side_by_side runs both at once, for the rows that mostly
    wait (their CPU figures then share the machine). fair: the baseline of items 23-31."""
    runs = [("before", baseline_server(ctx, fair)), ("after", ctx.server)]
    out = {}

    def one(tag, binary):
        if binary is None:
            out[tag] = None
            return
        try:
            out[tag] = measure(binary, tag)
        except Exception as ex:  # one broken run must not hide the other's figure
            out[tag] = {"error": f"{type(ex).__name__}: {ex}"}

    if side_by_side:
        threads = [threading.Thread(target=one, args=r) for r in runs]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    else:
        for r in runs:
            one(*r)
    return out.get("before"), out.get("after")


def pair_figure(before, after, fmt):
    """'before: ...; after: ...', each run's dict shown by fmt (or its error)."""
    def one(r):
        if r is None:
            return "no baseline"
        return r["error"] if "error" in r else fmt(r)
    return f"before: {one(before)}. after: {one(after)}"


def pair_add(res, item, what, before, after, fmt, target, judge):
    ok = False if after is None or "error" in after else bool(judge(after))
    res.add(item, what, pair_figure(before, after, fmt), target, ok)


def hold_streams(srv, addresses, size, rate, count, per_address):
    """From each address: sessions of 8 streams each until per_address streams are asked
    for, continued at once from one socket per address. Returns the sockets (keep them open:
    a closed port ends its streams) and the number of DOWNLOAD_CONTINUE sent."""
    per_session = 8
    sessions = (per_address + per_session - 1) // per_session
    socks = [udp_socket(a, 1 << 16) for a in addresses]
    sids = open_many(srv, [(a, count, size, rate) for a in addresses for _ in range(sessions)],
                     workers=16)
    sent = 0
    for k, sid in enumerate(sids):
        if sid is not None:
            n = min(per_session, per_address - (k % sessions) * per_session)
            continue_to(socks[k // sessions], srv, sid, n)
            sent += n
    return socks, sent


NOISE = r"^(Purged Session ID|Suppressed \d+ more|DOWNLOAD_CONTINUE from|(UPLOAD|DOWNLOAD) from)"


def fresh_stream(srv, source, seconds=1.5):
    """A new client's stream of 1 ms pauses: datagrams it got in `seconds`, and the log lines
    other than purges, start lines and suppression counts written meanwhile."""
    mark = srv.mark()
    u = udp_socket(source)
    try:
        sid = srv.open_session(DOWNLOAD, 10_000, 100, 800_000, source=source)
        continue_to(u, srv, sid)
        got = collect([u], seconds)
    finally:
        u.close()
    time.sleep(0.2)
    lines = [t for _, t in srv.matching(".", mark) if not re.search(NOISE, t)]
    return len(got), lines


# 13. Stream slots held by streams that never send, or by many clients' streams.


def item_budget_slots(ctx, res):
    c = ctx.criteria
    addresses = [f"127.0.3.{k}" for k in range(1, 33)]

    def measure(legit):
        def run(binary, tag):
            srv = MetricsServer(binary, name=f"13-slots-{'legit' if legit else 'far'}-{tag}",
                                log_dir=ctx.log_dir)
            socks = []
            try:
                mark = srv.mark()
                if legit:  # 8 s apart, 400 datagrams: within the pause and schedule bounds
                    socks, sent = hold_streams(srv, addresses, 1000, 1000, 400, 32)
                else:  # the largest size at rate 1: the first datagram is due in 6 days
                    socks, sent = hold_streams(srv, addresses, 65507, 1, 4294967295, 32)
                time.sleep(1.1)
                gauge = srv.read().get("udpserver_streams_running", float("nan"))
                discards = len(srv.matching(r"^Discard DOWNLOAD_CONTINUE", mark))
                got, lines = fresh_stream(srv, "127.0.4.1")
                return dict(sent=sent, gauge=gauge, discards=discards, got=got, lines=lines)
            finally:
                close_all(socks)
                srv.stop()
        return run

    fmt = lambda r: (f"{r['sent']:,} asked, {r['discards']:,} discard lines, streams_running "
                     f"{r['gauge']:g}; fresh client got {r['got']:,} datagrams in 1.5 s; "
                     f"other log lines meanwhile: {len(r['lines'])} {r['lines'][:1]}")
    before, after = run_pair(ctx, measure(False))
    pair_add(res, "13", "32 addresses x 32 streams of count 4294967295, size 65507, rate 1; "
             "then a fresh client", before, after, fmt, c["targets"]["13a"],
             lambda r: r["got"] >= 100)
    before, after = run_pair(ctx, measure(True))
    pair_add(res, "13", "32 addresses x 32 streams 8 s apart (1,024 slots); then a fresh client",
             before, after, fmt, c["targets"]["13b"],
             # The fresh client's own stream ends "destination unreachable" when it closes.
             lambda r: r["got"] >= 100
             and sum("its place goes to" in line for line in r["lines"]) == 1)


# 14. Exports never read, and exports read in a trickle.


def item_budget_exports(ctx, res):
    c = ctx.criteria
    unread_n, trickle_n, window = 300, 8, 40.0

    def run(binary, tag):
        srv = Server(binary, name=f"14-exports-{tag}", log_dir=ctx.log_dir)
        unread, trickle = [], []
        try:
            # A session of 100k records for each attacking address: only its owner exports it.
            sids = {}
            for source in ("127.0.5.1", "127.0.5.2"):
                sids[source] = srv.open_session(UPLOAD, 1_000_000, 64, 1_000_000, source=source)
                tool_run(ctx.tool, "flood", HOST, srv.udp, sids[source], 2.0, 100_000, source,
                         timeout=30)
            srv.drain()
            time.sleep(1.2)
            base = srv.spend()
            t0 = time.monotonic()
            # The trickle readers ask first: a control thread busy with the others would reach
            # their requests only after their session's purge.
            for n, source, group in ((trickle_n, "127.0.5.2", trickle),
                                     (unread_n, "127.0.5.1", unread)):
                sid = sids[source]
                for _ in range(n):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.bind((source, 0))
                    s.connect((HOST, srv.tcp))
                    s.sendall(struct.pack("<2I", EXPORT, sid))
                    s.setblocking(False)
                    group.append(s)
            time.sleep(2.0)
            held = srv.spend()
            try:
                _, version = srv.request(struct.pack("<I", VERSION), 10, source="127.0.5.3")
            except OSError:
                version = float("nan")
            ended = {}  # trickle socket index -> seconds from t0 when the server ended it
            got = [0] * trickle_n
            while time.monotonic() < t0 + window:
                for k, s in enumerate(trickle):
                    if k in ended:
                        continue
                    try:
                        b = s.recv(4096)
                        if not b:
                            ended[k] = time.monotonic() - t0
                        got[k] += len(b)
                    except BlockingIOError:
                        pass
                    except OSError:
                        ended[k] = time.monotonic() - t0
                time.sleep(5.0)
            end = srv.spend()
            return dict(rss=(held.rss - base.rss) / 1024, fds=held.fds - base.fds,
                        version=version, trickle_left=trickle_n - len(ended),
                        trickle_end=max(ended.values(), default=float("nan")),
                        trickle_got=max(got), end_fds=end.fds - base.fds)
        finally:
            close_all(unread)
            close_all(trickle)
            srv.stop()

    # Both runs wait out the same window, side by side.
    before, after = run_pair(ctx, run, side_by_side=True)
    fmt = lambda r: (f"held RSS {r['rss']:+.1f} MiB, fds {r['fds']:+d}; VERSION from another "
                     f"address {ms(r['version'])}; at {window:g} s {r['trickle_left']} of "
                     f"{trickle_n} trickle readers still held (last ended at "
                     f"{r['trickle_end']:.1f} s, {r['trickle_got'] / 1024:.0f} KiB read), "
                     f"fds {r['end_fds']:+d}")
    pair_add(res, "14", f"{unread_n} EXPORTs of a 100k-record session never read (one "
             f"address), {trickle_n} read 4 KB every 5 s (another)", before, after, fmt,
             c["targets"]["14"],
             lambda r: r["rss"] <= 16 and r["version"] <= 0.5 and r["trickle_left"] == 0)


# 15. One client's streams adding up.


def item_budget_egress(ctx, res):
    c = ctx.criteria
    limit, size, seconds = 1_000_000_000, 65507, 2.0

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"15-egress-{tag}", log_dir=ctx.log_dir)
        socks = []
        try:
            socks, sent = hold_streams(srv, ["127.0.6.1"], size, limit, 20_000, 32)
            time.sleep(0.5)
            m0, t0 = srv.read(), time.monotonic()
            time.sleep(seconds)
            m1, t1 = srv.read(), time.monotonic()
        finally:
            close_all(socks)
            srv.stop()
        d = lambda k: m1.get(k, 0) - m0.get(k, 0)
        n = d("udpserver_stream_datagrams_sent_total")
        bits = (d("udpserver_stream_sent_bytes_total") + c["header"] * n) * 8 / (t1 - t0)
        return dict(asked=sent, bits=bits, running=m1.get("udpserver_streams_running", 0))

    before, after = run_pair(ctx, run)
    cap = c["egress_factor"] * limit
    pair_add(res, "15", f"one address, 32 streams of {size} B at -bwlimit {limit:,} (the "
             "default)", before, after,
             lambda r: f"{r['asked']} asked, {r['bits'] / 1e9:.2f} Gbit/s offered with headers "
             f"over {seconds:g} s", c["targets"]["15"] + f" = {cap / 1e9:g} Gbit/s",
             lambda r: r["bits"] <= cap * c["rate_slack"])


# 16. Tiny datagrams under a bandwidth limit.


def item_budget_tiny(ctx, res):
    c = ctx.criteria
    limit, seconds = 1_000_000, 1.5
    for size in (1, 12):
        def run(binary, tag, size=size):
            srv = MetricsServer(binary, name=f"16-tiny-{size}-{tag}", log_dir=ctx.log_dir,
                                options=["-bwlimit", str(limit)])
            socks = []
            try:
                socks, _ = hold_streams(srv, ["127.0.6.2"], size, limit, 4_000_000, 1)
                time.sleep(1.05)
                m0, t0 = srv.read(), time.monotonic()
                time.sleep(seconds)
                m1, t1 = srv.read(), time.monotonic()
            finally:
                close_all(socks)
                srv.stop()
            n = (m1.get("udpserver_stream_datagrams_sent_total", 0) -
                 m0.get("udpserver_stream_datagrams_sent_total", 0))
            return dict(rate=n / (t1 - t0))

        most = limit / ((size + c["header"]) * 8)
        before, after = run_pair(ctx, run)
        pair_add(res, "16", f"a stream of {size}-byte datagrams at rate {limit:,} under "
                 f"-bwlimit {limit:,}", before, after,
                 lambda r: f"{r['rate']:,.0f} datagrams/s",
                 c["targets"]["16"] + f" = {most:,.0f}",
                 lambda r, most=most: r["rate"] <= most * c["rate_slack"])


# 17. A forged ICMP port-unreachable quoting a datagram to the victim's address and port.


def item_budget_icmp_forged(ctx, res):
    c = ctx.criteria
    if not can_use_raw_sockets():
        res.add("17", "forged ICMP port-unreachable", "skipped: a raw socket needs "
                "CAP_NET_RAW", "—", None)
        return

    def run(binary, tag):
        srv = Server(binary, name=f"17-icmp-{tag}", log_dir=ctx.log_dir)
        u = udp_socket("127.0.7.1")
        try:
            sid = srv.open_session(DOWNLOAD, 10_000, 100, 800_000, source="127.0.7.1")
            continue_to(u, srv, sid)
            flowing = len(collect([u], 0.5))
            # The quoted datagram: DATA of another session, at an index never sent.
            quoted = struct.pack("<3I", DATA, sid ^ 0x5A5A5A5A, 4_000_000_000).hex()
            tool_run(ctx.tool, "unreachable", 1, 1, 0, "127.0.7.99", HOST, srv.udp,
                     "127.0.7.1", u.getsockname()[1], 1, quoted)
            time.sleep(0.1)
            after = len(collect([u], 1.0))
        finally:
            u.close()
            srv.stop()
        return dict(flowing=flowing, after=after)

    before, after = run_pair(ctx, run)
    pair_add(res, "17", "1 forged port-unreachable quoting a datagram to the victim's "
             "address and port with a wrong session and index", before, after,
             lambda r: f"victim got {r['flowing']} datagrams in 0.5 s before it, "
             f"{r['after']} in the second after it", c["targets"]["17"],
             lambda r: r["flowing"] > 0 and r["after"] >= r["flowing"])


# 18 and 19. ECHO from many forged ports of one address; a victim meanwhile.


def item_budget_echo(ctx, res):
    c = ctx.criteria
    if not can_use_raw_sockets():
        res.add("18", "ECHO from 5,000 forged ports", "skipped: a raw socket needs "
                "CAP_NET_RAW", "—", None)
        return
    # Above the per-client budget, below what the receive loop keeps up with on a busy
    # machine: a victim's echoes then meet only the echo budget, not a full receive queue.
    seconds, rate = 2.0, 25_000
    payload = (struct.pack("<2I", ECHO, 7) + b"flood").hex()

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"18-echo-{tag}", log_dir=ctx.log_dir)
        victim = udp_socket("127.0.8.2")
        victim.settimeout(0.05)
        try:
            time.sleep(1.05)
            m0, t0 = srv.read(), time.monotonic()
            p = tool_start(ctx.tool, "spray", seconds, 10 ** 9, rate, "127.0.8.1", 10_000,
                           5_000, HOST, srv.udp, payload)
            asked = answered = 0
            while p.poll() is None and time.monotonic() < t0 + seconds + 1:
                asked += 1
                ping = struct.pack("<2I", ECHO, asked)
                victim.sendto(ping, (HOST, srv.udp))
                try:
                    while victim.recv(2048) != ping:
                        pass
                    answered += 1
                except socket.timeout:
                    pass
                time.sleep(0.01)
            flood = tool_finish(p, 10)
            m1, t1 = srv.read(), time.monotonic()
        finally:
            victim.close()
            srv.stop()
        echoes = m1.get("udpserver_echoes_sent_total", 0) - m0.get("udpserver_echoes_sent_total",
                                                                   0)
        return dict(sent=flood.get("sent", 0) / max(flood.get("seconds", 1), 1e-9),
                    rate=(echoes - answered) / (t1 - t0), asked=asked, answered=answered)

    before, after = run_pair(ctx, run)
    pair_add(res, "18", f"ECHO from 5,000 forged ports of one address, {rate:,}/s", before, after,
             lambda r: f"{r['rate']:,.0f} echoes/s to the forged address ({r['sent']:,.0f}/s "
             "sent)", c["targets"]["18"],
             lambda r: r["rate"] <= c["echoes_client"] * c["rate_slack"])
    # A victim whose echo slot an attacker shares is refused what the attacker spends; a
    # keyed hash makes that slot unknowable, and the per-client budget leaves other clients
    # theirs. Computing a colliding port for the baseline's unkeyed hash is not done here:
    # the row checks a victim on another address during the flood above.
    pair_add(res, "19", "a victim's ECHO every 10 ms (another address) during that flood",
             before, after, lambda r: f"{r['answered']}/{r['asked']} answered",
             c["targets"]["19"],
             lambda r: r["asked"] > 0 and r["answered"] >= c["answered_share"] * r["asked"])


# 20. ICMP reports for destinations without streams, 1,024 streams held.


def item_budget_reports(ctx, res):
    c = ctx.criteria
    if not can_use_raw_sockets():
        res.add("20", "ICMP reports without streams", "skipped: a raw socket needs "
                "CAP_NET_RAW", "—", None)
        return
    rate, seconds, rounds = 50_000, 1.0, 4
    quoted = struct.pack("<3I", DATA, 1, 1).hex()

    def run(binary, tag):
        # Two servers sprayed at once, one holding 1,024 streams and one none, so that both
        # costs meet the same load on the machine.
        bare = Server(binary, name=f"20-reports-none-{tag}", log_dir=ctx.log_dir)
        held = Server(binary, name=f"20-reports-held-{tag}", log_dir=ctx.log_dir)
        socks = []
        try:
            socks, streams = hold_streams(held, [f"127.0.3.{k}" for k in range(1, 33)], 1000,
                                          1000, 400, 32)
            time.sleep(0.5)
            # The least of several rounds: a round that shared a core with other work costs
            # more, whatever the server does.
            costs, sent = [[], []], []
            for _ in range(rounds):
                cpu0 = (bare.cpu(), held.cpu())
                sprays = [tool_start(ctx.tool, "unreachable", seconds, 10 ** 9, rate,
                                     "127.0.10.99", HOST, srv.udp, "127.0.10.1", 20_000, 10_000,
                                     quoted) for srv in (bare, held)]
                n = [tool_finish(p, seconds + 30).get("sent", 0) for p in sprays]
                time.sleep(0.2)
                for k, (srv, c0) in enumerate(zip((bare, held), cpu0)):
                    costs[k].append((srv.cpu() - c0) / max(n[k], 1) * 1e6)
                sent.append(min(n))
            cost = [min(c) for c in costs]
        finally:
            close_all(socks)
            bare.stop()
            held.stop()
        return dict(none=cost[0], many=cost[1], held=streams, sent=sum(sent))

    before, after = run_pair(ctx, run)
    pair_add(res, "20", f"port-unreachable reports at {rate:,}/s quoting destinations without "
             "streams", before, after,
             lambda r: f"{r['none']:.2f} us server CPU per report with no streams, "
             f"{r['many']:.2f} us with {r['held']:,} held (x{r['many'] / max(r['none'], 1e-3):.2f}"
             f"; the least of {rounds} rounds of {r['sent'] // rounds:,} reports)",
             c["targets"]["20"],
             lambda r: r["many"] <= c["report_cost_ratio"] * r["none"])


# 21. Scrapers and dripping connections on the metrics endpoint, many sessions open.


def item_budget_metrics(ctx, res):
    c = ctx.criteria
    scrapers_n, drippers_n, seconds = 16, 20, 3.0
    session_sources = [f"127.0.11.{k}" for k in range(101, 109)]

    def scrape(port, source, timeout=2.0):
        try:
            reply, latency = request(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", timeout,
                                     source=source)
            return reply.startswith(b"HTTP/1.1 200 OK"), latency
        except OSError:
            return False, timeout

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"21-metrics-{tag}", log_dir=ctx.log_dir)
        halt = threading.Event()
        threads, drips = [], []
        try:
            from concurrent.futures import ThreadPoolExecutor

            def open_upload(a):
                try:
                    return srv.open_session(UPLOAD, 100, 100, 1_000_000, timeout=20, source=a)
                except (OSError, RuntimeError, struct.error):
                    return None
            with ThreadPoolExecutor(16) as pool:
                sids = list(pool.map(open_upload,
                                     [a for a in session_sources for _ in range(1000)]))
            opened = sum(s is not None for s in sids)

            def scraper():
                while not halt.is_set():
                    scrape(srv.mport, "127.0.11.1")

            def dripper():
                while not halt.is_set():
                    try:
                        s = socket.create_connection((HOST, srv.mport), timeout=1,
                                                     source_address=("127.0.11.50", 0))
                        drips.append(s)
                        for ch in b"GET /metrics HTTP/1.1\r\n":
                            if halt.wait(0.5):
                                break
                            s.send(bytes([ch]))
                    except OSError:
                        halt.wait(0.1)

            for _ in range(scrapers_n):
                threads.append(threading.Thread(target=scraper, daemon=True))
            for _ in range(drippers_n):
                threads.append(threading.Thread(target=dripper, daemon=True))
            for th in threads:
                th.start()
            time.sleep(0.5)
            cpu0, t0 = srv.cpu(), time.monotonic()
            legit, versions = [], []
            while time.monotonic() < t0 + seconds:
                legit.append(scrape(srv.mport, "127.0.11.200")[0])
                try:
                    versions.append(srv.request(struct.pack("<I", VERSION), 5,
                                                source="127.0.11.201")[1])
                except OSError:
                    versions.append(5.0)
                time.sleep(0.2)
            cpu = (srv.cpu() - cpu0) / (time.monotonic() - t0)
        finally:
            halt.set()
            for th in threads:
                th.join(5)
            close_all(drips)
            srv.stop()
        return dict(opened=opened, cpu=cpu, answered=sum(legit), asked=len(legit),
                    version=pct(versions, 50))

    before, after = run_pair(ctx, run)
    pair_add(res, "21", f"{scrapers_n} scrapers of /metrics in a loop (one address) and "
             f"{drippers_n} dripping connections (another), 8,000 sessions open", before, after,
             lambda r: f"{r['opened']:,} sessions; server {r['cpu']:.2f} core; legitimate "
             f"scrapes {r['answered']}/{r['asked']}; VERSION median {ms(r['version'])}",
             c["targets"]["21"],
             lambda r: r["answered"] >= c["scrapes_share"] * r["asked"]
             and r["version"] <= 0.05)


# 22. A session flood from one client; the stream gauge against the slots held.


def item_budget_sessions(ctx, res):
    c = ctx.criteria
    seconds = 3.0

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"22-sessions-{tag}", log_dir=ctx.log_dir)
        socks = []
        try:
            time.sleep(1.2)
            base = srv.spend()
            mark = srv.mark()
            flood = tool_run(ctx.tool, "sessions", seconds, "127.0.12.1", HOST, srv.tcp, 64,
                             timeout=seconds + 30)
            t_end = time.monotonic()
            opened, refused = flood.get("opened", 0), flood.get("refused", 0)
            flooded = srv.spend()
            # Streams within the bounds whose first datagram is 8 s away, and (refused after
            # the budgets) streams due in 6 days.
            near, _ = hold_streams(srv, ["127.0.12.2"], 1000, 1000, 400, 32)
            far, _ = hold_streams(srv, ["127.0.12.3"], 65507, 1, 4294967295, 8)
            socks = near + far
            time.sleep(1.1)
            gauge = srv.read().get("udpserver_streams_running", float("nan"))
            held = len(srv.matching(r"^DOWNLOAD_CONTINUE from 127\.0\.12\.[23]:", mark))
            # Every flooded session purged: 10 to 11 s after it opened.
            time.sleep(max(0.0, t_end + 12.5 - time.monotonic()))
            after = srv.spend()
        finally:
            close_all(socks)
            srv.stop()
        return dict(opened=opened, refused=refused, flooded=(flooded.rss - base.rss) / 1024,
                    after=(after.rss - base.rss) / 1024, gauge=gauge, held=held)

    before, after = run_pair(ctx, run, side_by_side=True)
    pair_add(res, "22", f"one address opens sessions for {seconds:g} s (64 at a time); then 32 "
             "streams due in 8 s and 8 due in 6 days", before, after,
             lambda r: f"{r['opened']:,} sessions ({r['refused']:,} refused), RSS "
             f"{r['flooded']:+.1f} MiB, "
             f"{r['after']:+.1f} MiB after the purge; streams_running {r['gauge']:g} with "
             f"{r['held']} slots held", c["targets"]["22"],
             lambda r: r["opened"] <= c["sessions_client"]
             and r["after"] <= c["rss_after_purge_mib"] and r["gauge"] == r["held"])


class HeldElsewhere:
    """Connections opened and held by a child process: one process may hold only so many
    descriptors (the hard limit, which an unprivileged driver cannot raise). The child runs
    open_fn() -> (sockets, failed), reports the counts, and keeps the sockets until release()."""

    # The parent's ends of every child's pipes: a later child closes its copies, or an
    # earlier child would never see its release.
    parent_ends = set()

    def __init__(self, open_fn):
        r_up, w_up = os.pipe()
        r_down, w_down = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                for fd in HeldElsewhere.parent_ends | {r_up, w_down}:
                    os.close(fd)
                socks, failed = open_fn()
                os.write(w_up, f"{len(socks)} {failed}\n".encode())
                os.read(r_down, 1)  # returns when the parent closes its end
            finally:
                os._exit(0)
        os.close(w_up)
        os.close(r_down)
        self.release_fd = w_down
        self.report_fd = r_up
        HeldElsewhere.parent_ends |= {r_up, w_down}
        self.held = self.failed = 0

    def wait(self):
        """Waits until the child has opened what it could; returns self."""
        if self.report_fd is not None:
            with os.fdopen(self.report_fd) as f:
                fields = f.readline().split()
            HeldElsewhere.parent_ends.discard(self.report_fd)
            self.report_fd = None
            if fields:
                self.held, self.failed = int(fields[0]), int(fields[1])
        return self

    def release(self):
        self.wait()
        if self.release_fd is not None:
            os.close(self.release_fd)
            HeldElsewhere.parent_ends.discard(self.release_fd)
            self.release_fd = None
            os.waitpid(self.pid, 0)


# ---------------------------------------------------------------------------------------
# Fair shares (items 23-31): attacks by a party of many clients (a few IPv4 addresses, a
# crowd of them, the /64s of one IPv6 /48) against a victim measuring from elsewhere. Each
# runs on the server of a baseline commit (--fair-baseline) and on this tree's, and is
# judged on the victim's figures on this tree's, however the server gets there.

FAIR_BASELINE_COMMIT = "b51ab89"


def fair_criteria():
    """What a victim must still get while a party attacks, one entry per row. The numbers
    are the victim's, not the server's bounds: no limit of the server is read here."""
    c = dict(
        export_s=2.0,  # a victim's export answers within this
        stream_share=0.99,  # of a victim's download datagrams, at least this share arrives
        echo_loss=0.02,  # what the kernel may drop when the receive loop is saturated
        rate_share=0.99,  # of a victim's stream rate, at least this share kept
        # A stream lives at most twice its schedule plus the shorter of 2 s and its schedule.
        late_s=2.0,
        scrapes=24,  # of 25 scrapes
        rss_mib=8,  # RSS after the attack within this of the start
    )
    lifetime = lambda schedule: 2 * schedule + min(c["late_s"], schedule)
    c["lifetime"] = lifetime
    c["targets"] = {
        "23": f"the victim's upload accepted and its export answered within "
              f"{c['export_s']:g} s, every time",
        "24": f"≥ {c['stream_share']:.0%} of the victim's datagrams arrive",
        "25": "the victim's VERSION and DOWNLOAD requests answered throughout",
        "26": f"the victim loses ≤ {c['echo_loss']:.0%} of its echoes",
        "27": f"the victim's stream keeps ≥ {c['rate_share']:.0%} of its rate",
        "28": f"no stream outlives 2 x its schedule + min({c['late_s']:g} s, its schedule)",
        "29": "the victim's UPLOAD accepted and its export answered, every time",
        "30": f"≥ {c['scrapes']} of 25 scrapes answered",
        "31": f"RSS back within {c['rss_mib']} MiB of the start",
    }
    return c


def fair_pair(ctx, measure, side_by_side=False):
    return run_pair(ctx, measure, side_by_side, fair=True)


def victim_test(srv, source, records=100, timeout=2.0):
    """A victim's small test: UPLOAD, its DATA from the same address, EXPORT. Returns
    (ok, seconds of the export, what went wrong or the records exported)."""
    try:
        reply, _ = srv.request(struct.pack("<4I", UPLOAD, records, 64, 1_000_000), timeout,
                               source)
        if len(reply) < 12 or struct.unpack("<2I", reply[4:12])[0] != 200:
            return False, float("nan"), ("UPLOAD refused, status " +
                                         str(struct.unpack("<I", reply[4:8])[0])
                                         if len(reply) >= 8 else "UPLOAD: no reply")
        sid = struct.unpack("<I", reply[8:12])[0]
    except OSError as ex:
        return False, float("nan"), f"UPLOAD failed: {type(ex).__name__}"
    u = udp_socket(source)
    try:
        for k in range(records):
            u.sendto(struct.pack("<3I", DATA, sid, k) + bytes(52), (srv.host, srv.udp))
    finally:
        u.close()
    time.sleep(0.05)
    try:
        reply, latency = srv.request(struct.pack("<2I", EXPORT, sid), timeout, source)
    except OSError as ex:
        return False, float("nan"), f"EXPORT failed: {type(ex).__name__}"
    if len(reply) < 8 or struct.unpack("<2I", reply[:8])[1] != 200:
        return False, latency, ("EXPORT refused, status " +
                                str(struct.unpack("<I", reply[4:8])[0])
                                if len(reply) >= 8 else "EXPORT: no reply")
    try:
        got = len(json.loads(reply[8:]))
    except ValueError:
        return False, latency, "EXPORT not whole"
    return latency <= timeout, latency, f"{got} records"


def victim_summary(tests):
    ok = sum(t[0] for t in tests)
    worst = max((t[1] for t in tests if t[1] == t[1]), default=float("nan"))
    why = sorted({t[2] for t in tests if not t[0]})
    return ok, len(tests), worst, why


# 23. A few addresses hold exports of large sessions, each read in a trickle.


def item_fair_exports(ctx, res):
    c = ctx.fair
    attackers = ["127.23.1.1", "127.23.2.1", "127.23.3.1"]
    victim = "127.23.9.1"
    records, exports_n, trickle_bps, hold = 668_000, 17, 6400, 20.0

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"23-exports-{tag}", log_dir=ctx.log_dir)
        held = []
        try:
            # Each session topped up to the records asked for: what the receive loop dropped
            # (the kernel's count) is sent again. With fewer, all the exports fit the reply
            # budget of the baseline and none waits. Its exports are asked for at once: the
            # session is purged 10 to 11 s after it opened, and they hold its records.
            per = [len(range(k, exports_n, 3)) for k in range(3)]
            base = srv.spend()
            recorded = []
            for k, a in enumerate(attackers):
                try:
                    sid = srv.open_session(UPLOAD, 1_000_000, 64, 1_000_000, source=a)
                except (OSError, RuntimeError, struct.error):
                    recorded.append(0)  # refused: this address holds nothing
                    continue
                need = records
                for _ in range(4):
                    dropped = srv.udp_queue()[1]
                    sent = tool_run(ctx.tool, "flood", HOST, srv.udp, sid, 8.0, need, a,
                                    timeout=30)["sent"]
                    srv.drain()
                    need -= sent - (srv.udp_queue()[1] - dropped)
                    if need <= 0:
                        break
                recorded.append(records - need)
                for _ in range(per[k]):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.bind((a, 0))
                    s.connect((HOST, srv.tcp))
                    s.sendall(struct.pack("<2I", EXPORT, sid))
                    s.setblocking(False)
                    held.append(s)
            got = [0] * exports_n
            ended = set()
            tests, booked, rss, granted, waiting = [], 0, 0, 0, 0
            t0 = time.monotonic()

            # The victim's tests in a thread of their own: one that waits must not slow the
            # readers.
            def victim_tests():
                while time.monotonic() < t0 + hold - 1.0:
                    time.sleep(1.0)
                    tests.append(victim_test(srv, victim, timeout=c["export_s"]))
            prober = threading.Thread(target=victim_tests, daemon=True)
            prober.start()
            while time.monotonic() < t0 + hold:
                # Each reader takes its share of the trickle every 100 ms.
                for k, s in enumerate(held):
                    if k in ended:
                        continue
                    try:
                        b = s.recv(int(trickle_bps / 10))
                        if not b:
                            ended.add(k)
                        got[k] += len(b)
                    except BlockingIOError:
                        pass
                    except OSError:
                        ended.add(k)
                if not booked and time.monotonic() >= t0 + 3.0:
                    m = srv.read()
                    booked = m.get("udpserver_reply_bytes", 0)
                    granted = m.get("udpserver_replies_in_progress", 0)
                    waiting = m.get("udpserver_replies_waiting", 0)
                    rss = (srv.spend().rss - base.rss) / 1024
                time.sleep(0.1)
            elapsed = time.monotonic() - t0
            prober.join(10)
        finally:
            close_all(held)
            srv.stop()
        ok, n, worst, why = victim_summary(tests)
        return dict(records=min(recorded), refused=recorded.count(0), booked=booked,
                    granted=granted, waiting=waiting, rss=rss, ok=ok, n=n, worst=worst,
                    why=why, ended=len(ended), rate=sum(got) / exports_n / elapsed)

    before, after = fair_pair(ctx, run)
    pair_add(res, "23", f"3 addresses (3 /24s) hold {exports_n} EXPORTs of their sessions of "
             f"~{records:,} records, each read at {trickle_bps / 1000:g} kB/s, for "
             f"{hold:g} s (the attack holds for hours); a victim's test every second",
             before, after,
             lambda r: f"≥ {r['records']:,} records a session ({r['refused']} of 3 refused); "
             f"at 3 s {r['granted']:.0f} exports "
             f"granted, {r['waiting']:.0f} waiting, reply budget booked "
             f"{r['booked']:,.0f} B, RSS {r['rss']:+.1f} MiB; readers got "
             f"{r['rate'] / 1000:.1f} kB/s each, {r['ended']} ended by the server; victim "
             f"{r['ok']}/{r['n']} within {c['export_s']:g} s "
             + (f"(slowest export {ms(r['worst'])})" if r["worst"] == r["worst"]
                else "(no export answered)") + f" {'; '.join(r['why'][:2])}",
             c["targets"]["23"],
             lambda r: r["n"] > 0 and r["ok"] == r["n"])


# 24. A crowd of addresses, one slow stream each, taking back every slot it loses.


def item_fair_slots(ctx, res):
    c = ctx.fair
    attackers = [f"127.24.{k // 256}.{k % 256}" for k in range(1024)]
    victim = "127.24.9.1"
    count, size, rate = 26_786, 1200, 100_000_000

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"24-slots-{tag}", log_dir=ctx.log_dir)
        socks = {}
        halt = threading.Event()
        asked_again = [0]

        def ask(a):
            try:
                sid = srv.open_session(DOWNLOAD, 300, 1000, 801, timeout=5, source=a)
            except (OSError, RuntimeError, struct.error):
                return False
            continue_to(socks[a], srv, sid)
            return True

        def retaker():
            # Whichever attacker's stream ends asks again; checked every 50 ms.
            from concurrent.futures import ThreadPoolExecutor
            rx = re.compile(r"^End stream to (127\.24\.[0-3]\.\d+):")
            mark = srv.mark()
            with ThreadPoolExecutor(8) as pool:
                while not halt.wait(0.05):
                    with srv.cv:
                        fresh = srv.lines[mark:]
                        mark = len(srv.lines)
                    ended = {m.group(1) for _, t in fresh if (m := rx.search(t))}
                    for a in ended:
                        asked_again[0] += 1
                        pool.submit(ask, a)

        th = threading.Thread(target=retaker, daemon=True)
        try:
            for a in attackers:
                socks[a] = udp_socket(a, 1 << 14)
            sids = open_many(srv, [(a, 300, 1000, 801) for a in attackers], workers=16)
            for a, sid in zip(attackers, sids):
                if sid is not None:
                    continue_to(socks[a], srv, sid)
            time.sleep(1.1)
            held = srv.read().get("udpserver_streams_running", float("nan"))
            th.start()
            sid = srv.open_session(DOWNLOAD, count, size, rate, source=victim)
            r = tool_run(ctx.tool, "stream", victim, HOST, srv.udp, sid, count, 15,
                         timeout=30)
        finally:
            halt.set()
            if th.is_alive():
                th.join(10)
            close_all(list(socks.values()))
            srv.stop()
        return dict(held=held, got=r["distinct"], again=asked_again[0],
                    last=r["last_s"])

    before, after = fair_pair(ctx, run)
    pair_add(res, "24", "1,024 addresses (4 /24s) each hold one stream sending every 10 s; "
             "whichever is ended asks again within 50 ms; a victim (another /24) downloads "
             f"{count:,} datagrams of {size} B at {rate / 1e6:g} Mbit/s", before, after,
             lambda r: f"{r['held']:,.0f} slots held; victim got {r['got']:,} of {count:,} "
             f"({r['got'] / count:.3f}), the last {r['last']:.2f} s after asking; attackers "
             f"asked again {r['again']:,} times", c["targets"]["24"],
             lambda r: r["got"] >= c["stream_share"] * count)


# 25. The /64s of one IPv6 /48, each with as many idle control connections as one client
# may hold (in a private network namespace: no such addresses exist outside).

PREFIX_HOLD = dict(prefixes=21, per_prefix=1000, server_fds=20_000, hold=8.0)


def namespace_prefix_hold(binary):
    """Runs inside a private network namespace (bench/faults starts it there): the /48
    2001:2::/48 of the benchmarking range is routed to the loopback, the server listens on
    both families, 21 /64s each open 1,000 idle connections, and a victim on ::1 asks for
    VERSION and DOWNLOAD meanwhile. Returns the figures."""
    h = PREFIX_HOLD
    subprocess.run("ip link set lo up && ip -6 route add local 2001:2::/48 dev lo", shell=True,
                   check=True, capture_output=True)
    srv = Server(binary, prefix=["prlimit", f"--nofile={h['server_fds']}:{h['server_fds']}",
                                 "--"], host="::1", listen="[::]", name="25-prefix")
    probes = []  # (phase, kind, answered)
    phase = ["before"]
    halt = threading.Event()

    def prober():
        k = 0
        while not halt.is_set():
            if k % 2 == 0:
                ok = srv.version(timeout=1.0) is not None
            else:
                try:
                    srv.open_session(DOWNLOAD, 100, 100, 1_000_000, timeout=1.0, source="::1")
                    ok = True
                except (OSError, RuntimeError, struct.error):
                    ok = False
            probes.append((phase[0], "VERSION" if k % 2 == 0 else "DOWNLOAD", ok))
            k += 1
            halt.wait(0.25)

    def attack(prefixes):
        def open_fn():
            # Each /64 in a /56 of its own: only the /48 holds them together.
            sources = [f"2001:2:0:{p:x}00::1" for p in prefixes]
            return open_idle(srv.tcp, len(prefixes) * h["per_prefix"], timeout=8,
                             sources=sources, host="::1", hold_pending=True)
        return open_fn

    holders = []
    th = threading.Thread(target=prober, daemon=True)
    fds = 0
    try:
        th.start()
        time.sleep(1.0)
        phase[0] = "opening"
        every = list(range(1, h["prefixes"] + 1))
        half = len(every) // 2
        holders = [HeldElsewhere(attack(part)) for part in (every[:half], every[half:])]
        for x in holders:
            x.wait()
        # The kernel completes the connections before the server accepts them: the hold
        # begins once the server has taken what it can (its descriptors full, or no more
        # for a second).
        deadline, last = time.monotonic() + 15, -1
        while time.monotonic() < deadline:
            fds = srv.fds()
            if fds >= h["server_fds"] - 16 or fds == last:
                break
            last = fds
            time.sleep(1.0)
        phase[0] = "held"
        time.sleep(h["hold"])
        phase[0] = "after"
        for x in holders:
            x.release()
        time.sleep(1.5)
    finally:
        halt.set()
        th.join(5)
        for x in holders:
            x.release()
        srv.stop()
    connected = sum(x.held - x.failed for x in holders)
    failed = sum(x.failed for x in holders)
    held = [p for p in probes if p[0] == "held"]
    return dict(connected=connected, failed=failed, fds=fds,
                version=sum(ok for _, k, ok in held if k == "VERSION"),
                versions=sum(k == "VERSION" for _, k, _ in held),
                download=sum(ok for _, k, ok in held if k == "DOWNLOAD"),
                downloads=sum(k == "DOWNLOAD" for _, k, _ in held),
                before=sum(ok for p, _, ok in probes if p == "before"),
                befores=sum(p == "before" for p, _, _ in probes))


def item_fair_prefix(ctx, res):
    c = ctx.fair
    h = PREFIX_HOLD
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        res.add("25", "the /64s of one /48 hold idle connections", "skipped: a private "
                "network namespace is not allowed here", "—", None)
        return

    def run(binary, tag):
        p = subprocess.Popen(["unshare", "--net", "--", sys.executable,
                              os.path.abspath(__file__), "--server", binary, "--tool", ctx.tool,
                              "--in-namespace", "25"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        started.append(p)
        out, err = p.communicate(timeout=120)
        lines = out.strip().splitlines()
        if p.returncode != 0 or not lines:
            raise RuntimeError(f"namespace run failed: {err.strip()[-300:]}")
        return json.loads(lines[-1])

    before, after = fair_pair(ctx, run)
    pair_add(res, "25", f"{h['prefixes']} /64s of one /48 (each in its own /56) open "
             f"{h['per_prefix']:,} idle connections each, held {h['hold']:g} s (server "
             f"limited to {h['server_fds']:,} descriptors); a victim on ::1 asks every 0.25 s",
             before, after,
             lambda r: f"{r['connected']:,} connected, {r['failed']:,} not within 8 s; "
             f"server fds {r['fds']:,}; victim VERSION "
             f"{r['version']}/{r['versions']}, DOWNLOAD {r['download']}/{r['downloads']} "
             f"(before the attack {r['before']}/{r['befores']})", c["targets"]["25"],
             lambda r: r["versions"] > 0 and r["version"] == r["versions"]
             and r["downloads"] > 0 and r["download"] == r["downloads"])


# 26. ECHO from many addresses, each within what one client may ask; a victim meanwhile.


def item_fair_echo(ctx, res):
    c = ctx.fair
    sources = [f"127.26.{k}.1" for k in range(1, 21)]
    victim = "127.26.99.1"
    rate, seconds, victim_rate = 5500, 6.0, 100

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"26-echo-{tag}", log_dir=ctx.log_dir)
        u = udp_socket(victim)
        u.setblocking(False)
        try:
            p = tool_start(ctx.tool, "echoes", seconds, rate, HOST, srv.udp, ",".join(sources))
            time.sleep(1.0)
            m0, t0, drops0 = srv.read(), time.monotonic(), srv.udp_queue()[1]
            sent, rtt = {}, {}
            k = 0
            while time.monotonic() < t0 + seconds - 2.0:
                due = t0 + k / victim_rate
                while time.monotonic() < due:
                    select.select([u], [], [], max(0.0, due - time.monotonic()))
                    drain_echoes(u, sent, rtt)
                sent[k] = time.monotonic()
                u.sendto(struct.pack("<3I", ECHO, 0x7654321, k), (HOST, srv.udp))
                k += 1
            m1, t1, drops1 = srv.read(), time.monotonic(), srv.udp_queue()[1]
            end = time.monotonic() + 0.5
            while time.monotonic() < end:
                select.select([u], [], [], 0.05)
                drain_echoes(u, sent, rtt)
            flood = tool_finish(p, seconds + 10)
        finally:
            u.close()
            srv.stop()
        d = lambda key: m1.get(key, 0) - m0.get(key, 0)
        return dict(sent=len(sent), answered=len(rtt), p99=pct(list(rtt.values()), 99),
                    flood=flood.get("sent", 0) / max(flood.get("seconds", 1), 1e-9),
                    echoes=d("udpserver_echoes_sent_total") / (t1 - t0),
                    dropped=d("udpserver_echoes_dropped_total") / (t1 - t0),
                    kernel=(drops1 - drops0) / (t1 - t0))

    before, after = fair_pair(ctx, run)
    pair_add(res, "26", f"ECHO from {len(sources)} addresses (20 /24s) at {rate:,}/s each; a "
             f"victim (another /24) sends {victim_rate} echoes/s", before, after,
             lambda r: f"flood {r['flood']:,.0f}/s; server echoed {r['echoes']:,.0f}/s, "
             f"refused {r['dropped']:,.0f}/s, the kernel dropped {r['kernel']:,.0f}/s at its "
             f"socket; victim lost {1 - r['answered'] / r['sent']:.1%} "
             f"of {r['sent']}, p99 RTT {ms(r['p99'])}", c["targets"]["26"],
             lambda r: r["sent"] > 0 and r["answered"] >= (1 - c["echo_loss"]) * r["sent"])


def drain_echoes(u, sent, rtt):
    while True:
        try:
            data = u.recv(2048)
        except BlockingIOError:
            return
        if len(data) >= 12:
            k = struct.unpack("<I", data[8:12])[0]
            if k in sent and k not in rtt:
                rtt[k] = time.monotonic() - sent[k]


# 27 and 28. Downloads of size 0 at rate 0, paced at the bandwidth limit: the pacer sends a
# datagram of each every (0 + 28) x 8 bits / limit.

PACED = dict(limit=1_000_000_000, header=28, clients=5, per_client=2)


def paced_attack(srv, count):
    """From 5 addresses (5 /24s), 2 streams each of `count` datagrams of size 0 at rate 0,
    each to a socket of its own with a small buffer. Returns the sockets and when they were
    asked for."""
    p = PACED
    requests = [(f"127.27.{k}.1", count, 0, 0) for k in range(1, p["clients"] + 1)
                for _ in range(p["per_client"])]
    socks = [udp_socket(a, 2048) for a, *_ in requests]
    sids = open_many(srv, requests)
    t = time.monotonic()
    for s, sid in zip(socks, sids):
        if sid is not None:
            continue_to(s, srv, sid)
    return socks, t, sum(sid is not None for sid in sids)


def item_fair_pacer(ctx, res):
    c = ctx.fair
    p = PACED
    pause = p["header"] * 8 / p["limit"]
    streams = p["clients"] * p["per_client"]
    victim = "127.27.9.1"
    v_size, v_rate, v_seconds = 1200, 500_000_000, 3.0
    v_count = int(v_seconds * v_rate / (v_size * 8))

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"27-pacer-{tag}", log_dir=ctx.log_dir,
                            options=["-bwlimit", str(p["limit"])])
        socks = []
        try:
            socks, _, admitted = paced_attack(srv, 40_000_000)
            time.sleep(1.05)
            m0, t0 = srv.read(), time.monotonic()
            sid = srv.open_session(DOWNLOAD, v_count, v_size, v_rate, source=victim)
            r = tool_run(ctx.tool, "stream", victim, HOST, srv.udp, sid, v_count,
                         v_seconds * 4, timeout=60)
            time.sleep(max(0.0, t0 + 1.05 - time.monotonic()))
            m1, t1 = srv.read(), time.monotonic()
        finally:
            close_all(socks)
            srv.stop()
        sent = (m1.get("udpserver_stream_datagrams_sent_total", 0) -
                m0.get("udpserver_stream_datagrams_sent_total", 0)) / (t1 - t0)
        span = max(r["last_s"], 1e-9)
        return dict(admitted=admitted, pacer=sent, got=r["distinct"],
                    share=r["distinct"] * v_size * 8 / span / v_rate if r["distinct"] else 0.0,
                    behind=r["last_s"] - (v_count - 1) * v_size * 8 / v_rate)

    before, after = fair_pair(ctx, run)
    pair_add(res, "27", f"{p['clients']} addresses x {p['per_client']} downloads of size 0 at "
             f"rate 0 under -bwlimit {p['limit']:,} ({1 / pause / 1e6 * streams:.1f}M "
             f"datagrams/s booked); a victim's {v_rate / 1e6:g} Mbit/s stream of {v_size} B",
             before, after,
             lambda r: f"{r['admitted']} admitted; pacer {r['pacer'] / 1e6:.2f}M datagrams/s; "
             f"victim got {r['got']:,} of {v_count:,}, {r['share']:.3f} of its rate, "
             f"{ms(r['behind'])} behind", c["targets"]["27"],
             lambda r: r["share"] >= c["rate_share"])

    schedule = 0.5
    count = int(schedule / pause)
    bound = c["lifetime"](schedule)
    horizon = 15.0

    def lifetimes(binary, tag):
        srv = Server(binary, name=f"28-lifetime-{tag}", log_dir=ctx.log_dir,
                     options=["-bwlimit", str(p["limit"])])
        socks = []
        try:
            mark = srv.mark()
            socks, t0, admitted = paced_attack(srv, count)
            last = [None] * len(socks)
            quiet_since = time.monotonic()
            # Small buffers, drained every 10 ms: a socket with data had a datagram since the
            # last look.
            while time.monotonic() < t0 + horizon and time.monotonic() < quiet_since + 1.0:
                time.sleep(0.01)
                now = time.monotonic()
                for k, s in enumerate(socks):
                    s.setblocking(False)
                    while True:
                        try:
                            s.recv(64)
                        except BlockingIOError:
                            break
                        last[k] = now
                        quiet_since = now
            running = time.monotonic() >= t0 + horizon
            ended = len(srv.matching(r"^End stream to 127\.27\.", mark))
        finally:
            close_all(socks)
            srv.stop()
        lives = [x - t0 for x in last if x is not None]
        return dict(admitted=admitted, sent=len(lives), longest=max(lives, default=0.0),
                    median=pct(lives, 50) if lives else 0.0, running=running, ended=ended)

    before, after = fair_pair(ctx, lifetimes)
    pair_add(res, "28", f"as 27, each stream {count:,} datagrams: {schedule:g} s of schedule",
             before, after,
             lambda r: f"{r['admitted']} sessions, {r['sent']} streams sent; they lived "
             f"{r['median']:.2f} s (median), "
             f"{r['longest']:.2f} s (longest){' and were still running' if r['running'] else ''}"
             f"; {r['ended']} end lines", c["targets"]["28"] + f" = {bound:g} s",
             lambda r: not r["running"] and r["longest"] <= bound)


# 29. Sessions opened from many addresses as fast as the server answers; a victim's test.


def item_fair_sessions(ctx, res):
    c = ctx.fair
    sources = [f"127.29.{k}.1" for k in range(110)]
    victim = "127.29.200.1"
    # Some 100,000 sessions in all.
    full_at, full_by, longest, tests_n = 99_000, 32.0, 60.0, 9

    # The control thread opens some 10k sessions a second on a quiet machine, 4 to 7k on a
    # shared one: too few to fill the sessions in all within their 10 s life. The server's
    # wall clock, from which session age is read, runs at a quarter of the speed, so that a
    # session lives 40 s and the flood fills what it would at a higher rate. Pacing and
    # timers keep the monotonic clock.
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKETIME")}
    env.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME="+0 x0.25", FAKETIME_NO_CACHE="1",
               FAKETIME_DONT_FAKE_MONOTONIC="1")
    if not os.path.exists(FAKETIME_LIB):
        env = None

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"29-sessions-{tag}", log_dir=ctx.log_dir, env=env)
        flood = None
        try:
            time.sleep(0.5)
            t0 = time.monotonic()
            flood = tool_start(ctx.tool, "sessions", longest, ",".join(sources), HOST, srv.tcp,
                               64)
            # The victim comes once the flood holds the sessions it can (or after `full_by`).
            open_ = 0
            while time.monotonic() < t0 + full_by and open_ < full_at:
                time.sleep(1.0)
                open_ = srv.read().get("udpserver_sessions_open", 0)
            t_full = time.monotonic() - t0
            tests = []
            for _ in range(tests_n):
                tests.append(victim_test(srv, victim))
                time.sleep(0.5)
            open_ = max(open_, srv.read().get("udpserver_sessions_open", 0))
            flood.send_signal(signal.SIGTERM)
            f = tool_finish(flood, 30)
        finally:
            if flood is not None and flood.poll() is None:
                flood.kill()
            srv.stop()
        ok, n, worst, why = victim_summary(tests)
        return dict(rate=f.get("opened", 0) / max(f.get("seconds", 1), 1e-9),
                    refused=f.get("refused", 0), failed=f.get("failed", 0), open=open_,
                    t_full=t_full, ok=ok, n=n, why=why)

    before, after = fair_pair(ctx, run)
    pair_add(res, "29", f"{len(sources)} addresses (110 /24s) open sessions as fast as the server "
             "answers (64 at a time), the server's wall clock at quarter speed (sessions live "
             f"40 s); once {full_at:,} are open (or at {full_by:g} s), {tests_n} tests of a "
             "victim (another /24), 0.5 s apart", before, after,
             lambda r: f"{r['rate']:,.0f} sessions/s opened ({r['refused']:,} refused), "
             f"{r['open']:,.0f} open at {r['t_full']:.0f} s; victim {r['ok']}/{r['n']} "
             f"{'; '.join(r['why'][:2])}", c["targets"]["29"],
             lambda r: r["n"] > 0 and r["ok"] == r["n"])


# 30. Silent connections to the metrics endpoint, reopened as the server closes them.


def item_fair_metrics(ctx, res):
    c = ctx.fair
    attackers = [f"127.30.{k}.1" for k in range(1, 5)]
    scraper = "127.30.9.1"
    per_address, scrapes = 4, 25

    def run(binary, tag):
        srv = MetricsServer(binary, name=f"30-metrics-{tag}", log_dir=ctx.log_dir)
        halt = threading.Event()
        opened = [0]

        def holder(source):
            socks = []
            try:
                while not halt.is_set():
                    while len(socks) < per_address and not halt.is_set():
                        try:
                            socks.append(socket.create_connection(
                                (HOST, srv.mport), timeout=1, source_address=(source, 0)))
                            opened[0] += 1
                        except OSError:
                            halt.wait(0.01)
                    readable, _, _ = select.select(socks, [], [], 0.05)
                    for s in readable:
                        try:
                            data = s.recv(4096)
                        except OSError:
                            data = b""
                        if not data:
                            socks.remove(s)
                            s.close()
            finally:
                close_all(socks)

        threads = [threading.Thread(target=holder, args=(a,), daemon=True) for a in attackers]
        answered = 0
        try:
            for th in threads:
                th.start()
            time.sleep(1.0)
            for _ in range(scrapes):
                try:
                    reply, _ = request(srv.mport, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
                                       1.0, source=scraper)
                    answered += reply.startswith(b"HTTP/1.1 200 OK")
                except OSError:
                    pass
                time.sleep(0.4)
        finally:
            halt.set()
            for th in threads:
                th.join(5)
            srv.stop()
        return dict(answered=answered, opened=opened[0])

    before, after = fair_pair(ctx, run, side_by_side=True)
    pair_add(res, "30", f"{len(attackers)} addresses x {per_address} silent connections to "
             f"/metrics, reopened as they close; a lone scraper (another address) scrapes "
             f"{scrapes} times (1 s each at most)", before, after,
             lambda r: f"{r['answered']}/{scrapes} scrapes answered; attackers opened "
             f"{r['opened']} connections", c["targets"]["30"],
             lambda r: r["answered"] >= c["scrapes"])


# 31. A mixed attack ending with 20,000 waiting connections, then all of it gone.


def item_fair_memory(ctx, res):
    c = ctx.fair
    owners = ["127.31.200.1", "127.31.201.1"]
    crowd = [f"127.31.{k}.1" for k in range(20)]
    settle = (5, 10, 15, 20)
    connections = 20_000

    def run(binary, tag):
        # The server's descriptors are the driver's limit (20,000 here): those it cannot
        # accept wait in the listen queue.
        srv = Server(binary, name=f"31-memory-{tag}", log_dir=ctx.log_dir)
        holders, unread = [], []
        try:
            time.sleep(1.0)
            start = srv.spend().rss
            srv.reset_peak()
            # Records, exports never read, a session flood, then the waiting connections.
            sids = [srv.open_session(UPLOAD, 1_000_000, 64, 1_000_000, source=a)
                    for a in owners]
            floods = [tool_start(ctx.tool, "flood", HOST, srv.udp, sid, 3.0, 400_000, a)
                      for sid, a in zip(sids, owners)]
            for p in floods:
                tool_finish(p, 30)
            for a, sid in zip(owners, sids):
                for _ in range(8):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.bind((a, 0))
                    s.connect((HOST, srv.tcp))
                    s.sendall(struct.pack("<2I", EXPORT, sid))
                    unread.append(s)
            tool_run(ctx.tool, "sessions", 2.0, ",".join(crowd[:10]), HOST, srv.tcp, 64,
                     timeout=30)
            holders = [HeldElsewhere(lambda part=part: open_idle(
                srv.tcp, connections // 2, timeout=15, sources=part))
                for part in (crowd[:10], crowd[10:])]
            n = sum(x.wait().held for x in holders)
            failed = sum(x.failed for x in holders)
            time.sleep(1.0)
            peak = srv.status()["VmHWM"]
            accepted = srv.fds()
            t = time.monotonic()
            for x in holders:
                x.release()
            close_all(unread)
            after = []
            for s in settle:
                time.sleep(max(0.0, t + s - time.monotonic()))
                after.append(srv.spend().rss)
        finally:
            for x in holders:
                x.release()
            close_all(unread)
            srv.stop()
        return dict(start=start, peak=peak, after=after, held=n, failed=failed,
                    accepted=accepted)

    before, after = fair_pair(ctx, run)
    pair_add(res, "31", "400k records in each of 2 sessions, 16 EXPORTs never read, 2 s of a "
             f"session flood (10 addresses), then {connections:,} waiting connections (20 "
             f"addresses); all closed", before, after,
             lambda r: f"RSS {mib(r['start'])} at the start, {mib(r['peak'])} peak with "
             f"{r['held']:,} connected ({r['accepted']:,} server fds); after closing " + ", ".join(
                 f"{mib(x)} at {s} s" for s, x in zip(settle, r["after"])),
             c["targets"]["31"],
             lambda r: r["held"] > 0 and r["after"][-1] - r["start"] <= c["rss_mib"] * 1024)


# ---------------------------------------------------------------------------------------


def print_table(rows):
    heads = ("item", "what", "figure", "target", "")
    widths = [max(len(str(r[k])) for r in rows + [heads]) for k in range(5)]
    widths[2] = min(widths[2], 100)
    widths[1] = min(widths[1], 60)
    widths[3] = min(widths[3], 60)

    def wrap(text, width):
        words, lines, cur = str(text).split(" "), [], ""
        for w in words:
            if cur and len(cur) + 1 + len(w) > width:
                lines.append(cur)
                cur = w
            else:
                cur = f"{cur} {w}" if cur else w
        return lines + [cur]

    sep = "+" + "+".join("-" * (w + 2) for w in widths) + "+"
    print(sep)
    print("| " + " | ".join(h.ljust(w) for h, w in zip(heads, widths)) + " |")
    print(sep)
    for r in rows:
        cells = [wrap(c, w) for c, w in zip(r, widths)]
        for k in range(max(len(c) for c in cells)):
            print("| " + " | ".join((c[k] if k < len(c) else "").ljust(w)
                                    for c, w in zip(cells, widths)) + " |")
    print(sep)


def print_limits(ctx, rows):
    f = ctx.facts.get
    # The per-address bounds are per-client ones from the budgets on.
    b = lambda name: ctx.limits.get(name, ctx.limits.get(name.replace("_ADDRESS", "_CLIENT")))
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    lines = ["### Limits", "",
             "What a client can make the server spend, and for how long (figures from "
             f"`bench/faults` on {time.strftime('%Y-%m-%d')}, loopback, a shared 2-core "
             f"machine, load average {load}):", ""]
    conn = (f"about {f('conn_kib'):.1f} KiB of server memory" if f("conn_kib")
            else "a few KiB of server memory")
    held = f" ({f('conn_held'):,} were held at once)" if f("conn_held") else ""
    deadline = f"{b('CONTROL_REQUEST_DEADLINE'):g} s" if b("CONTROL_REQUEST_DEADLINE") else (
        "the request deadline")
    waiting = (f"{b('MAX_WAITING_CONNECTIONS_PER_ADDRESS'):,}"
               if b("MAX_WAITING_CONNECTIONS_PER_ADDRESS") else "only so many")
    lines.append(
        "- **Control connections.** A connection that has not delivered its whole request "
        f"within {deadline} is closed with an \"Error: \" line, and one address may hold "
        f"{waiting} such connections at once. Each costs one "
        f"descriptor and {conn} (user space; the kernel's socket buffers come on top)"
        f"{held}. The server raises its open-files limit to the hard limit; when descriptors "
        "run out it logs \"Error:  Too many open files\" (about 10 lines a second at most), "
        "tries again every 100 ms, and new requests wait in the listen backlog until "
        "connections close. UDP traffic is served meanwhile.")
    rec = f"{f('per_record'):.1f}" if f("per_record") else "about 25"
    rate = ""
    if f("flood_rate") and f("per_record"):
        n = f("flood_rate") * 11
        rate = (f" The receive loop's rate bounds it: at the {f('flood_rate') / 1e6:.2f} M "
                f"datagrams/s recorded here, one session holds at most some {n / 1e6:.1f} M "
                f"records ({n * f('per_record') / 2**20:.0f} MiB); any number of sessions can "
                "be open at once.")
    lines.append(
        "- **Upload records.** Each DATA datagram for an open session costs one 24-byte "
        f"record ({rec} bytes measured at the peak, list overhead included), kept until the "
        "session is purged 10 to 11 s after it opened, whatever the datagram rate. Only the "
        "IP address that opened a session can add to it." + rate)
    block = (f" (here a VERSION or UPLOAD waited at most {f('export_block_ms'):.0f} ms while a "
             f"{f('export_block_records') / 1e6:.1f} M-record document went out)"
             if f("export_block_ms") and f("export_block_records") else "")
    lines.append(
        "- **Exports.** An EXPORT is sent in pieces of 4096 records (about 250 KB) encoded "
        "from a snapshot of the session's records, which the connection shares with the "
        "session: a client that stops reading holds one piece and keeps the records alive, "
        "not a copy of the document, until the reply deadline abandons it; other control "
        f"requests are served between pieces{block}.")
    caps = ""
    if b("MAX_STREAMS_PER_SESSION") and b("MAX_STREAMS_PER_ADDRESS") and b("MAX_STREAMS"):
        caps = (f" At most {b('MAX_STREAMS_PER_SESSION')} streams of one session, "
                f"{b('MAX_STREAMS_PER_ADDRESS')} of one address's sessions and "
                f"{b('MAX_STREAMS'):,} in all run at once.")
    lines.append(
        "- **Download streams.** The bandwidth limit (-bwlimit, default 1 Gbit/s) applies to "
        "each stream, not to their sum; each DOWNLOAD_CONTINUE starts one more stream within "
        f"the caps.{caps} A stream ends when its destination reports it unreachable, else "
        "it runs for its whole count, even after its session is purged. After a stall "
        "(the process stopped, the machine overloaded) a stream sends at most "
        f"{f('backlog_ms') or 4:g} ms worth of its backlog at once, then keeps its rate; "
        "the rest of the schedule slips.")
    lines.append(
        "- **Wall clock.** Session age is read from the wall clock: setting it back keeps "
        "sessions, and their records, until the clock has caught up (an hour back keeps them "
        "an hour longer); setting it forward purges them at the next pass, within a second. "
        "Arrival times follow the wall clock; stream pacing and the sweeper's one-second "
        "cadence use the monotonic clock.")
    attacks = [r for r in rows if r[0].isdigit() and int(r[0]) >= 7]
    if attacks:
        lines += ["", "| Attack | What the server spent | Bound | |", "|---|---|---|---|"]
        lines += [f"| {what} | {figure} | {target} | {verdict} |"
                  for _, what, figure, target, verdict in attacks]
    print("\n".join(lines))


def expand_items(text):
    """'2,4,7-9' -> ['2', '4', '7', '8', '9']."""
    out = []
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        out += [str(k) for k in range(int(first), int(last or first) + 1)]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--server", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--only", default="1-31",
                    help="items to run: numbers and ranges, such as 2,4 or 7-12 (13-22: the "
                         "per-client budgets, 23-31: fair shares under a party's attack, "
                         "before and after)")
    ap.add_argument("--log-dir")
    ap.add_argument("--limits", default=os.path.join(REPO, "src/udpserver/limits.hpp"),
                    help="the server's bounds header, for the targets of the attacks")
    ap.add_argument("--baseline", default=BASELINE_COMMIT,
                    help="the commit whose server items 13-22 measure as 'before' (built in a "
                         "work tree under build/)")
    ap.add_argument("--before-server", help="that server's binary, built elsewhere")
    ap.add_argument("--fair-baseline", default=FAIR_BASELINE_COMMIT,
                    help="the commit whose server items 23-31 measure as 'before'")
    ap.add_argument("--fair-before-server", help="that server's binary, built elsewhere")
    ap.add_argument("--in-namespace", help=argparse.SUPPRESS)
    ctx = ap.parse_args()
    if ctx.in_namespace:
        # The part of an item that runs in a private network namespace: its figures as JSON.
        print(json.dumps(namespace_prefix_hold(ctx.server)))
        return
    ctx.facts = {}
    ctx.baseline_binaries = {}
    ctx.fair = fair_criteria()
    ctx.limits = limits_constants(ctx.limits)
    ctx.criteria = budget_criteria(ctx)
    items = {"1": item_connections, "2": item_flood, "3": item_vanish, "4": item_stall,
             "5": item_fds, "6": item_clock, "7": item_unpaced, "8": item_streams,
             "9": item_stream_memory, "10": item_vanished_client, "11": item_echo,
             "12": item_held, "13": item_budget_slots, "14": item_budget_exports,
             "15": item_budget_egress, "16": item_budget_tiny, "17": item_budget_icmp_forged,
             "18": item_budget_echo, "19": item_budget_echo, "20": item_budget_reports,
             "21": item_budget_metrics, "22": item_budget_sessions, "23": item_fair_exports,
             "24": item_fair_slots, "25": item_fair_prefix, "26": item_fair_echo,
             "27": item_fair_pacer, "28": item_fair_pacer, "29": item_fair_sessions,
             "30": item_fair_metrics, "31": item_fair_memory}
    # Attacks hold thousands of connections and sockets at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    res = Results()

    def end_started(*_):
        for p in started:
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                    os.kill(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        sys.exit(130)

    signal.signal(signal.SIGINT, end_started)
    signal.signal(signal.SIGTERM, end_started)
    t = time.monotonic()
    ran = set()
    try:
        for key in expand_items(ctx.only):
            if items[key] in ran:
                continue  # one run measures items 18 and 19, one 27 and 28
            ran.add(items[key])
            log(f"item {key}")
            try:
                items[key](ctx, res)
            except Exception as ex:  # one broken item must not hide the others' figures
                res.add(key, "item did not complete", f"{type(ex).__name__}: {ex}", "—", False)
    finally:
        for p in started:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGCONT)
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
    print(f"udpserver fault and load figures ({time.monotonic() - t:.0f} s)")
    print_table(res.rows)
    print()
    print_limits(ctx, res.rows)
    sys.exit(1 if res.failed() else 0)


if __name__ == "__main__":
    main()
