"""Passwords from the Secret Service (a real gnome-keyring-daemon on a session bus of its own, made
by dbus-run-session, in a temporary HOME) and from netrc files; --store-password on a terminal."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from qelmail_run import USER, WorkDir, certs, clean_env, on_terminal, only_line, run
from smtp_fixture import HOST, SmtpServer

KEYRING_PASSWORD = b"unlock-me"
TOOLS = ("dbus-run-session", "gnome-keyring-daemon", "secret-tool", "dbus-send")


def wait_for(check, what, seconds=20):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Keyring:
    """A session bus (dbus-run-session, which lives while its child reads standard input) and an
    unlocked login keyring in a private HOME."""

    def __enter__(self):
        self.home = tempfile.mkdtemp(prefix="qelmail-keyring-")
        runtime = os.path.join(self.home, "run")
        os.mkdir(runtime, 0o700)
        self.env = {"HOME": self.home, "XDG_RUNTIME_DIR": runtime, "XDG_DATA_HOME": os.path.join(self.home, "data"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config"), "XDG_CACHE_HOME": os.path.join(self.home, "cache")}
        env = dict(os.environ, **self.env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        self.bus = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat'],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                    start_new_session=True)
        address = self.bus.stdout.readline().decode().strip()
        if not address:
            raise AssertionError("dbus-run-session gave no bus address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=env)
        self.daemon.stdin.write(KEYRING_PASSWORD)
        self.daemon.stdin.close()
        wait_for(self.owned, "gnome-keyring-daemon on the session bus")
        return self

    def owned(self):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                           env=self.full_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        return b"boolean true" in r.stdout

    def full_env(self):
        return dict(clean_env(), **self.env)

    def secret_tool(self, *args, secret=None):
        r = subprocess.run(["secret-tool"] + list(args), env=self.full_env(), input=secret or b"",
                           capture_output=True, timeout=30)
        return r.returncode, r.stdout

    def __exit__(self, *exc):
        for p in (self.daemon, self.bus):
            if p.poll() is None:
                if p is self.bus:
                    p.stdin.close()  # cat ends, and dbus-run-session with it
                else:
                    p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.bus.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs " + ", ".join(TOOLS))
class SecretService(WorkDir):
    def account(self, srv, *args):
        return ["--host", HOST, "--port", str(srv.port), "--tls", "starttls", "--cacert", srv.ca, "--user", USER,
                "--from", USER, "--to", USER, "--subject", "keyring", "--timeout", "20"] + list(args)

    def test_passwords_from_the_keyring(self):
        with Keyring() as k, SmtpServer(certs(), tls="starttls", auth="%s:kr-smtp" % USER) as srv, \
                SmtpServer(certs(), tls="starttls", auth="%s:kr-bare" % USER) as bare:
            # One item as `secret-tool store ... host H user U protocol smtp` stores it, one without
            # the protocol, and one for IMAP that must not be taken for SMTP's.
            self.assertEqual(k.secret_tool("store", "--label=imap", "host", HOST, "user", USER, "protocol", "imap",
                                           secret=b"kr-imap")[0], 0)
            self.assertEqual(k.secret_tool("store", "--label=smtp", "host", HOST, "user", USER, "protocol", "smtp",
                                           secret=b"kr-smtp")[0], 0)
            config = os.path.join(self.dir, "config")
            with open(config, "w") as f:
                f.write("[default]\nkeyring = yes\n")
            os.chmod(config, 0o600)
            rows = [("--keyring", srv, ["--keyring"]),
                    ("keyring = yes", srv, ["--config", config])]
            for name, server, args in rows:
                with self.subTest(name):
                    before = len(server.messages())
                    rc, _, err = run(self.account(server, *args), env=k.env)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(len(server.messages()), before + 1)
            # host and user alone, as the plainest secret-tool line stores them (a host of its own).
            other = "localhost"
            self.assertEqual(k.secret_tool("store", "--label=bare", "host", other, "user", USER,
                                           secret=b"kr-bare")[0], 0)
            rc, _, err = run(self.account(bare, "--keyring", "--host", other), env=k.env)
            self.assertEqual(rc, 0, err)
            # None in the keyring, no netrc, no terminal: one line saying so and how to store one.
            rc, _, err = run(self.account(srv, "--keyring", "--user", "nobody@example.com", "--account", "work",
                                          "--config", self.work_config(srv)), env=k.env)
            self.assertEqual(rc, 64, err)
            self.assertIn('no password for "nobody@example.com" at "%s" in the keyring (store one with qelmail '
                          '--store-password --account work)' % HOST, only_line(self, err))

    def work_config(self, srv):
        path = os.path.join(self.dir, "work.config")
        with open(path, "w") as f:
            f.write("[work]\nhost = %s\n" % HOST)
        os.chmod(path, 0o600)
        return path

    def test_store_password_asks_twice_and_the_send_finds_it(self):
        with Keyring() as k, SmtpServer(certs(), tls="starttls", auth="%s:typed-Pw1" % USER) as srv:
            env = k.full_env()
            account = ["--host", HOST, "--user", USER]
            rc, out = on_terminal(account + ["--store-password"], env,
                                  [(b"(stored in the keyring):", b"typed-Pw1"), (b"The same again:", b"typed-Pw2")])
            self.assertEqual(rc, 64, out)
            self.assertIn("the two passwords typed differ; nothing is stored", out)
            self.assertEqual(k.secret_tool("lookup", "host", HOST, "user", USER, "protocol", "smtp")[0], 1)
            rc, out = on_terminal(account + ["--store-password"], env,
                                  [(b"(stored in the keyring):", b"typed-Pw1"), (b"The same again:", b"typed-Pw1")])
            self.assertEqual(rc, 0, out)
            self.assertNotIn("typed-Pw1", out)  # echo was off
            self.assertEqual(k.secret_tool("lookup", "host", HOST, "user", USER, "protocol", "smtp"), (0, b"typed-Pw1"))
            rc, _, err = run(self.account(srv, "--keyring"), env=k.env)
            self.assertEqual(rc, 0, err)
            self.assertEqual(srv.messages()[-1][1]["auth_user"], USER)
            # Without a terminal it says so.
            rc, _, err = run(account + ["--store-password"], env=k.env)
            self.assertEqual(rc, 64, err)
            self.assertIn("asks for the password on a terminal", only_line(self, err))


class Netrc(WorkDir):
    def test_netrc_entries(self):
        with SmtpServer(certs(), tls="starttls", auth="%s:nr-Pw" % USER) as srv:
            account = ["--host", HOST, "--port", str(srv.port), "--tls", "starttls", "--cacert", srv.ca, "--user", USER,
                       "--from", USER, "--to", USER, "--subject", "netrc", "--timeout", "20"]
            other = "machine other.example login %s password wrong\n" % USER
            rows = [
                ("machine and login", other + "machine %s login %s password nr-Pw\n" % (HOST, USER), 0o600, 0, None),
                ("one line per token, with a macdef", "macdef init\ncd /\n\nmachine\n%s\nlogin\n%s\npassword\nnr-Pw\n"
                 % (HOST, USER), 0o600, 0, None),
                ("the default entry", other + "default login %s password nr-Pw\n" % USER, 0o600, 0, None),
                ("another login is not used", "machine %s login bob password nr-Pw\n" % HOST, 0o600, 64,
                 'no password for "%s"' % USER),
                ("others may read it", "machine %s login %s password nr-Pw\n" % (HOST, USER), 0o644, 66,
                 "/.netrc can be read by others"),
            ]
            for name, text, mode, status, fragment in rows:
                with self.subTest(name):
                    home = tempfile.mkdtemp(prefix="qelmail-netrc-", dir=self.dir)
                    path = os.path.join(home, ".netrc")
                    with open(path, "w") as f:
                        f.write(text)
                    os.chmod(path, mode)
                    before = len(srv.messages())
                    rc, _, err = run(account, env={"HOME": home})
                    self.assertEqual(rc, status, err)
                    self.assertEqual(len(srv.messages()), before + (status == 0))
                    if fragment:
                        self.assertIn(fragment, only_line(self, err))
            # A source that is named beats the netrc file.
            rc, _, err = run(account + ["--password-cmd", "echo wrong"], env={"HOME": home})
            self.assertEqual(rc, 77, err)


if __name__ == "__main__":
    unittest.main()
