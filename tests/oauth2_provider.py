"""A small OAuth2 provider on 127.0.0.1 over HTTPS, for tests.

It follows the RFCs a mail client meets:
  POST /token      RFC 6749: grant_type refresh_token (section 6; the refresh
                   token rotates with --rotate, access tokens live
                   --access-lifetime seconds), authorization_code (section
                   4.1.3, with the PKCE S256 check of RFC 7636) and
                   urn:ietf:params:oauth:grant-type:device_code (RFC 8628
                   section 3.4/3.5: authorization_pending, slow_down,
                   expired_token, access_denied)
  POST /device     RFC 8628 section 3.1/3.2: device and user codes
  GET  /verify     the person's side of the device flow:
                   ?user_code=CODE&decision=approve|deny
  GET  /authorize  RFC 6749 section 4.1.1 with RFC 7636 and RFC 8252: answers
                   with the redirect to the loopback redirect_uri (302)
  POST /revoke     the current access token stops being valid (as when an
                   administrator revokes a session)

Its state (the current access token with its expiry, the current refresh
token and a count of each kind of call) is written as JSON to --state-file
after each change, atomically; tests/smtp_server.py --oauth2-token-file
accepts only the access token that file names as current.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
FAULTS = ("invalid-grant", "malformed", "http-503", "http-500", "slow",
          "slow-down", "access-denied", "invalid-client")


class Provider:
    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.Lock()
        self.access_token = ""
        self.expires_at = 0
        self.refresh_token = opts.refresh_token or ""
        self.calls = {"refresh": 0, "device": 0, "device_poll": 0,
                      "authorization_code": 0, "authorize": 0}
        self.devices = {}   # device_code -> dict
        self.codes = {}     # authorization code -> dict
        self.poll_times = []
        self.port = None

    def save(self):
        state = {"access_token": self.access_token,
                 "expires_at": self.expires_at,
                 "refresh_token": self.refresh_token,
                 "calls": self.calls, "poll_times": self.poll_times}
        tmp = self.opts.state_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, self.opts.state_file)

    def issue(self, with_refresh):
        self.access_token = "at-" + secrets.token_urlsafe(24)
        self.expires_at = time.time() + self.opts.access_lifetime
        reply = {"access_token": self.access_token, "token_type": "Bearer",
                 "expires_in": self.opts.access_lifetime}
        if self.opts.expires_in is not None:  # what the reply says, true or not
            reply["expires_in"] = json.loads(self.opts.expires_in)
        if with_refresh:
            self.refresh_token = "rt-" + secrets.token_urlsafe(24)
            reply["refresh_token"] = self.refresh_token
        return reply


def error(code, description="", status=400):
    body = {"error": code}
    if description:
        body["error_description"] = description
    return status, body


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "oauth2-test-provider"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if self.server.provider.opts.verbose:
            sys.stderr.write("provider: " + fmt % args + "\n")

    @property
    def p(self):
        return self.server.provider

    def reply(self, status, body, content_type="application/json",
              headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def form(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 65536:
            return None
        text = self.rfile.read(length).decode("ascii", "replace")
        fields = urllib.parse.parse_qs(text, keep_blank_values=True)
        return {k: v[0] for k, v in fields.items() if len(v) == 1}

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        form = self.form()
        if form is None:
            return self.reply(*error("invalid_request", "form too large"))
        with self.p.lock:
            if path == "/revoke":
                self.p.access_token = ""
                self.p.save()
                return self.reply(200, {})
            fault = self.p.opts.fault
            if fault == "slow":
                time.sleep(self.p.opts.slow_seconds)
            if fault == "http-503":
                return self.reply(503, b"<html>busy</html>", "text/html")
            if fault == "http-500":
                return self.reply(500, b"<html><h1>Internal Server Error</h1>"
                                       b"</html>", "text/html")
            if fault == "malformed":
                return self.reply(200, b"<html>\x1b]0;owned\x07 not json",
                                  "text/html")
            if not self.client_ok(form):
                return self.reply(*error("invalid_client",
                                         "client authentication failed",
                                         401))
            if path == "/device":
                return self.reply(*self.device(form))
            if path == "/token":
                status, body = self.token(form)
                self.p.save()
                return self.reply(status, body)
        self.reply(404, {"error": "not_found"})

    def client_ok(self, form):
        opts = self.p.opts
        return (opts.fault != "invalid-client"
                and form.get("client_id") == opts.client_id
                and (opts.client_secret is None
                     or form.get("client_secret") == opts.client_secret))

    def device(self, form):
        self.p.calls["device"] += 1
        code = secrets.token_urlsafe(16)
        user_code = "%04d-%04d" % (secrets.randbelow(10000),
                                   secrets.randbelow(10000))
        self.p.devices[code] = {
            "user_code": user_code, "decision": None, "last_poll": None,
            "interval": self.p.opts.device_interval,
            "expires": time.time() + self.p.opts.device_expires,
            "scope": form.get("scope", ""), "slow_down_sent": False}
        base = "https://127.0.0.1:%d/verify" % self.p.port
        self.p.save()
        return 200, {"device_code": code, "user_code": user_code,
                     "verification_uri": base,
                     "verification_uri_complete":
                         base + "?user_code=" + user_code,
                     "expires_in": self.p.opts.device_expires,
                     "interval": self.p.opts.device_interval}

    def token(self, form):
        grant = form.get("grant_type")
        if grant == "refresh_token":
            return self.refresh(form)
        if grant == "authorization_code":
            return self.exchange_code(form)
        if grant == DEVICE_GRANT:
            return self.poll_device(form)
        return error("unsupported_grant_type")

    def refresh(self, form):
        self.p.calls["refresh"] += 1
        if self.p.opts.fault == "invalid-grant":
            return error("invalid_grant",
                         "AADSTS70008: The provided refresh token has "
                         "expired due to inactivity.")
        if not self.p.refresh_token or \
                form.get("refresh_token") != self.p.refresh_token:
            return error("invalid_grant", "unknown refresh token")
        return 200, self.p.issue(self.p.opts.rotate)

    def exchange_code(self, form):
        self.p.calls["authorization_code"] += 1
        entry = self.p.codes.pop(form.get("code", ""), None)
        if entry is None or time.time() > entry["expires"]:
            return error("invalid_grant", "unknown or used code")
        if form.get("redirect_uri") != entry["redirect_uri"]:
            return error("invalid_grant", "redirect_uri differs")
        verifier = form.get("code_verifier", "")
        digest = base64.urlsafe_b64encode(
            hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        if not 43 <= len(verifier) <= 128 or digest != entry["challenge"]:
            return error("invalid_grant", "PKCE verification failed")
        return 200, self.p.issue(True)

    def poll_device(self, form):
        self.p.calls["device_poll"] += 1
        now = time.time()
        self.p.poll_times.append(now)
        entry = self.p.devices.get(form.get("device_code", ""))
        if entry is None:
            return error("invalid_grant", "unknown device code")
        if now > entry["expires"]:
            return error("expired_token")
        last, entry["last_poll"] = entry["last_poll"], now
        # RFC 8628 3.5: polling faster than the interval is answered with
        # slow_down, and the interval grows by 5 seconds.
        early = last is not None and now - last < entry["interval"] - 0.2
        first_slow = (self.p.opts.fault == "slow-down"
                      and not entry["slow_down_sent"])
        if early or first_slow:
            entry["slow_down_sent"] = True
            entry["interval"] += 5
            return error("slow_down")
        if entry["decision"] == "deny":
            return error("access_denied", "the user declined")
        if entry["decision"] != "approve":
            return error("authorization_pending")
        del self.p.devices[form["device_code"]]
        return 200, self.p.issue(True)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in
                 urllib.parse.parse_qs(url.query).items()}
        with self.p.lock:
            if url.path == "/verify":
                return self.verify(query)
            if url.path == "/authorize":
                return self.authorize(query)
        self.reply(404, {"error": "not_found"})

    def verify(self, query):
        for entry in self.p.devices.values():
            if entry["user_code"] == query.get("user_code"):
                entry["decision"] = query.get("decision", "approve")
                return self.reply(200, b"done", "text/plain")
        self.reply(404, b"no such code", "text/plain")

    def authorize(self, query):
        self.p.calls["authorize"] += 1
        self.p.save()
        redirect = query.get("redirect_uri", "")
        target = urllib.parse.urlsplit(redirect)
        if (query.get("client_id") != self.p.opts.client_id
                or target.scheme != "http" or target.hostname != "127.0.0.1"
                or query.get("response_type") != "code"):
            return self.reply(400, b"bad authorization request",
                              "text/plain")
        if query.get("code_challenge_method") != "S256" or \
                len(query.get("code_challenge", "")) != 43:
            params = {"error": "invalid_request",
                      "state": query.get("state", "")}
        elif self.p.opts.fault == "access-denied":
            params = {"error": "access_denied",
                      "state": query.get("state", "")}
        else:
            code = secrets.token_urlsafe(16)
            self.p.codes[code] = {"challenge": query["code_challenge"],
                                  "redirect_uri": redirect,
                                  "expires": time.time() + 120}
            params = {"code": code, "state": query.get("state", "")}
        location = redirect + ("&" if "?" in redirect else "?") + \
            urllib.parse.urlencode(params)
        self.reply(302, b"", "text/plain", [("Location", location)])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--ready-file", required=True)
    p.add_argument("--state-file", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--client-id", required=True)
    p.add_argument("--client-secret")
    p.add_argument("--refresh-token", help="the refresh token valid at start")
    p.add_argument("--rotate", action="store_true",
                   help="each refresh replaces the refresh token")
    p.add_argument("--access-lifetime", type=int, default=3600)
    p.add_argument("--expires-in",
                   help="JSON text for the replies' expires_in, in place of "
                        "the lifetime (such as 1e300)")
    p.add_argument("--device-interval", type=int, default=1)
    p.add_argument("--device-expires", type=int, default=60)
    p.add_argument("--fault", choices=FAULTS)
    p.add_argument("--slow-seconds", type=float, default=30)
    p.add_argument("--max-seconds", type=float, default=300)
    p.add_argument("--verbose", action="store_true")
    return p.parse_args(argv)


def main(argv):
    opts = parse_args(argv)
    provider = Provider(opts)
    server = Server(("127.0.0.1", 0), Handler)
    server.provider = provider
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(opts.cert, opts.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    provider.port = server.server_address[1]
    provider.save()
    tmp = opts.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(provider.port))
    os.replace(tmp, opts.ready_file)

    def watch_stdin():
        # Leave when the parent closes our standard input (or dies).
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            server.shutdown()

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(opts.max_seconds, server.shutdown).start()
    server.serve_forever(poll_interval=0.1)
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
