"""Runs the qelmail binary under test (QELMAIL_BIN) with a clean environment and a time bound."""
import os
import pty
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from smtp_fixture import HOST, make_certs

BIN = os.environ.get("QELMAIL_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "qelmail"))
USER = "alice@example.com"
PASSWORD = "s3cret-Pa55"

_certs = {}


def certs(ca="test"):
    """One certificate directory per test process and CA; a `ca` other than "test" is a CA of its own,
    which the tests' accounts do not trust."""
    if ca not in _certs:
        _certs[ca] = make_certs(tempfile.mkdtemp(prefix="qelmail-certs-"))
    return _certs[ca]


def clean_env(env=None):
    """No QELMAIL_* or XDG settings leak in from outside; HOME points to an empty directory so that
    no accounts file is found by accident."""
    base = {k: v for k, v in os.environ.items() if not k.startswith("QELMAIL_")}
    base.pop("XDG_CONFIG_HOME", None)
    base["HOME"] = tempfile.mkdtemp(prefix="qelmail-home-")
    base.update(env or {})
    return base


def as_user(uid):
    """A preexec_fn that runs the child as `uid` (and as its own group); needs root."""
    def switch():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return switch


def run(args, env=None, cwd=None, timeout=60, stdin=subprocess.DEVNULL, wrapper=(), uid=None):
    """(exit status, stdout bytes, stderr text) of qelmail in a clean environment (see clean_env);
    `wrapper` is a command that runs it, such as strace and its options; `uid`: run as that user
    (needs root)."""
    p = subprocess.run(list(wrapper) + [BIN] + list(args), env=clean_env(env), cwd=cwd, timeout=timeout,
                       stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=None if uid is None else as_user(uid))
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def without(args, option):
    """The command line with `option` and its value taken out."""
    i = args.index(option)
    return args[:i] + args[i + 2:]


def only_line(test, err):
    """The one "qelmail: " line of standard error."""
    lines = [line for line in err.splitlines() if line.startswith("qelmail: ")]
    test.assertEqual(len(lines), 1, err)
    return lines[0]


def dead_port():
    """A socket bound on the loopback but not listening: connections to its port are refused, and no
    other process can take the port while it is open."""
    sock = socket.socket()
    sock.bind((HOST, 0))
    return sock


def wait_for_process(pid, ready, timeout=20):
    """Waits (polling, at most `timeout` seconds) until ready(pid) holds; False when it never did or
    the process is gone."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if ready(pid):
                return True
        except OSError:  # the process is gone
            return False
        time.sleep(0.02)
    return False


def connected_to(port):
    """For wait_for_process: the process holds an established TCP connection to `port`."""
    def ready(pid):
        sockets = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                sockets.add(link[8:-1])
        with open("/proc/%d/net/tcp" % pid) as f:
            rows = [line.split() for line in f.readlines()[1:]]
        return any(r[2].endswith(":%04X" % port) and r[3] == "01" and r[9] in sockets for r in rows)
    return ready


def running(program):
    """For wait_for_process: the process has become `program` (its exec is done)."""
    return lambda pid: os.path.basename(os.readlink("/proc/%d/exe" % pid)) == program


def secret_file(directory, text, mode=0o600, name="password"):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class WorkDir(unittest.TestCase):
    """A test with a private working directory (self.dir) holding the password file (self.pw)."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qelmail-e2e-")
        self.dir = self._tmp.name
        self.pw = secret_file(self.dir, PASSWORD + "\n")

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def account(self, server, *extra):
        """Options that log in to `server` and trust its CA."""
        return ["--host", HOST, "--port", str(server.port), "--cacert", server.ca, "--user", USER,
                "--password-file", self.pw] + list(extra)


def on_terminal(args, env, answers, seconds=30):
    """Runs qelmail with a pty as its controlling terminal (a session of its own, in the foreground);
    each time the text so far ends with the next prompt of `answers` (prompt, answer) it types the
    answer; a prompt of None is typed at once. Returns (exit status, everything shown)."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execve(BIN, [BIN] + args, env)
        finally:
            os._exit(127)
    output, deadline, pending = b"", time.monotonic() + seconds, list(answers)
    while pending and pending[0][0] is None:
        os.write(master, pending.pop(0)[1] + b"\n")
    try:
        while time.monotonic() < deadline and select.select([master], [], [], deadline - time.monotonic())[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the terminal's last user has gone
                break
            if not chunk:
                break
            output += chunk
            if pending and output.rstrip().endswith(pending[0][0]):
                os.write(master, pending.pop(0)[1] + b"\n")
    finally:
        for _ in range(300):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.1)
        else:
            os.kill(pid, signal.SIGKILL)
            done, status = os.waitpid(pid, 0)
        os.close(master)
    return os.waitstatus_to_exitcode(status), output.decode("utf-8", "replace")
