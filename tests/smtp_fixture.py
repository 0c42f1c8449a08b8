"""Test helper: runs tests/smtp_server.py as a child process.

    certdir = make_certs(some_dir)
    with SmtpServer(certdir, tls="starttls", auth="user:secret") as srv:
        ... send to 127.0.0.1:srv.port, verify with srv.ca ...
        content, envelope = srv.messages()[0]
        assert "AUTH PLAIN" in srv.commands()

Read messages() and commands() inside the with block: the server's
temporary directory is removed on exit.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "smtp_server.py")
MAKE_CERTS = os.path.join(HERE, "make_certs.sh")
PYTHON = "/usr/bin/python3"
HOST = "127.0.0.1"

READY_TIMEOUT = 10.0
STOP_TIMEOUT = 3.0

_certs_made = set()


def make_certs(directory):
    """Make the test certificates in `directory` (once per directory per
    process) and return the directory."""
    directory = os.path.abspath(directory)
    if directory not in _certs_made:
        subprocess.run(["bash", MAKE_CERTS, directory], check=True,
                       timeout=60, stdin=subprocess.DEVNULL)
        _certs_made.add(directory)
    return directory


class SmtpServer:
    """Context manager around one smtp_server.py process.

    tls: "none", "implicit" or "starttls"; cert: base name of the server
    certificate in certdir ("server", "wronghost", "selfsigned",
    "expired"); auth: "USER:PASSWORD" or (user, password); oauth2_token:
    bearer token also accepted for that user; auth_mechanisms: the SASL
    mechanisms offered, e.g. ["LOGIN"] (default PLAIN and LOGIN, plus
    XOAUTH2 and OAUTHBEARER with a token); fault: a --fault value such as
    "data-451" or "rcpt-550:bob@example.org"; smtputf8: announce
    SMTPUTF8 (RFC 6531) and take UTF-8 addresses; client_ca: require a
    client certificate from the test CA (client.pem/client.key in
    certdir); extra_args: more smtp_server.py options; sock: a TCP socket
    the caller has bound on the loopback and holds (qelmail_run.dead_port):
    the server listens on it, so that mail queued while nothing listened
    there is flushed to the very port, which nobody else could take.
    """

    def __init__(self, certdir, tls="none", auth=None, fault=None,
                 oauth2_token=None, size_limit=None, cert="server",
                 require_tls=False, auth_mechanisms=None, max_seconds=300,
                 smtputf8=False, client_ca=False, extra_args=(), port=0,
                 sock=None):
        self.certdir = certdir
        self.ca = os.path.join(certdir, "ca.pem") if certdir else None
        self.host = HOST
        self.port = None
        self._want_port = port
        self._sock = sock
        self._args = ["--tls", tls, "--max-seconds", str(max_seconds),
                      "--stdin-watch"]
        if tls != "none":
            self._args += ["--cert", os.path.join(certdir, cert + ".pem"),
                           "--key", os.path.join(certdir, cert + ".key")]
        if auth is not None:
            if not isinstance(auth, str):
                auth = "%s:%s" % tuple(auth)
            self._args += ["--auth", auth]
        if oauth2_token is not None:
            self._args += ["--oauth2-token", oauth2_token]
        if auth_mechanisms is not None:
            self._args += ["--auth-mechanisms", ",".join(auth_mechanisms)]
        if fault is not None:
            self._args += ["--fault", fault]
        if size_limit is not None:
            self._args += ["--size-limit", str(size_limit)]
        if require_tls:
            self._args.append("--require-tls")
        if smtputf8:
            self._args.append("--smtputf8")
        if client_ca:
            self._args += ["--client-ca", os.path.join(certdir, "ca.pem")]
        self._args += list(extra_args)
        self._proc = None
        self._dir = None

    def __enter__(self):
        self._dir = tempfile.mkdtemp(prefix="qelmail-smtp-")
        self.record_dir = os.path.join(self._dir, "messages")
        self.log_file = os.path.join(self._dir, "commands.log")
        self.stderr_file = os.path.join(self._dir, "stderr.txt")
        ready = os.path.join(self._dir, "port")
        where = ["--port", str(self._want_port)] if self._sock is None \
            else ["--fd", str(self._sock.fileno())]
        cmd = [PYTHON, SERVER] + where + ["--ready-file", ready,
               "--record", self.record_dir, "--log", self.log_file] \
            + self._args
        with open(self.stderr_file, "wb") as err:
            # stdin stays an open pipe: the server leaves when it closes,
            # i.e. at the latest when this process dies.
            self._proc = subprocess.Popen(
                cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=err,
                pass_fds=() if self._sock is None else (self._sock.fileno(),))
        try:
            deadline = time.monotonic() + READY_TIMEOUT
            while not os.path.exists(ready):
                if self._proc.poll() is not None:
                    raise RuntimeError("smtp_server.py exited with %s: %s"
                                       % (self._proc.returncode,
                                          self.stderr()))
                if time.monotonic() > deadline:
                    raise RuntimeError("smtp_server.py not ready after %ss"
                                       % READY_TIMEOUT)
                time.sleep(0.02)
            with open(ready) as f:
                self.port = int(f.read())
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        proc, self._proc = self._proc, None
        if proc is not None:
            # EOF on its stdin stops the server; then SIGTERM, then SIGKILL.
            try:
                proc.stdin.close()
            except OSError:
                pass
            for stop in (None, proc.terminate, proc.kill):
                if stop is not None:
                    stop()
                try:
                    proc.wait(STOP_TIMEOUT)
                    break
                except subprocess.TimeoutExpired:
                    pass
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None
        return False

    def messages(self):
        """[(content bytes, envelope dict)] in the order accepted; the
        envelope has mail_from, rcpt_tos, mail_options (upper-cased),
        auth_user (None without AUTH), tls, helo (the EHLO/HELO name), peer
        (the client's address, None on a Unix socket) and client_cert (the
        commonName of the client's certificate, None without one), and sni
        when the client named the server in its TLS hello; with --dsn also mail_dsn
        (the RFC 3461 MAIL parameters as sent) and rcpt_options (one list
        for each of rcpt_tos, as sent)."""
        if not os.path.isdir(self.record_dir):
            return []
        out = []
        numbers = sorted(int(name[:-5]) for name in os.listdir(self.record_dir)
                         if name.endswith(".json") and name[:-5].isdigit())
        for number in numbers:
            base = os.path.join(self.record_dir, "%03d" % number)
            with open(base + ".json") as f:
                envelope = json.load(f)
            with open(base + ".eml", "rb") as f:
                out.append((f.read(), envelope))
        return out

    def commands(self):
        """Command lines received so far, as sent (AUTH reduced to
        'AUTH <MECH>'), over all connections."""
        try:
            with open(self.log_file, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_closed(self, count=1, timeout=20):
        """Waits until `count` connections have ended at the server (it has
        read and acted on all they sent); False when they did not in time."""
        path = os.path.join(self.record_dir, "closed")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    if len(f.read().splitlines()) >= count:
                        return True
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        return False

    def stderr(self):
        try:
            with open(self.stderr_file, encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""
