"""qelmail against a server that fails in each way an SMTP dialogue (RFC 5321) can: the exit status,
the one "qelmail: " line on standard error that says what went wrong, and what the server was sent
before qelmail gave up."""
import os
import time
import unittest

from qelmail_run import PASSWORD, WorkDir, certs, dead_port, run, without
from smtp_fixture import HOST, SmtpServer
from test_send import AUTH, secret_forms

GOOD = "good@example.org"
BAD = "bad@example.org"
TIMEOUT = 3
GRACE = 5  # seconds past --timeout that giving up on a silent server may take
STARTTLS = {"tls": "starttls", "auth": AUTH}
NOTHING = ("",)  # as a forbidden command prefix: no command at all


def fault(name, server, statuses, fragments, args=(), seen=None, unseen=(), timed=False, cacert=True, out=None):
    """One row. server: SmtpServer keywords, or None for a port where nothing listens; seen: a
    command prefix the server must have received (so that the fault was reached); unseen: command
    prefixes it must not have received; timed: must end within TIMEOUT + GRACE seconds; out: what
    standard output must hold without --quiet (the classic "res=" line)."""
    return dict(name=name, server=server, statuses=statuses, fragments=fragments, args=list(args),
                seen=seen, unseen=unseen, timed=timed, cacert=cacert, out=out)


FAULTS = [
    fault("nothing listens", None, {69}, ["connect to 127.0.0.1"]),
    fault("no greeting", dict(STARTTLS, fault="no-greeting"), {75},
          ["no greeting from the server within %d seconds" % TIMEOUT], unseen=NOTHING, timed=True),
    fault("closed after the greeting", dict(STARTTLS, fault="close-after-greeting"), {69, 75},
          ["closed the connection"]),
    fault("closed in the middle of DATA", dict(STARTTLS, fault="close-in-data"), {69, 75},
          ["closed the connection"], seen="DATA"),
    fault("421 greeting", dict(STARTTLS, fault="greeting-421"), {75}, ["421"]),
    fault("535 login refused", dict(STARTTLS, auth="alice@example.com:other"), {77},
          ['refused the login for "alice@example.com"', "535"], seen="AUTH", unseen=("MAIL",), out="res=67\n"),
    fault("second of two recipients refused with 550", dict(STARTTLS, fault="rcpt-550:" + BAD), {69},
          [BAD, "550"], seen="RCPT TO:<%s>" % BAD, unseen=("DATA",)),
    fault("452 on a recipient", dict(STARTTLS, fault="rcpt-452:" + BAD), {75}, ["452"],
          seen="RCPT TO:<%s>" % BAD, unseen=("DATA",)),
    fault("451 after DATA", dict(STARTTLS, fault="data-451"), {75}, ["451"], seen="DATA"),
    fault("554 after DATA", dict(STARTTLS, fault="data-554"), {69}, ["554"], seen="DATA"),
    fault("STARTTLS not offered", dict(STARTTLS, fault="no-starttls"), {69}, ["does not offer STARTTLS"],
          seen="EHLO", unseen=("AUTH", "MAIL")),
    fault("certificate for another host", dict(STARTTLS, cert="wronghost"), {69}, ["certificate"],
          seen="STARTTLS", unseen=("AUTH", "MAIL")),
    fault("certificate for another host, implicit TLS", dict(STARTTLS, tls="implicit", cert="wronghost"), {69},
          ["certificate"], args=["--tls", "implicit"], unseen=NOTHING),
    fault("self-signed certificate without --cacert", dict(STARTTLS, cert="selfsigned"), {69}, ["certificate"],
          seen="STARTTLS", unseen=("AUTH", "MAIL"), cacert=False),
    fault("certificate from a private CA without --cacert", dict(STARTTLS), {69}, ["certificate"],
          seen="STARTTLS", unseen=("AUTH", "MAIL"), cacert=False),
    fault("implicit TLS against a STARTTLS port", dict(STARTTLS), {69},
          ["implicit TLS on port", "probably expects STARTTLS (--tls starttls)"], args=["--tls", "implicit"],
          unseen=("EHLO",)),
    fault("STARTTLS against an implicit TLS port", dict(STARTTLS, tls="implicit"), {75}, ["use --tls implicit"],
          args=["--tls", "starttls"], unseen=NOTHING, timed=True),
    fault("expired certificate", dict(STARTTLS, cert="expired"), {69}, ["certificate"], seen="STARTTLS",
          unseen=("AUTH", "MAIL")),
    fault("stall in the middle of a large upload", dict(STARTTLS, fault="stall-in-data"), {75},
          ["%d seconds" % TIMEOUT], args=["--attach", "big.bin", "--quiet"], seen="DATA", timed=True),
]


class Faults(WorkDir):
    def test_each_fault_fails_with_its_status_and_one_clear_line(self):
        self.write("big.bin", os.urandom(8 << 20))
        for row in FAULTS:
            for quiet in (False, True):
                with self.subTest(row["name"], quiet=quiet):
                    self.check_row(row, ["--quiet"] if quiet else [])

    def check_row(self, row, extra):
        if row["server"] is None:
            with dead_port() as sock:
                args = ["--host", HOST, "--port", str(sock.getsockname()[1]), "--user", "alice@example.com",
                        "--password-file", self.pw]
                rc, out, err, elapsed = self.send(args + extra, row)
            commands = []
        else:
            with SmtpServer(certs(), **row["server"]) as srv:
                args = self.account(srv)
                if not row["cacert"]:
                    args = without(args, "--cacert")
                rc, out, err, elapsed = self.send(args + extra, row)
                commands = srv.commands()
                self.assertEqual(srv.messages(), [])
        self.assertIn(rc, row["statuses"], err)
        lines = [line for line in err.splitlines() if line.startswith("qelmail: ")]
        self.assertEqual(len(lines), 1, err)
        if extra:  # --quiet: that one line is all there is
            self.assertEqual((out, err), (b"", lines[0] + "\n"))
        else:
            self.assertRegex(out.decode(), r"\A(res=[1-9][0-9]*\n)*\Z")
            if row["out"] is not None:
                self.assertEqual(out.decode(), row["out"])
        for fragment in row["fragments"]:
            self.assertIn(fragment, lines[0])
        for form in secret_forms(PASSWORD):
            self.assertNotIn(form, err)
        if row["seen"] is not None:
            self.assertTrue([c for c in commands if c.startswith(row["seen"])], commands)
        self.assertEqual([c for c in commands if c.startswith(tuple(row["unseen"]))], [])
        if row["timed"]:
            self.assertGreaterEqual(elapsed, TIMEOUT)
            self.assertLess(elapsed, TIMEOUT + GRACE)

    def send(self, account, row):
        args = account + ["--to", GOOD, "--to", BAD, "--subject", row["name"], "--timeout", str(TIMEOUT)] + row["args"]
        start = time.monotonic()
        rc, out, err = run(args, cwd=self.dir)
        return rc, out, err, time.monotonic() - start


if __name__ == "__main__":
    unittest.main()
