"""qelmail against Postfix's own smtpd, a private instance made for the test: its configuration,
queue and log in a scratch directory, listening on a free loopback port, mail held in its queue
(nothing is delivered anywhere), stopped and removed at the end. Postfix offers CHUNKING (RFC 3030)
and ETRN (RFC 1985) by default, PIPELINING too: the mail goes as one BDAT chunk after the envelope.
Skipped where Debian's postfix is not installed or the test does not run as root (Postfix's
master starts as root and drops to its own user)."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from qelmail_run import HOST, WorkDir, run

POSTFIX = "/usr/sbin/postfix"
POSTCAT = "/usr/sbin/postcat"
START_SECONDS = 30


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class PostfixInstance:
    """A Postfix of its own: main.cf and master.cf made here, the queue beside them."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qelmail-postfix-")
        os.chmod(self.dir, 0o755)  # the queue below is reached by the postfix user
        self.etc = os.path.join(self.dir, "etc")
        self.queue = os.path.join(self.dir, "spool")
        os.mkdir(self.etc)
        os.mkdir(self.queue, 0o755)
        self.port = free_port()
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": os.path.join(self.dir, "data"),
            "maillog_file": os.path.join(self.dir, "maillog"),
            "maillog_file_prefixes": self.dir,
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "inet_interfaces": HOST,
            "inet_protocols": "ipv4",
            "myhostname": "postfix.localdomain",
            "mydestination": "",
            "mynetworks": "127.0.0.0/8",
            "relay_domains": "example.org",
            "fast_flush_domains": "example.org",
            # Every mail is put on hold: kept in the queue, never delivered.
            "smtpd_recipient_restrictions": "check_recipient_access static:HOLD, permit_mynetworks, reject",
            "smtpd_relay_restrictions": "permit_mynetworks, reject",
            "alias_maps": "", "alias_database": "", "biff": "no",
        }
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.writelines("%s = %s\n" % kv for kv in settings.items())
        with open("/usr/share/postfix/master.cf.dist") as f:
            master = [line for line in f if line.strip() and not line.startswith(("#", " "))]
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            for line in master:
                fields = line.split()
                if fields[:2] == ["smtp", "inet"]:
                    fields[0] = "%s:%d" % (HOST, self.port)
                if len(fields) >= 8 and fields[1] != "unix-dgram" and fields[4] == "y":
                    fields[4] = "n"  # no chroot: the queue is not set up as one
                f.write(" ".join(fields) + "\n")

    def postfix(self, *args):
        return subprocess.run([POSTFIX, "-c", self.etc] + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def __enter__(self):
        done = self.postfix("start")
        if done.returncode != 0:
            self.remove()
            raise RuntimeError("postfix did not start: " + done.stderr)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            try:
                with socket.create_connection((HOST, self.port), timeout=5) as s:
                    if s.recv(4).startswith(b"220"):
                        return self
            except OSError:
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("postfix did not greet within %d seconds" % START_SECONDS)

    def __exit__(self, *exc):
        try:
            with open(os.path.join(self.queue, "pid", "master.pid")) as f:
                master = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            master = None
        self.postfix("stop")
        # Only once the master is gone is the directory ours to remove.
        deadline = time.monotonic() + START_SECONDS
        while master and time.monotonic() < deadline:
            try:
                os.kill(master, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        self.remove()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def held(self):
        """The messages on hold, as postcat shows their content (headers and body)."""
        hold = os.path.join(self.queue, "hold")
        found = []
        for name in sorted(os.listdir(hold)) if os.path.isdir(hold) else []:
            shown = subprocess.run([POSTCAT, "-c", self.etc, "-bh", os.path.join(hold, name)],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            found.append(shown.stdout)
        return found

    def log(self):
        try:
            with open(os.path.join(self.dir, "maillog"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


@unittest.skipUnless(os.path.exists(POSTFIX) and os.geteuid() == 0, "needs Debian's postfix, run as root")
class Postfix(WorkDir):
    def account(self, pf, *extra):
        return ["--host", HOST, "--port", str(pf.port), "--tls", "none", "--from", "alice@example.com"] + list(extra)

    def test_a_mail_goes_as_one_bdat_chunk_and_arrives_whole(self):
        body = ".a line that starts with a dot\r\n..two\r\nlast line without an end"
        with PostfixInstance() as pf:
            rc, out, err = run(self.account(pf, "--to", "bob@example.org", "--subject", "chunk", "--body", body,
                                            "--trace"))
            self.assertEqual(rc, 0, err + pf.log())
            deadline = time.monotonic() + START_SECONDS
            held = pf.held()
            while not held and time.monotonic() < deadline:  # cleanup files it a moment later
                time.sleep(0.05)
                held = pf.held()
        trace = out.decode() + err
        self.assertRegex(trace, r"< 250[- ]CHUNKING")
        self.assertRegex(trace, r"> BDAT \d+ LAST")
        self.assertNotIn("> DATA", trace)
        [message] = held
        self.assertIn(b"Subject: chunk", message)
        self.assertIn(b"\n.a line that starts with a dot\n..two\nlast line without an end", message)

    def test_etrn_is_answered(self):
        with PostfixInstance() as pf:
            rc, _, err = run(self.account(pf, "--etrn", "example.org"))
            self.assertEqual(rc, 0, err + pf.log())
            self.assertIn("starts delivering the mail it holds for example.org", err)
            rc, _, err = run(self.account(pf, "--etrn", "example.net"))
        self.assertEqual(rc, 75, err)  # not a fast-flush domain: 459, a refusal for now
        self.assertIn("did not start its queue for example.net: 459", err)


if __name__ == "__main__":
    unittest.main()
