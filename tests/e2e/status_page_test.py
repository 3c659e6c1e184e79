#!/usr/bin/python3
"""The status page in a real browser: Debian's headless chromium, driven by Selenium through
chromium-driver, reads the page of a real udpserver while this test uploads, downloads and
echoes with the protocol's bytes. The figures must follow the traffic, the page must fit a
laptop's screen, say when the server is gone and recover when it returns, and the browser
must report no error and no request blocked by the page's policy.

    status_page_test.py UDPSERVER [--screenshot FILE.png]

Exits 77 (skipped, with the reason) where chromium, chromium-driver or python3-selenium is
missing: scripts/test installs them.
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
HOST = "127.0.0.1"
# A laptop's screen: the page must show everything within the browser's viewport of it
# (headless chromium keeps about 140 px of the height for its bars, as a desktop one does).
WIDTH, HEIGHT = 1366, 768
UPLOAD, DOWNLOAD, DATA, ECHO, CONTINUE = 50, 51, 52, 53, 56
BWLIMIT, EGRESSLIMIT = 10_000_000, 100_000_000


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
except ImportError:
    skip("python3-selenium is not installed (scripts/setup chromium chromium-driver "
         "python3-selenium)")


def free_port():
    """A port free on every local address for both TCP and UDP right now: the server binds
    all of them, where a port free on 127.0.0.1 alone may be held on another address (the
    crowds of other tests connect from many 127.x.y.z)."""
    for _ in range(100):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as t, \
                socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u:
            t.bind(("::", 0))
            port = t.getsockname()[1]
            try:
                u.bind(("::", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


class Server:
    """The real program on free loopback ports; started again on other ports if one was
    taken before it bound it."""

    def __init__(self, binary):
        self.binary = binary
        self.ports = None
        self.process = None

    def start(self, ports=None, attempts=5):
        for _ in range(attempts):
            self.ports = ports or (free_port(), free_port(), free_port())
            tcp, udp, metrics = self.ports
            self.process = subprocess.Popen(
                [self.binary, "-tcpport", str(tcp), "-udpport", str(udp),
                 "-metrics", f"{HOST}:{metrics}", "-bwlimit", str(BWLIMIT),
                 "-egresslimit", str(EGRESSLIMIT)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            until = time.monotonic() + 60
            while time.monotonic() < until and self.process.poll() is None:
                if self.ready():
                    return
                time.sleep(0.1)
            self.stop()
            if ports:
                # The same ports again: what was taken may be freed in a moment.
                time.sleep(1)
        raise RuntimeError(f"the server did not start on {self.ports}")

    def ready(self):
        """Whether the metrics port accepts, and the measurement port echoes (it is bound
        after the control thread's listeners)."""
        _, udp, metrics = self.ports
        try:
            socket.create_connection((HOST, metrics), timeout=1).close()
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(0.5)
                u.sendto(struct.pack("<2I", ECHO, 0), (HOST, udp))
                u.recv(64)
            return True
        except OSError:
            return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def control(tcp_port, fields):
    """One control request; returns the whole reply."""
    with socket.create_connection((HOST, tcp_port), timeout=10) as c:
        c.sendall(struct.pack(f"<{len(fields)}I", *fields))
        reply = b""
        while chunk := c.recv(4096):
            reply += chunk
        return reply


def open_session(tcp_port, kind, count, size, rate):
    reply = control(tcp_port, (kind, count, size, rate))
    code, status, session = struct.unpack("<3I", reply[:12])
    assert status == 200, f"session refused: {reply!r}"
    return session


class Traffic:
    """Uploads, echoes and one download, each in its own thread, for `seconds`."""

    def __init__(self, ports, seconds):
        self.tcp, self.udp, _ = ports
        self.seconds = seconds
        self.stop = threading.Event()
        self.errors = []
        self.threads = [threading.Thread(target=self.guard, args=(f,))
                        for f in (self.upload, self.echo, self.download)]

    def guard(self, f):
        try:
            f()
        except Exception as e:  # reported by the test, not lost in a thread
            self.errors.append(f"{f.__name__}: {e!r}")

    def upload(self):
        end = time.monotonic() + self.seconds
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            while time.monotonic() < end and not self.stop.is_set():
                # One session of 2 s at 100 datagrams a second, as a client's test would be.
                session = open_session(self.tcp, UPLOAD, 200, 200, 160_000)
                for seq in range(200):
                    if self.stop.is_set():
                        return
                    u.sendto(struct.pack("<3I", DATA, session, seq).ljust(200, b"\0"),
                             (HOST, self.udp))
                    time.sleep(0.01)

    def echo(self):
        end = time.monotonic() + self.seconds
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(2)
            n = 0
            while time.monotonic() < end and not self.stop.is_set():
                u.sendto(struct.pack("<2I", ECHO, n), (HOST, self.udp))
                u.recv(2048)
                n += 1
                time.sleep(0.02)

    def download(self):
        # 10 datagrams of 1000 bytes a second for `seconds`.
        count = int(self.seconds * 10)
        session = open_session(self.tcp, DOWNLOAD, count, 1000, 80_000)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(5)
            u.sendto(struct.pack("<2I", CONTINUE, session), (HOST, self.udp))
            for _ in range(count):
                if self.stop.is_set():
                    return
                u.recv(2048)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        # Runs its course (a closed socket would end the stream early), unless failing.
        if exc[0] is not None:
            self.stop.set()
        for t in self.threads:
            t.join()


# Records the page's policy violations from before its own script runs.
RECORD_VIOLATIONS = """
window.violations = [];
document.addEventListener("securitypolicyviolation",
    (e) => window.violations.push(e.violatedDirective + " " + e.blockedURI));
"""


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile}", f"--window-size={WIDTH},{HEIGHT}"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # chromedriver picks its own port: one taken in the meantime fails the start, so try again.
    for attempt in range(3):
        try:
            driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                                      options=options)
            driver.set_page_load_timeout(60)
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                   {"source": RECORD_VIOLATIONS})
            return driver
        except WebDriverException:
            if attempt == 2:
                raise
            time.sleep(1)


class Page:
    def __init__(self, driver):
        self.driver = driver

    def text(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
            element_id)

    def wait(self, what, ok, bound):
        """Polls until ok() holds; fails with what and the page's figures after bound s."""
        until = time.monotonic() + bound
        while time.monotonic() < until:
            if ok():
                return
            time.sleep(0.25)
        raise AssertionError(f"{what} within {bound} s; the page shows: {self.figures()}")

    def figures(self):
        return {k: self.text(k) for k in ("state", "since", "sessions", "streams", "egress",
                                           "egress-sub", "recorded", "echoes", "replies",
                                           "uptime", "version")}

    def number(self, element_id):
        """The figure's leading number, or None for "–"."""
        text = (self.text(element_id) or "").split(" ")[0].replace(",", "").removesuffix("/s")
        try:
            return float(text)
        except ValueError:
            return None

    def bound_row(self, title):
        return self.driver.execute_script("""
            for (const tr of document.querySelectorAll("#bounds tr")) {
              const cells = [...tr.cells].map((c) => c.textContent);
              if (cells[0] === arguments[0]) return cells;
            }
            return null;""", title)

    def console(self):
        return self.driver.get_log("browser")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("udpserver")
    ap.add_argument("--screenshot", help="where to write a PNG of the page under traffic")
    a = ap.parse_args()
    for program, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
        if shutil.which(program) is None:
            skip(f"{program} is not installed: Debian's {package} (scripts/setup chromium "
                 f"chromium-driver python3-selenium)")
    version = subprocess.run([a.udpserver, "-version"], capture_output=True, text=True,
                             check=True).stdout.split()[1]

    server = Server(a.udpserver)
    server.start()
    profile = tempfile.mkdtemp(prefix="udpserver-chromium-")
    driver = None
    try:
        driver = browser(profile)
        page = Page(driver)
        url = f"http://{HOST}:{server.ports[2]}/"
        driver.get(url)
        page.wait("the page says live", lambda: page.text("state") == "live", 60)
        page.wait("the version shows", lambda: page.text("version") == version, 10)
        options = page.text("options")
        assert f"-bwlimit 10.0 Mbit/s per request ({BWLIMIT})" in options, options
        assert f"-egresslimit 100 Mbit/s in all ({EGRESSLIMIT})" in options, options
        assert page.text("streams") == "0", page.figures()
        # Everything within the window: no scrolling on a laptop.
        scroll = driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.scrollHeight,"
            " innerWidth, innerHeight]")
        assert scroll[0] <= scroll[2] and scroll[1] <= scroll[3], f"the page scrolls: {scroll}"

        # A request over -bwlimit is refused, and the page counts it.
        control(server.ports[0], (UPLOAD, 10, 100, 2 * BWLIMIT))
        title = "sessions over -bwlimit: upload"
        page.wait("the refusal is counted", lambda: (page.bound_row(title) or [""])[1:] == ["1", "1"],
                  30)

        with Traffic(server.ports, 20) as traffic:
            page.wait("a stream runs", lambda: page.number("streams") == 1, 30)
            page.wait("a session is open", lambda: (page.number("sessions") or 0) >= 1, 30)
            page.wait("the stream's egress shows", lambda: (page.number("egress") or 0) > 0, 30)
            page.wait("uploads are recorded", lambda: (page.number("recorded") or 0) >= 10, 30)
            page.wait("echoes are counted", lambda: (page.number("echoes") or 0) >= 5, 30)
            if a.screenshot:
                time.sleep(5)
                driver.save_screenshot(a.screenshot)
        assert not traffic.errors, traffic.errors
        # The download of 20 s ends; its stream is gone from the page.
        page.wait("the stream ends", lambda: page.number("streams") == 0, 60)
        page.wait("the upload rate falls", lambda: page.number("recorded") == 0, 30)
        page.wait("the echo rate falls", lambda: page.number("echoes") == 0, 30)

        log = page.console()
        violations = driver.execute_script("return window.violations")
        assert violations == [], f"blocked by the page's policy: {violations}"
        assert not [e for e in log if e["level"] in ("SEVERE", "WARNING")], log

        # Gone, and back.
        server.stop()
        page.wait("the page says the server is gone",
                  lambda: page.text("state") == "server not answering", 30)
        assert page.text("since").startswith("since "), page.figures()
        server.start(server.ports)
        page.wait("the page says live again", lambda: page.text("state") == "live", 60)
        assert page.text("since").startswith("back since "), page.figures()
        page.wait("the new process's figures show", lambda: page.number("streams") == 0, 30)
        # While it was gone only the fetches of /metrics failed.
        failed = [e for e in page.console() if e["level"] in ("SEVERE", "WARNING")]
        others = [e for e in failed if "/metrics" not in e["message"]]
        assert not others, others
        assert driver.execute_script("return window.violations") == []
        print(f"status page: ok ({len(failed)} failed fetches while the server was gone)")
    finally:
        if driver:
            driver.quit()
        server.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
