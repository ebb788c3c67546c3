#!/usr/bin/env python3
"""Where clients may go and how, through kestruned with curl: a destination
rule that refuses one target and lets another through; a chain of two
gateways, the first sending everything through the second as its SOCKS5
upstream with a login whose password holds a space; and, where Debian's
tinyproxy is installed, an HTTP CONNECT upstream.

    routes.py KESTRUNED"""
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from daemon import Daemon, check, free_port, proxy, run, wait_for


def access(name, own_port, to_host, to_port, action):
    return (f"[{name}]\r\nType=Access\r\nOwnHost=127.0.0.1\r\nOwnPort={own_port}\r\n"
            f"RemHost=0.0.0.0\r\nRemPort=0\r\nAction={action}\r\nEnable=1\r\n"
            f"ToHost={to_host}\r\nToPort={to_port}\r\n")


class Origin:
    """A small web server on 127.0.0.1 answering every GET with its path."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = ("page " + self.path).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def curl(*args):
    result = subprocess.run(["curl", "-s", "--max-time", "10", *args], capture_output=True,
                            text=True, env={k: v for k, v in os.environ.items()
                                            if "proxy" not in k.lower()})
    return result.returncode, result.stdout


def test():
    allowed, denied = Origin(), Origin()
    port = free_port()
    d = Daemon(sys.argv[1], proxy("Gate", port) + access("NoDenied", port, "127.0.0.1",
                                                         denied.port, "Deny"))
    try:
        d.wait_line(r"^\[Gate\] Started$")
        code, out = curl("--socks5", f"127.0.0.1:{port}", f"http://127.0.0.1:{allowed.port}/a")
        check(code == 0 and out == "page /a", f"allowed target: {code} {out!r}")
        code, out = curl("--socks5", f"127.0.0.1:{port}", f"http://127.0.0.1:{denied.port}/b")
        check(code == 97, f"denied target: curl said {code}")
        d.wait_line(rf"^\[Gate\] Denied: 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:{denied.port}$")
    finally:
        d.close()

    # The second gateway asks for a login; the first goes through it.
    second_port, first_port = free_port(), free_port()
    second = Daemon(sys.argv[1], proxy("Second", second_port, extra="User=hop\r\nPass=a b\r\n"))
    first = Daemon(sys.argv[1], proxy(
        "First", first_port, extra=f"Via=socks5://hop:a%20b@127.0.0.1:{second_port}\r\n"))
    try:
        second.wait_line(r"^\[Second\] Started$")
        first.wait_line(r"^\[First\] Started$")
        code, out = curl("--socks5-hostname", f"127.0.0.1:{first_port}",
                         f"http://localhost:{allowed.port}/chained")
        check(code == 0 and out == "page /chained", f"through two gateways: {code} {out!r}")
        second.wait_line(r"^\[Second\] Authenticated: 127\.0\.0\.1:\d+$")
        check("a b" not in first.text() and "a%20b" not in first.text(), "the password shows")
    finally:
        first.close()
        second.close()

    tinyproxy = shutil.which("tinyproxy") or ("/usr/bin/tinyproxy"
                                              if os.path.exists("/usr/bin/tinyproxy") else None)
    if not tinyproxy:
        print("tinyproxy not installed: the HTTP upstream is tested by the unit tests only")
        return
    work = tempfile.mkdtemp(prefix="tinyproxy-")
    tiny_port, gate_port = free_port(), free_port()
    with open(os.path.join(work, "tinyproxy.conf"), "w") as f:
        f.write(f"Port {tiny_port}\nListen 127.0.0.1\nTimeout 30\nConnectPort {allowed.port}\n"
                "MaxClients 10\nLogLevel Critical\n")
    tiny = subprocess.Popen([tinyproxy, "-d", "-c", os.path.join(work, "tinyproxy.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    gate = Daemon(sys.argv[1], proxy("Gate", gate_port,
                                     extra=f"Via=http://127.0.0.1:{tiny_port}\r\n"))
    try:
        gate.wait_line(r"^\[Gate\] Started$")
        check(wait_for(lambda: listening(tiny_port)), "tinyproxy does not listen")
        code, out = curl("--socks5-hostname", f"127.0.0.1:{gate_port}",
                         f"http://localhost:{allowed.port}/tiny")
        check(code == 0 and out == "page /tiny", f"through tinyproxy: {code} {out!r}")
    finally:
        gate.close()
        tiny.kill()
        tiny.wait()
        shutil.rmtree(work, ignore_errors=True)


run(test)
