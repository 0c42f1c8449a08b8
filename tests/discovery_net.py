"""The servers account discovery asks, for one run of a program, inside a private network namespace
(its own loopback, so port 53 and port 443 are free and nothing reaches the machine's network):
brings the loopback up, starts dnsmasq as the DNS server with the records given and, when asked,
an HTTPS server on 127.0.0.1:443; runs the program once they answer; stops both and exits with
the program's status. The HTTPS server serves the files given by path (the query is not part of
the match), or answers a FILE of "redirect:URL" with a redirect there, and appends each request's
host, path and query to a log.

    unshare -n -m ... python3 discovery_net.py SPEC.json PROGRAM [ARGS...]

SPEC.json: {"dns": [dnsmasq options], "dns_log": FILE,
            "https": {"cert": PEM, "key": PEM, "files": {PATH: FILE}, "log": FILE}}  (https optional)
"""
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

from dns_stub import loopback_up


def dns_answers():
    """Whether something answers a DNS query on 127.0.0.1:53."""
    question = b"".join(bytes([len(label)]) + label.encode() for label in ("probe", "example", "test")) + b"\0"
    query = struct.pack("!HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        try:
            s.sendto(query, ("127.0.0.1", 53))
            return s.recv(512)[:2] == b"\x51\x51"
        except OSError:
            return False


def start_dns(options, log):
    proc = subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                             "--no-poll", "--user=root", "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces",
                             "--log-queries", "--log-facility=-"] + options,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 20
    while not dns_answers():
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            sys.exit("discovery_net: dnsmasq did not start (see its log)")
    return proc


def start_https(spec):
    files, log = spec["files"], spec["log"]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(log, "a") as f:
                f.write(self.headers.get("Host", "") + self.path + "\n")
            path = self.path.split("?", 1)[0]
            if path not in files:
                self.send_error(404)
                return
            if files[path].startswith("redirect:"):
                self.send_response(302)
                self.send_header("Location", files[path][len("redirect:"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(files[path], "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a client that refuses the certificate ends its connection: no noise on the program's stderr

    server = Server(("127.0.0.1", 443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(spec["cert"], spec["key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    program = sys.argv[2:]
    loopback_up()
    with open(spec["dns_log"], "ab") as log:
        dns = start_dns(spec["dns"], log)
        https = start_https(spec["https"]) if spec.get("https") else None
        try:
            status = subprocess.run(program, stdin=subprocess.DEVNULL, timeout=300).returncode
        finally:
            dns.terminate()
            dns.wait(timeout=30)
            if https:
                https.shutdown()
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
