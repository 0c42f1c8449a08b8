"""OAuth2 end to end: qelmail against tests/oauth2_provider.py (HTTPS on 127.0.0.1, certificates
from the test CA made at test time) and tests/smtp_server.py accepting only the provider's current
access token, by XOAUTH2 and by OAUTHBEARER."""
import json
import os
import re
import select
import shutil
import ssl
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from qelmail_run import USER, PASSWORD, BIN, WorkDir, certs, clean_env, dead_port, run, secret_file
from smtp_fixture import HOST, PYTHON, SmtpServer

HERE = os.path.dirname(os.path.abspath(__file__))
PROVIDER = os.path.join(HERE, "oauth2_provider.py")
CLIENT_ID = "qelmail-test-client"
AUTH = "%s:%s" % (USER, PASSWORD)


class Provider:
    """tests/oauth2_provider.py as a child process; state() is its current state."""

    def __init__(self, *args):
        self.args = list(args)

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="qelmail-provider-")
        self.state_file = os.path.join(self.dir, "state.json")
        ready = os.path.join(self.dir, "port")
        cmd = [PYTHON, PROVIDER, "--ready-file", ready, "--state-file", self.state_file,
               "--cert", os.path.join(certs(), "server.pem"), "--key", os.path.join(certs(), "server.key"),
               "--client-id", CLIENT_ID] + self.args
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("oauth2_provider.py did not start")
            time.sleep(0.02)
        with open(ready) as f:
            self.port = int(f.read())
        self.url = "https://%s:%d" % (HOST, self.port)
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        return False

    def state(self):
        with open(self.state_file) as f:
            return json.load(f)

    def calls(self, kind):
        return self.state()["calls"][kind]

    def get(self, path_or_url, method="GET"):
        """(status, headers) of a request, redirects not followed, the test CA trusted."""
        url = path_or_url if path_or_url.startswith("http") else self.url + path_or_url
        context = ssl.create_default_context(cafile=os.path.join(certs(), "ca.pem"))

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None

        opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=context))
        try:
            with opener.open(urllib.request.Request(url, method=method, data=b"" if method == "POST" else None),
                             timeout=10) as r:
                return r.status, r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.headers


def token_server(provider, mechanism="XOAUTH2"):
    return SmtpServer(certs(), tls="starttls", auth=AUTH, auth_mechanisms=[mechanism],
                      extra_args=["--oauth2-token-file", provider.state_file])


class OAuth2Case(WorkDir):
    def setUp(self):
        super().setUp()
        self.state_home = os.path.join(self.dir, "state")
        self.refresh_file = os.path.join(self.dir, "refresh-token")

    def env(self):
        return {"XDG_STATE_HOME": self.state_home}

    def config(self, smtp_port, token_url, extra=""):
        path = os.path.join(self.dir, "config")
        with open(path, "w") as f:
            f.write("[work]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\nuser = %s\n"
                    "oauth2-token-endpoint = %s/token\noauth2-client-id = %s\n"
                    "oauth2-refresh-token-file = %s\n%s"
                    % (HOST, smtp_port, os.path.join(certs(), "ca.pem"), USER, token_url, CLIENT_ID,
                       self.refresh_file, extra))
        os.chmod(path, 0o600)
        return path

    def send(self, config, *extra, timeout=60):
        return run(["--config", config, "--account", "work", "--subject", "oauth2", "--timeout", "10"]
                   + list(extra), env=self.env(), timeout=timeout)

    def cache_file(self):
        return os.path.join(self.state_home, "qelmail", "oauth2-work.json")


class Refresh(OAuth2Case):
    def test_first_send_refreshes_second_uses_cache_rotation_stored(self):
        for mechanism in ("XOAUTH2", "OAUTHBEARER"):
            with self.subTest(mechanism), Provider("--refresh-token", "rt-initial", "--rotate") as p, \
                    token_server(p, mechanism) as srv:
                secret_file(self.dir, "rt-initial\n", name="refresh-token")
                config = self.config(srv.port, p.url)
                rc, _, err = self.send(config, "--trace")
                self.assertEqual(rc, 0, err)
                self.assertEqual(p.calls("refresh"), 1)
                state = p.state()
                # The rotated refresh token replaced the old one, privately.
                with open(self.refresh_file) as f:
                    self.assertEqual(f.read(), state["refresh_token"] + "\n")
                self.assertNotEqual(state["refresh_token"], "rt-initial")
                self.assertEqual(stat.S_IMODE(os.stat(self.refresh_file).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.cache_file())).st_mode), 0o700)
                self.assertEqual(stat.S_IMODE(os.stat(self.cache_file()).st_mode), 0o600)
                for secret in (state["access_token"], state["refresh_token"], "rt-initial"):
                    self.assertNotIn(secret, err)
                self.assertIn("AUTH " + mechanism, srv.commands())
                # Within the token's lifetime the endpoint is not called again.
                rc, _, err = self.send(config)
                self.assertEqual(rc, 0, err)
                self.assertEqual(p.calls("refresh"), 1)
                self.assertEqual(len(srv.messages()), 2)

    def test_a_forced_token_mechanism_uses_the_refreshed_token(self):
        # label, the mechanism the server offers, options, accounts-file keys
        rows = [
            ("--auth xoauth2", "XOAUTH2", ["--auth", "xoauth2"], ""),
            ("auth = oauthbearer", "OAUTHBEARER", [], "auth = oauthbearer\n"),
        ]
        for label, mechanism, options, keys in rows:
            with self.subTest(label), Provider("--refresh-token", "rt-initial") as p, token_server(p, mechanism) as srv:
                secret_file(self.dir, "rt-initial\n", name="refresh-token")
                shutil.rmtree(self.state_home, ignore_errors=True)
                rc, _, err = self.send(self.config(srv.port, p.url, keys), *options)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual((p.calls("refresh"), len(srv.messages())), (1, 1))
                self.assertIn("AUTH " + mechanism, srv.commands())

    def test_expired_cache_refreshes(self):
        # Tokens that live 30 s have less than the 60 s margin left at once; and a cache entry past
        # its expiry is not used either.
        with Provider("--refresh-token", "rt-1", "--access-lifetime", "30") as p, token_server(p) as srv:
            secret_file(self.dir, "rt-1\n", name="refresh-token")
            config = self.config(srv.port, p.url)
            for expected in (1, 2):
                rc, _, err = self.send(config)
                self.assertEqual((rc, p.calls("refresh")), (0, expected), err)
        with Provider("--refresh-token", "rt-1") as p, token_server(p) as srv:
            config = self.config(srv.port, p.url)
            rc, _, err = self.send(config)
            self.assertEqual((rc, p.calls("refresh")), (0, 1), err)
            with open(self.cache_file()) as f:
                entry = json.load(f)
            entry["expires_at"] = int(time.time()) - 10
            with open(self.cache_file(), "w") as f:
                json.dump(entry, f)
            rc, _, err = self.send(config)
            self.assertEqual((rc, p.calls("refresh"), len(srv.messages())), (0, 2, 2), err)

    def test_lifetimes_beyond_any_clock_are_taken_as_long(self):
        # An expires_in past 2^63 - 1 seconds, or as a double past any whole number, is a token that
        # lives long (the cache is used), never an overflow into the past; a negative one is none.
        for value, refreshes in [("9223372036854775807", 1), ("18446744073709551615", 1), ("1e300", 1),
                                 ("-5", 2), ("1.5e1", 2)]:
            with self.subTest(value), Provider("--refresh-token", "rt-1", "--expires-in", value) as p, \
                    token_server(p) as srv:
                secret_file(self.dir, "rt-1\n", name="refresh-token")
                if os.path.exists(self.cache_file()):
                    os.unlink(self.cache_file())
                config = self.config(srv.port, p.url)
                for _ in range(2):
                    rc, _, err = self.send(config)
                    self.assertEqual(rc, 0, err)
                self.assertEqual((p.calls("refresh"), len(srv.messages())), (refreshes, 2))
                with open(self.cache_file()) as f:
                    expires_at = json.load(f)["expires_at"]
                self.assertTrue(time.time() - 60 < expires_at < time.time() + 400 * 86400, expires_at)

    def test_token_refused_by_the_server_is_refreshed_once(self):
        with Provider("--refresh-token", "rt-1", "--rotate") as p, token_server(p, "OAUTHBEARER") as srv:
            secret_file(self.dir, "rt-1\n", name="refresh-token")
            config = self.config(srv.port, p.url)
            self.assertEqual(self.send(config)[0], 0)
            p.get("/revoke", "POST")  # the cached token still looks good for an hour
            rc, _, err = self.send(config)
            self.assertEqual(rc, 0, err)
            self.assertEqual((p.calls("refresh"), len(srv.messages())), (2, 2))
            self.assertEqual(srv.commands().count("AUTH OAUTHBEARER"), 3)
        # A server that refuses every token: one refresh after the refusal, then the refusal stands.
        with Provider("--refresh-token", "rt-1") as p, \
                SmtpServer(certs(), tls="starttls", auth=AUTH, oauth2_token="never-this-one",
                           auth_mechanisms=["XOAUTH2"]) as srv:
            secret_file(self.dir, "rt-1\n", name="refresh-token")
            rc, _, err = self.send(self.config(srv.port, p.url), "--quiet")
            self.assertEqual(rc, 77, err)
            self.assertEqual(p.calls("refresh"), 2)
            self.assertEqual(srv.commands().count("AUTH XOAUTH2"), 2)
            self.assertEqual(srv.messages(), [])

    def test_failures_say_what_to_do(self):
        rows = [
            # name, provider options (None: nothing listening), exit status, fragment of the line
            ("invalid_grant", ["--fault", "invalid-grant"], 77,
             "has expired or was revoked; run qelmail --authorize --account work"),
            ("endpoint down", None, 75, "cannot be reached"),
            ("HTTP 503", ["--fault", "http-503"], 75, "answered HTTP 503; try again later"),
            ("HTTP 500 with a page", ["--fault", "http-500"], 75, "answered HTTP 500; try again later"),
            # A certificate from a CA the account does not trust: for good, as over SMTP.
            ("certificate not accepted", ["--cert", os.path.join(certs("other"), "server.pem"),
                                          "--key", os.path.join(certs("other"), "server.key")], 69,
             "cannot be used over TLS: SSL certificate problem"),
            ("timeout", ["--fault", "slow", "--slow-seconds", "8"], 75, "did not answer in time"),
            ("malformed JSON", ["--fault", "malformed"], 69,
             'with a reply that is not a JSON object: "<html>\\x1B]0;owned\\x07 not json"'),
            ("client refused", ["--fault", "invalid-client"], 77, 'refused: "invalid_client"'),
        ]
        for name, args, status, fragment in rows:
            with self.subTest(name), SmtpServer(certs(), tls="starttls", auth=AUTH, oauth2_token="x",
                                                auth_mechanisms=["XOAUTH2"]) as srv:
                secret_file(self.dir, "rt-1\n", name="refresh-token")
                if args is None:
                    with dead_port() as sock:
                        config = self.config(srv.port, "https://%s:%d" % (HOST, sock.getsockname()[1]))
                        rc, _, err = self.send(config, "--quiet")
                else:
                    with Provider("--refresh-token", "rt-1", *args) as p:
                        config = self.config(srv.port, p.url, "timeout = 3\n")
                        rc, _, err = self.send(config, "--quiet", "--timeout", "3")
                lines = [line for line in err.splitlines() if line.startswith("qelmail: ")]
                self.assertEqual(rc, status, err)
                self.assertEqual(len(lines), 1, err)
                self.assertIn(fragment, lines[0])
                self.assertNotIn("\x1b", err)
                self.assertNotIn("AUTH XOAUTH2", srv.commands())

    def test_secret_files_others_can_read_are_refused(self):
        with Provider("--refresh-token", "rt-1", "--client-secret", "cs-1") as p:
            secret_file(self.dir, "cs-1\n", mode=0o644, name="client-secret")
            for name, refresh_mode, secret_mode, fragment in [
                    ("refresh token file", 0o644, 0o600, "OAuth2 refresh token file %s can be read by others"),
                    ("client secret file", 0o600, 0o640, "OAuth2 client secret file %s can be read by its group"),
                    # Before --authorize there is no refresh token yet: the line says how to get one.
                    ("no refresh token file yet", None, 0o600,
                     "OAuth2 refresh token file %s: No such file or directory; make it with qelmail --authorize "
                     "--account work")]:
                with self.subTest(name):
                    secret_file(self.dir, "rt-1\n", mode=refresh_mode or 0o600, name="refresh-token")
                    if refresh_mode is None:
                        os.unlink(self.refresh_file)
                    os.chmod(os.path.join(self.dir, "client-secret"), secret_mode)
                    path = self.refresh_file if "refresh" in name else os.path.join(self.dir, "client-secret")
                    config = self.config(25, p.url, "oauth2-client-secret-file = %s\n"
                                         % os.path.join(self.dir, "client-secret"))
                    rc, _, err = self.send(config)
                    self.assertEqual(rc, 66, err)
                    self.assertIn(fragment % path, err)
                    self.assertEqual(p.calls("refresh"), 0)

    def test_confidential_client_and_the_queue(self):
        # Provider down: the mail is queued (exit 0); a flush with the provider up refreshes, then
        # sends.
        queue = os.path.join(self.dir, "queue")
        secret_file(self.dir, "cs-1\n", name="client-secret")
        secret_file(self.dir, "rt-1\n", name="refresh-token")
        extra = "oauth2-client-secret-file = %s\n" % os.path.join(self.dir, "client-secret")
        with Provider("--refresh-token", "rt-1", "--client-secret", "cs-1") as p, token_server(p) as srv:
            with dead_port() as sock:
                config = self.config(srv.port, "https://%s:%d" % (HOST, sock.getsockname()[1]), extra)
                rc, _, err = self.send(config, "--queue", queue)
            self.assertEqual(rc, 0, err)
            self.assertIn("queued as", err)
            config = self.config(srv.port, p.url, extra)
            rc, _, err = run(["--config", config, "--account", "work", "--queue", queue, "--flush-queue"],
                             env=self.env())
            self.assertEqual(rc, 0, err)
            self.assertEqual((p.calls("refresh"), len(srv.messages())), (1, 1))

    def test_no_secret_on_a_command_line_or_in_the_trace(self):
        # Refreshing runs no other program: no command line could show a secret to other users.
        log = os.path.join(self.dir, "strace.log")
        with Provider("--refresh-token", "rt-1", "--rotate", "--client-secret", "cs-1") as p, token_server(p) as srv:
            secret_file(self.dir, "rt-1\n", name="refresh-token")
            secret_file(self.dir, "cs-1\n", name="client-secret")
            config = self.config(srv.port, p.url, "oauth2-client-secret-file = %s\n"
                                 % os.path.join(self.dir, "client-secret"))
            # LeakSanitizer cannot run under ptrace (the sanitizer build): leaks are checked elsewhere.
            env = dict(self.env(), ASAN_OPTIONS="detect_leaks=0")
            rc, out, err = run(["--config", config, "--account", "work", "--subject", "x", "--trace"],
                               env=env, wrapper=["strace", "-f", "-qq", "-e", "trace=execve", "-o", log])
            self.assertEqual(rc, 0, err)
            state = p.state()
        with open(log) as f:
            execs = [line for line in f if "execve(" in line]
        self.assertEqual(len(execs), 1, execs)
        for secret in ("rt-1", "cs-1", state["access_token"], state["refresh_token"]):
            self.assertNotIn(secret, err + out.decode() + execs[0])

    def test_accounts_without_the_keys_keep_no_state(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, _, err = run(self.account(srv, "--subject", "x"), env=self.env())
            self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(self.state_home))


class Authorize(OAuth2Case):
    """qelmail --authorize, with the test playing the person: it reads what qelmail prints (a pipe,
    no terminal; standard input closed) and approves the code or follows the address."""

    def start(self, config):
        for path in (self.refresh_file, self.cache_file()):
            if os.path.exists(path):
                os.unlink(path)
        return subprocess.Popen([BIN, "--config", config, "--account", "work", "--authorize", "--timeout", "10"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=clean_env(self.env()))

    def read_until(self, proc, pattern, seconds=20):
        """What qelmail printed, once `pattern` matches it (it must print without being asked)."""
        text, deadline = b"", time.monotonic() + seconds
        while not re.search(pattern, text.decode()):
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, text)
            if select.select([proc.stdout], [], [], left)[0]:
                chunk = os.read(proc.stdout.fileno(), 4096)
                self.assertTrue(chunk, text)
                text += chunk
        return re.search(pattern, text.decode())

    def finish(self, proc):
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out.decode(), err.decode()

    def assert_stored_and_usable(self, p, srv, config):
        state = p.state()
        with open(self.refresh_file) as f:
            self.assertEqual(f.read(), state["refresh_token"] + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.refresh_file).st_mode), 0o600)
        rc, _, err = self.send(config)  # the access token of the grant is cached: no refresh
        self.assertEqual((rc, p.calls("refresh"), len(srv.messages())), (0, 0, 1), err)

    def test_device_flow(self):
        rows = [
            # name, provider options, the person's decision, exit status, fragment
            ("approved", [], "approve", 0, "Authorized: the refresh token is in"),
            ("slow_down", ["--fault", "slow-down"], "approve", 0, "Authorized"),
            ("access_denied", [], "deny", 77, "the authorization was declined (access_denied)"),
            ("expired_token", ["--device-expires", "3"], None, 75,
             "run qelmail --authorize --account work again"),
        ]
        for name, args, decision, status, fragment in rows:
            with self.subTest(name), Provider(*args) as p, token_server(p) as srv:
                config = self.config(srv.port, p.url, "oauth2-device-endpoint = %s/device\n" % p.url)
                proc = self.start(config)
                shown = self.read_until(proc, r"open\n  (\S+)\nand enter the code\n  (\S+)\n")
                uri, code = shown.groups()
                self.assertEqual(uri, p.url + "/verify")
                if decision:
                    self.assertEqual(p.get("%s?user_code=%s&decision=%s" % (uri, code, decision))[0], 200)
                rc, out, err = self.finish(proc)
                self.assertEqual(rc, status, err)
                self.assertIn(fragment, out if status == 0 else err)
                if name == "slow_down":
                    # RFC 8628 3.5: after slow_down the interval (1 s here) grows by 5 seconds.
                    polls = p.state()["poll_times"]
                    self.assertGreaterEqual(polls[1] - polls[0], 5.5)
                if status == 0:
                    self.assert_stored_and_usable(p, srv, config)
                else:
                    self.assertFalse(os.path.exists(self.refresh_file))

    def test_browser_flow_with_pkce(self):
        for name, args, status in [("approved", [], 0), ("access_denied", ["--fault", "access-denied"], 77)]:
            with self.subTest(name), Provider(*args) as p, token_server(p) as srv:
                config = self.config(srv.port, p.url, "oauth2-authorize-endpoint = %s/authorize\n" % p.url)
                proc = self.start(config)
                url = self.read_until(proc, r"in a browser:\n  (https://\S+)\n").group(1)
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
                self.assertEqual((query["code_challenge_method"], query["response_type"]), (["S256"], ["code"]))
                redirect = query["redirect_uri"][0]
                self.assertRegex(redirect, r"^http://127\.0\.0\.1:\d+/$")
                # A redirect with another state is refused, and qelmail waits on for its own; so it
                # does after any number of other requests (more than the 64 connections it once took).
                for i in range(70):
                    try:
                        urllib.request.urlopen(redirect + ("favicon.ico" if i % 2 else "?code=forged&state=other"),
                                               timeout=10)
                        self.fail("a forged redirect was taken")
                    except urllib.error.HTTPError as e:
                        self.assertEqual(e.code, 404 if i % 2 else 400)
                # The person signs in: the provider redirects the browser to qelmail's listener.
                code, headers = p.get(url)
                self.assertEqual(code, 302)
                with urllib.request.urlopen(headers["Location"], timeout=10) as r:
                    self.assertEqual(r.status, 200)
                rc, out, err = self.finish(proc)
                self.assertEqual(rc, status, err)
                self.assertEqual(err.count("refused a redirect whose state does not match"), 1, err)
                if status == 0:
                    self.assertEqual(p.calls("authorization_code"), 1)
                    self.assert_stored_and_usable(p, srv, config)
                else:
                    self.assertIn('"access_denied"', err)


if __name__ == "__main__":
    unittest.main()
