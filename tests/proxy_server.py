#!/usr/bin/python3
"""Loopback proxy for qelmail's tests: SOCKS5 (RFC 1928, with the
username/password method of RFC 1929 when --auth is given) and HTTP CONNECT
(RFC 9110 section 9.3.6, Basic proxy credentials, RFC 7617), on one port of
127.0.0.1, told apart by the first octet a client sends (5 is SOCKS5).

Targets are allowed on the loopback only (127.0.0.0/8, ::1, "localhost"):
the proxy never connects anywhere else.  Each tunnel is written to --log as
one JSON line once it closes: {"kind": "socks5" | "http", "address_type":
"ipv4" | "ipv6" | "domain" (SOCKS5) , "target": "HOST:PORT", "user": the
user name or null, "up": octets client to server, "down": octets back}.

The process ends by itself after --max-seconds, on SIGTERM, and with
--stdin-watch when its standard input reaches EOF.

    with ProxyServer(auth=("u", "p")) as proxy:
        ... --proxy socks5h://u:p@127.0.0.1:proxy.port ...
        proxy.tunnels()
"""

import argparse
import asyncio
import base64
import ipaddress
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# The longest request header section an HTTP CONNECT may send.
MAX_HEADER = 16384
RELAY_CHUNK = 65536
HANDSHAKE_SECONDS = 10


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class Tunnel:
    def __init__(self, kind):
        self.record = {"kind": kind, "address_type": None, "target": None,
                       "user": None, "up": 0, "down": 0}


async def relay(reader, writer, tunnel, key):
    try:
        while True:
            data = await reader.read(RELAY_CHUNK)
            if not data:
                break
            tunnel.record[key] += len(data)
            writer.write(data)
            await writer.drain()
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass


async def socks5(opts, reader, writer, tunnel):
    """RFC 1928: greeting, method choice, (RFC 1929 sub-negotiation),
    request, reply.  Returns (host, port) or None once refused."""
    count = (await reader.readexactly(1))[0]
    methods = await reader.readexactly(count)
    wanted = 2 if opts.auth else 0
    if wanted not in methods:
        writer.write(b"\x05\xff")
        return None
    writer.write(bytes([5, wanted]))
    if opts.auth:
        version, ulen = await reader.readexactly(2)
        user = await reader.readexactly(ulen)
        plen = (await reader.readexactly(1))[0]
        password = await reader.readexactly(plen)
        ok = version == 1 and (user.decode("utf-8", "replace"),
                               password.decode("utf-8", "replace")) == opts.auth
        writer.write(b"\x01" + (b"\x00" if ok else b"\x01"))
        if not ok:
            return None
        tunnel.record["user"] = user.decode("utf-8", "replace")
    version, command, _, atyp = await reader.readexactly(4)
    if atyp == 1:
        host = socket.inet_ntop(socket.AF_INET, await reader.readexactly(4))
        tunnel.record["address_type"] = "ipv4"
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, await reader.readexactly(16))
        tunnel.record["address_type"] = "ipv6"
    elif atyp == 3:
        length = (await reader.readexactly(1))[0]
        host = (await reader.readexactly(length)).decode("ascii", "replace")
        tunnel.record["address_type"] = "domain"
    else:
        writer.write(b"\x05\x08\x00\x01" + bytes(6))   # address type not supported
        return None
    port = int.from_bytes(await reader.readexactly(2), "big")
    tunnel.record["target"] = "%s:%d" % (host, port)
    if version != 5 or command != 1:                    # CONNECT only
        writer.write(b"\x05\x07\x00\x01" + bytes(6))
        return None
    if not loopback(host):
        writer.write(b"\x05\x02\x00\x01" + bytes(6))   # not allowed by ruleset
        return None
    return host, port


async def http_connect(opts, first, reader, writer, tunnel):
    """CONNECT HOST:PORT HTTP/1.1, headers, blank line; 200 or a refusal."""
    head = first + await reader.readuntil(b"\r\n\r\n")
    if len(head) > MAX_HEADER:
        return None
    lines = head.decode("latin-1").split("\r\n")
    method, _, rest = lines[0].partition(" ")
    target = rest.rpartition(" ")[0]
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    if opts.auth:
        expected = "Basic " + base64.b64encode(
            ("%s:%s" % opts.auth).encode()).decode()
        if headers.get("proxy-authorization") != expected:
            writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"test\"\r\n"
                         b"Content-Length: 0\r\n\r\n")
            return None
        tunnel.record["user"] = opts.auth[0]
    host, _, port = target.rpartition(":")
    host = host.strip("[]")
    tunnel.record["target"] = "%s:%s" % (host, port)
    if method != "CONNECT" or not port.isdigit() or not loopback(host):
        writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        return None
    return host, int(port)


async def session(opts, reader, writer, done):
    tunnel = None
    try:
        first = await asyncio.wait_for(reader.readexactly(1), HANDSHAKE_SECONDS)
        if first == b"\x05":
            tunnel = Tunnel("socks5")
            target = await asyncio.wait_for(
                socks5(opts, reader, writer, tunnel), HANDSHAKE_SECONDS)
        else:
            tunnel = Tunnel("http")
            target = await asyncio.wait_for(
                http_connect(opts, first, reader, writer, tunnel),
                HANDSHAKE_SECONDS)
        if target is None:
            await writer.drain()
            return
        try:
            up_reader, up_writer = await asyncio.open_connection(*target)
        except OSError:
            writer.write(b"\x05\x05\x00\x01" + bytes(6) if tunnel.record["kind"] == "socks5"
                         else b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            return
        if tunnel.record["kind"] == "socks5":
            writer.write(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + b"\x00\x00")
        else:
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await asyncio.gather(relay(reader, up_writer, tunnel, "up"),
                             relay(up_reader, writer, tunnel, "down"))
        up_writer.close()
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
            asyncio.TimeoutError):
        pass
    finally:
        writer.close()
        if tunnel is not None and opts.log:
            with open(opts.log, "a") as f:
                f.write(json.dumps(tunnel.record) + "\n")


async def serve(opts):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.call_later(opts.max_seconds, stop.set)
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if opts.stdin_watch:
        def watch_stdin():
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            loop.call_soon_threadsafe(stop.set)
        threading.Thread(target=watch_stdin, daemon=True).start()
    server = await asyncio.start_server(
        lambda r, w: session(opts, r, w, stop), HOST, opts.port)
    port = server.sockets[0].getsockname()[1]
    if opts.ready_file:
        tmp = opts.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, opts.ready_file)
    await stop.wait()
    server.close()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready-file")
    p.add_argument("--auth", metavar="USER:PASSWORD")
    p.add_argument("--log", metavar="FILE")
    p.add_argument("--max-seconds", type=float, default=300)
    p.add_argument("--stdin-watch", action="store_true")
    opts = p.parse_args(argv)
    if opts.auth is not None:
        user, _, password = opts.auth.partition(":")
        opts.auth = (user, password)
    signal.alarm(int(opts.max_seconds) + 15)
    asyncio.run(serve(opts))
    return 0


class ProxyServer:
    """Context manager around one proxy_server.py process; auth: (user,
    password) or None.  Read tunnels() inside the with block."""

    def __init__(self, auth=None, max_seconds=120):
        self.auth = auth
        self.max_seconds = max_seconds
        self.port = None

    def __enter__(self):
        self._dir = tempfile.mkdtemp(prefix="qelmail-proxy-")
        self.log = os.path.join(self._dir, "tunnels.log")
        ready = os.path.join(self._dir, "port")
        cmd = [PYTHON, os.path.join(HERE, "proxy_server.py"), "--ready-file", ready, "--log", self.log,
               "--max-seconds", str(self.max_seconds), "--stdin-watch"]
        if self.auth:
            cmd += ["--auth", "%s:%s" % self.auth]
        self._proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("proxy_server.py did not start")
            time.sleep(0.02)
        with open(ready) as f:
            self.port = int(f.read())
        return self

    def tunnels(self):
        """The tunnels closed so far (a short wait lets the last one end)."""
        time.sleep(0.2)
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def __exit__(self, *exc):
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        for stop in (None, self._proc.terminate, self._proc.kill):
            if stop is not None:
                stop()
            try:
                self._proc.wait(3)
                break
            except subprocess.TimeoutExpired:
                pass
        for name in os.listdir(self._dir):
            os.unlink(os.path.join(self._dir, name))
        os.rmdir(self._dir)
        return False


if __name__ == "__main__":
    sys.exit(main())
