"""qelmail against a server that fails in each way an SMTP dialogue (RFC 5321) can: the exit status,
the one "qelmail: " line on standard error that says what went wrong, and what the server was sent
before qelmail gave up."""
import email
import email.policy
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from qelmail_run import BIN, PASSWORD, USER, WorkDir, certs, clean_env, dead_port, only_line, run, without
from smtp_fixture import HOST, SmtpServer
from test_send import AUTH, secret_forms

GOOD = "good@example.org"
BAD = "bad@example.org"
TIMEOUT = 3
GRACE = 5  # seconds past --timeout that giving up on a silent server may take
STARTTLS = {"tls": "starttls", "auth": AUTH}
CHUNKING = dict(STARTTLS, extra_args=("--chunking", "--pipelining"))
NOTHING = ("",)  # as a forbidden command prefix: no command at all


def fault(name, server, statuses, fragments, args=(), seen=None, unseen=(), timed=False, cacert=True, out=None,
          quick=False, delivered=False):
    """One row. server: SmtpServer keywords, or None for a port where nothing listens; seen: a
    command prefix the server must have received (so that the fault was reached), or a tuple of
    them; unseen: command prefixes it must not have received; timed: gives up after TIMEOUT and
    within TIMEOUT + GRACE seconds; quick: ends within TIMEOUT + GRACE seconds, however long the
    server would go on; out: what standard output must hold without --quiet (the classic "res="
    line); delivered: the mail is delivered all the same (exit 0, no line at all)."""
    return dict(name=name, server=server, statuses=statuses, fragments=fragments, args=list(args),
                seen=(seen,) if isinstance(seen, str) else seen, unseen=unseen, timed=timed, cacert=cacert,
                out=out, quick=quick or timed, delivered=delivered)


# What a hostile server's text turns into on qelmail's standard error (see CONTROL_TEXT in
# smtp_server.py): every control byte visible, nothing a terminal would act on.
CONTROL_SHOWN = "\\x1B]0;owned\\x07\\x1B[2K\\rqelmail: message sent\\x1B]8;;x\\x1B\\\\\\x7F \\xC2\\x9B2J \\x9B2J"


FAULTS = [
    fault("nothing listens (connection refused)", None, {75}, ["connect to 127.0.0.1"]),
    fault("no greeting", dict(STARTTLS, fault="no-greeting"), {75},
          ["no greeting from the server within %d seconds" % TIMEOUT], unseen=NOTHING, timed=True),
    fault("closed after the greeting", dict(STARTTLS, fault="close-after-greeting"), {69, 75},
          ["closed the connection"]),
    fault("closed in the middle of DATA", dict(STARTTLS, fault="close-in-data"), {69, 75},
          ["closed the connection"], seen="DATA"),
    fault("421 greeting", dict(STARTTLS, fault="greeting-421"), {75}, ["421"]),
    fault("535 login refused", dict(STARTTLS, auth="alice@example.com:other"), {77},
          ['refused the login for "alice@example.com"', "535"], seen=("AUTH", "QUIT"), unseen=("MAIL",),
          out="res=67\n"),
    fault("535 login refused, implicit TLS", dict(STARTTLS, tls="implicit", auth="alice@example.com:other"), {77},
          ['refused the login for "alice@example.com"', "535"], args=["--tls", "implicit"], seen=("AUTH", "QUIT"),
          unseen=("MAIL",), out="res=67\n"),
    fault("second of two recipients refused with 550", dict(STARTTLS, fault="rcpt-550:" + BAD), {69},
          [BAD, "550"], seen="RCPT TO:<%s>" % BAD, unseen=("DATA",)),
    fault("452 on a recipient", dict(STARTTLS, fault="rcpt-452:" + BAD), {75}, ["452"],
          seen="RCPT TO:<%s>" % BAD, unseen=("DATA",)),
    fault("every recipient refused, --allow-partial", dict(STARTTLS, fault="rcpt-550:%s,%s" % (GOOD, BAD)), {69},
          ["refused all 2 recipients", BAD, "550"], args=["--allow-partial"], seen="RCPT TO:<%s>" % BAD,
          unseen=("DATA",)),
    fault("451 after DATA", dict(STARTTLS, fault="data-451"), {75}, ["451"], seen="DATA"),
    fault("554 after DATA", dict(STARTTLS, fault="data-554"), {69}, ["554"], seen="DATA"),
    # Where the server offers CHUNKING (RFC 3030) the data goes as BDAT: the same faults, the same
    # lines and statuses; pipelined, the chunk follows the envelope unless a refused recipient
    # could still stop the mail.
    fault("451 to the BDAT chunk", dict(CHUNKING, fault="data-451"), {75}, ["refused the message: 451"],
          args=["--allow-partial"], seen="BDAT", unseen=("DATA",)),
    fault("554 to the BDAT chunk, not pipelined", dict(STARTTLS, fault="data-554", extra_args=("--chunking",)), {69},
          ["refused the message: 554"], seen="BDAT", unseen=("DATA",)),
    fault("closed in the middle of a BDAT chunk", dict(CHUNKING, fault="close-in-data"), {75},
          ["closed the connection in the middle of the message"], args=["--allow-partial", "--attach", "big.bin"],
          seen="BDAT", unseen=("DATA",)),
    fault("recipient refused, BDAT not pipelined past it", dict(CHUNKING, fault="rcpt-550:" + BAD), {69},
          [BAD, "550"], seen="RCPT TO:<%s>" % BAD, unseen=("BDAT", "DATA")),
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
    fault("UTF-8 local part, server without SMTPUTF8", STARTTLS, {69},
          ["does not announce SMTPUTF8", '"zo\u00eb@example.org"', "nothing was sent"],
          args=["--to", "zo\u00eb@example.org"], seen="EHLO", unseen=("AUTH", "MAIL")),
    fault("UTF-8 sender, implicit TLS server without SMTPUTF8", dict(STARTTLS, tls="implicit"), {69},
          ["does not announce SMTPUTF8", '"j\u00f6rg@example.com"'], args=["--tls", "implicit", "--from", "j\u00f6rg@example.com"],
          seen="EHLO", unseen=("AUTH", "MAIL")),
    fault("stall in the middle of a large upload", dict(STARTTLS, fault="stall-in-data"), {75},
          ["%d seconds" % TIMEOUT], args=["--attach", "big.bin", "--quiet"], seen="DATA", timed=True),
    # A large upload under TLS goes through the TLS write buffer: the same faults, the same lines.
    fault("stall in the middle of a large upload, implicit TLS", dict(STARTTLS, tls="implicit", fault="stall-in-data"),
          {75}, ["%d seconds" % TIMEOUT], args=["--tls", "implicit", "--attach", "big.bin", "--quiet"], seen="DATA",
          timed=True),
    fault("closed in the middle of a large upload", dict(STARTTLS, fault="close-in-data"), {69, 75},
          ["closed the connection in the middle of the message"], args=["--attach", "big.bin"], seen="DATA"),
    fault("closed in the middle of a large upload, implicit TLS", dict(STARTTLS, tls="implicit", fault="close-in-data"),
          {69, 75}, ["closed the connection in the middle of the message"],
          args=["--tls", "implicit", "--attach", "big.bin"], seen="DATA"),
    # A hostile or broken server.
    fault("terminal controls in a refusing greeting", dict(STARTTLS, fault="greeting-control"), {69},
          ["the server refused the connection: 554 5.3.2 " + CONTROL_SHOWN], unseen=NOTHING),
    fault("terminal controls in the greeting and the refusal, traced", dict(STARTTLS, fault="reply-control"), {69},
          ["the server refused the message: 554 5.7.1 " + CONTROL_SHOWN], args=["--trace"], seen="DATA"),
    fault("no AUTH mechanism in common", dict(STARTTLS, fault="foreign-auth"), {69},
          ["offers no login method that works with a password (it offers X-QELMAIL-UNKNOWN)"], seen="EHLO",
          unseen=("AUTH", "MAIL")),
    # A server with TLS but no AUTH at all (one that relays for anyone, say): libcurl would skip
    # the login and send unauthenticated. Without --user the same server delivers (see
    # test_server_without_auth_takes_mail_without_a_login).
    fault("login given, server offers no AUTH", dict(tls="starttls"), {69},
          ['the server offers no authentication (no AUTH in its EHLO reply), and a login for "alice@example.com" '
           'was given; nothing was sent'], seen=("STARTTLS", "EHLO", "QUIT"), unseen=("AUTH", "MAIL")),
    fault("login given, server offers no AUTH, --check", dict(tls="starttls"), {69},
          ['the server offers no authentication (no AUTH in its EHLO reply), and a login for "alice@example.com"'],
          args=["--check"], seen=("STARTTLS", "EHLO", "QUIT"), unseen=("AUTH", "MAIL")),
    fault("EHLO reply of 10 MB", dict(STARTTLS, fault="huge-ehlo"), {69},
          ["the server's reply to EHLO is too large to read"], seen="EHLO", unseen=("AUTH", "MAIL")),
    # A reply out of turn breaks the dialogue: nothing was delivered, and it is worth another try.
    fault("250 instead of 354 for DATA", dict(STARTTLS, fault="data-250"), {75},
          ['answered DATA with "250 2.0.0 OK" instead of 354, so the message was not sent'], seen="DATA"),
    fault("no answer to DATA", dict(STARTTLS, fault="stall-after-data"), {75},
          ["the server did not answer DATA within %d seconds" % TIMEOUT], seen="DATA", timed=True),
    # The answer to the end of the message is awaited 10 minutes at least (RFC 5321 4.5.3.2.6), from
    # its last byte: one that comes after --timeout is the mail delivered, not a mail to send again.
    # (A server that never answers it: test_smtp_session.cpp, with those minutes made shorter.)
    fault("the end of the message answered after --timeout", dict(STARTTLS, fault="slow-dot"), {0}, [],
          seen=("DATA", "QUIT"), delivered=True),
    # An answer too large to read that says 250 first: the server took the mail, and the program
    # says so.
    fault("the end of the message answered with 250 and 1 MiB more", dict(STARTTLS, fault="huge-dot-250"), {0}, [],
          seen="DATA", delivered=True, quick=True),
    # Not an SMTP server: one clear line at once (76), never a wait for the timeout.
    fault("IMAP greeting", dict(STARTTLS, fault="imap-greeting"), {76},
          ['does not speak SMTP: it answered the connection with "* OK [CAPABILITY IMAP4rev1'], unseen=NOTHING),
    fault("HTTP server", dict(STARTTLS, fault="http-408"), {76},
          ['does not speak SMTP: it answered the connection with "HTTP/1.1 408 Request Timeout"'], unseen=NOTHING),
    fault("answer to RCPT without a reply code", dict(STARTTLS, fault="rcpt-not-smtp"), {76},
          ['it answered RCPT with "Recipient OK, go on", which is no SMTP reply'], seen="RCPT", unseen=("DATA",)),
    # TLS the server refuses, and a key other than the pinned one: permanent.
    fault("client certificate required, none given", dict(STARTTLS, client_ca=True), {69},
          ["asked for a client certificate and closed the connection when none was given"], seen="STARTTLS",
          unseen=("AUTH", "MAIL")),
    fault("client certificate required, implicit TLS", dict(STARTTLS, tls="implicit", client_ca=True), {69},
          ["asked for a client certificate"], args=["--tls", "implicit"], unseen=NOTHING),
    fault("no TLS version in common", dict(STARTTLS, extra_args=("--tls-max", "1.2")), {69}, ["TLS handshake"],
          args=["--tls-min", "1.3"], seen="STARTTLS", unseen=("AUTH", "MAIL")),
    fault("public key other than the pinned one", STARTTLS, {69},
          ["the server's public key sha256//", "is not the pinned one"],
          args=["--tls-pin", "sha256//" + "A" * 43 + "="], seen="STARTTLS", unseen=("AUTH", "MAIL")),
    fault("message larger than the server's SIZE", dict(STARTTLS, size_limit=4096), {65},
          ["is larger than the server's limit of 4096 bytes (SIZE), so it is not sent"],
          args=["--attach", "small.bin"], seen="MAIL FROM:", unseen=("DATA",)),
    # Replies without end: each bounded as a whole, in time and in size (RFC 5321 4.5.3.1).
    fault("endless 250- continuation to MAIL", dict(STARTTLS, fault="endless-continuation"), {69},
          ["the server's reply to MAIL is too large to read (a reply of more than 32 lines or 4096 octets)"],
          seen="MAIL FROM:", unseen=("RCPT", "DATA"), quick=True),
    fault("a reply line of 600 octets to MAIL", dict(STARTTLS, fault="long-reply-line"), {69},
          ["the server's reply to MAIL is too large to read (a reply line longer than 512 octets)"],
          seen="MAIL FROM:", unseen=("RCPT", "DATA")),
    fault("40 reply lines to MAIL, 250 octets in all", dict(STARTTLS, fault="many-reply-lines"), {69},
          ["the server's reply to MAIL is too large to read (a reply of more than 32 lines or 4096 octets)"],
          seen="MAIL FROM:", unseen=("RCPT", "DATA")),
    fault("the reply to MAIL one byte every 2 s", dict(STARTTLS, fault="slow-reply"), {75},
          ["the server did not answer MAIL within %d seconds" % TIMEOUT], seen="MAIL FROM:", unseen=("RCPT",),
          timed=True),
    fault("221- lines after QUIT", dict(STARTTLS, fault="quit-continuation"), {0}, [], seen=("DATA", "QUIT"),
          delivered=True, quick=True),
    # Replies out of turn: the dialogue is broken, nothing is delivered, and it is worth another try.
    fault("a 250 before the data was sent", dict(STARTTLS, fault="early-250"), {75},
          ['broke the dialogue: it answered before the end of the message was sent ("250 2.0.0 OK")'],
          seen="DATA"),
    fault("a 250 before a large upload was sent", dict(STARTTLS, fault="early-250"), {75},
          ['broke the dialogue: it answered before the end of the message was sent ("250 2.0.0 OK")'],
          args=["--attach", "big.bin"], seen="DATA"),
    fault("a reply to RCPT of mixed codes", dict(STARTTLS, fault="rcpt-mixed:" + BAD), {75},
          ["broke the dialogue: its reply to RCPT carries different codes (250 and 550)"],
          seen="RCPT TO:<%s>" % BAD, unseen=("DATA",)),
]


# Faults that need several mails on one connection: four queued mails flushed at once, with and
# without PIPELINING. first: the exit status of the first flush and how many mails it delivered;
# every mail is then delivered exactly once by the flushes that follow, and none is failed.
def flush_fault(name, server, first_status, first_delivered, reconnects, fragment=None):
    """fragment: what the first flush must say (the line of the mail that waits)."""
    return dict(name=name, server=server, first_status=first_status, first_delivered=first_delivered,
                reconnects=reconnects, fragment=fragment)


FLUSH_FAULTS = [
    # The stray line is left over before the second mail's commands: that mail waits, the third
    # and fourth go on a new connection.
    flush_fault("a stray 250 after the first mail's reply", dict(STARTTLS, fault="stray-line:1"), 75, 3, 1,
                'broke the dialogue: it sent a reply nobody asked for, before RSET ("250 2.0.0 stray")'),
    # A refused RSET is no refused mail: each mail after the first gets a new connection.
    flush_fault("RSET refused", dict(STARTTLS, fault="rset-refused"), 0, 4, 3),
]


class Faults(WorkDir):
    def test_each_fault_fails_with_its_status_and_one_clear_line(self):
        self.write("big.bin", os.urandom(8 << 20))
        self.write("small.bin", os.urandom(8192))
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
                self.assertEqual(len(srv.messages()), 1 if row["delivered"] else 0)
        self.assertIn(rc, row["statuses"], err)
        if row["quick"]:
            self.assertLess(elapsed, TIMEOUT + GRACE)
        lines = [line for line in err.splitlines() if line.startswith("qelmail: ")]
        if row["delivered"]:
            self.assertEqual((out, lines), (b"", []), err)
            for prefix in row["seen"]:
                self.assertTrue([c for c in commands if c.startswith(prefix)], commands)
            return
        self.assertEqual(len(lines), 1, err)
        if extra and "--trace" in row["args"]:  # --quiet: nothing but the trace and that line
            self.assertEqual(out, b"")
        elif extra:  # --quiet: that one line is all there is
            self.assertEqual((out, err), (b"", lines[0] + "\n"))
        else:
            self.assertRegex(out.decode(), r"\A(res=[1-9][0-9]*\n)*\Z")
            if row["out"] is not None:
                self.assertEqual(out.decode(), row["out"])
        for fragment in row["fragments"]:
            self.assertIn(fragment, lines[0])
        for form in secret_forms(PASSWORD):
            self.assertNotIn(form, err)
        # Whatever the server sent, no control byte reaches the terminal.
        self.assertNotRegex(err, "[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]")
        for prefix in row["seen"] or ():
            self.assertTrue([c for c in commands if c.startswith(prefix)], commands)
        self.assertEqual([c for c in commands if c.startswith(tuple(row["unseen"]))], [])
        if row["timed"]:
            self.assertGreaterEqual(elapsed, TIMEOUT)

    def test_attachment_that_changes_during_the_upload_is_never_delivered(self):
        # The server pauses after the first MiB of the message; the attachment then shrinks or
        # grows. The transfer ends without the final CRLF.CRLF, so the server keeps nothing.
        # An attachment not read yet is opened only when its turn comes, and must then still be the
        # file that was measured: one renamed over it, or one that grew meanwhile, fails the same way.
        size = 32 << 20
        for change, fragment in (("shrinks", "it shrank"), ("grows", "it grew"),
                                 ("is replaced", "it was replaced by another file"),
                                 ("grows before its turn", "it grew")):
            with self.subTest(change):
                path = self.write("big.bin", os.urandom(size))
                later = self.write("later.bin", b"measured when the mail was made\n")
                with SmtpServer(certs(), tls="starttls", auth=AUTH, fault="pause-in-data") as srv:
                    args = self.account(srv) + ["--to", GOOD, "--subject", change, "--timeout", "20",
                                                "--attach", path, "--attach", later, "--quiet"]
                    proc = subprocess.Popen([BIN] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
                    try:
                        paused = os.path.join(srv.record_dir, "paused")
                        deadline = time.monotonic() + 30
                        while not os.path.exists(paused) and time.monotonic() < deadline and proc.poll() is None:
                            time.sleep(0.05)
                        self.assertTrue(os.path.exists(paused), "the upload never reached the pause")
                        if change == "is replaced":
                            os.replace(self.write("other.bin", b"measured when the mail was made\n"), later)
                        elif change == "grows before its turn":
                            with open(later, "ab") as f:
                                f.write(b"and more after that\n")
                        else:
                            with open(path, "r+b") as f:
                                if change == "shrinks":
                                    f.truncate(size // 2)
                                else:
                                    f.seek(0, os.SEEK_END)
                                    f.write(b"more")
                        open(os.path.join(srv.record_dir, "resume"), "wb").close()
                        out, err = proc.communicate(timeout=60)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()
                    self.assertTrue(srv.wait_closed(), "the server never saw the connection end")
                    self.assertEqual(srv.messages(), [])
                err = err.decode("utf-8", "replace")
                self.assertEqual(proc.returncode, 66, err)
                self.assertEqual(out, b"")
                lines = [line for line in err.splitlines() if line.startswith("qelmail: ")]
                self.assertEqual(len(lines), 1, err)
                self.assertIn('attachment "%s"' % (path if change in ("shrinks", "grows") else later), lines[0])
                self.assertIn(fragment, lines[0])

    def test_name_resolution_failures(self):
        # The resolver is a DNS server (dns_stub.py) that answers every query with one reply code,
        # on port 53 of a private network namespace's loopback, made the only name server in a
        # private mount namespace (resolv.conf bound over). A name that does not exist (NXDOMAIN)
        # is permanent; a resolver that fails for now (SERVFAIL, EAI_AGAIN) is temporary.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private network and resolv.conf")
        resolv = self.write("resolv.conf", b"nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
        stub = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dns_stub.py")
        count = os.path.join(self.dir, "queries")
        for name, rcode, status in [("no such name", 3, 69), ("resolver failing for now", 2, 75)]:
            with self.subTest(name):
                wrapper = ["unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
                           'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv,
                           sys.executable, "-B", stub, str(rcode), count]
                rc, out, err = run(["--host", "mail.example.test", "--port", "2525", "--user", "alice@example.com",
                                    "--password-file", self.pw, "--to", GOOD, "--subject", name, "--quiet"],
                                   cwd=self.dir, wrapper=wrapper)
                self.assertEqual(rc, status, err)
                self.assertIn("mail.example.test", err)
                with open(count) as f:
                    self.assertGreater(int(f.read()), 0, "the resolver was never asked")

    def test_without_libcurl_a_dry_run_still_writes_and_a_send_says_why(self):
        # The program loads libcurl when it first calls it. With the library gone (an empty file
        # bound over it in a private mount namespace) --dry-run, which never calls it, writes the
        # mail all the same, and a send ends with one line naming libcurl, not with a crash.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to hide libcurl")
        listing = subprocess.run(["/sbin/ldconfig", "-p"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 universal_newlines=True, timeout=30, check=True).stdout
        paths = [line.split(" => ")[1] for line in listing.splitlines()
                 if line.strip().startswith("libcurl.so.4 ") and " => " in line]
        self.assertTrue(paths, listing)
        empty = self.write("empty.so", b"")
        wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" "$1" && shift && exec "$@"', empty, paths[0]]
        mail = ["--from", GOOD, "--to", GOOD, "--subject", "no libcurl", "--text", "hi"]
        rc, out, err = run(["--dry-run"] + mail, cwd=self.dir, wrapper=wrapper)
        self.assertEqual(rc, 0, err)
        self.assertIn(b"Subject: no libcurl\r\n", out)
        rc, out, err = run(["--host", "127.0.0.1", "--port", "1", "--tls", "none", "--quiet"] + mail,
                           cwd=self.dir, wrapper=wrapper)
        self.assertEqual(rc, 70, err)
        self.assertIn("libcurl", only_line(self, err))

    def test_server_without_auth_takes_mail_without_a_login(self):
        # The server of the "offers no AUTH" rows: without --user, a check passes and mail goes.
        for check in (False, True):
            with self.subTest(check=check):
                with SmtpServer(certs(), tls="starttls") as srv:
                    args = without(without(self.account(srv), "--user"), "--password-file")
                    args += ["--from", GOOD, "--to", GOOD, "--subject", "no login", "--timeout", str(TIMEOUT)]
                    rc, out, err = run(args + (["--check"] if check else []), cwd=self.dir)
                    commands = srv.commands()
                    messages = srv.messages()
                self.assertEqual(rc, 0, err)
                self.assertIn("STARTTLS", commands)
                self.assertEqual([c for c in commands if c.startswith("AUTH")], [])
                self.assertEqual(len(messages), 0 if check else 1)
                self.assertTrue([c for c in commands if c.startswith("QUIT")], commands)

    def test_every_source_reaches_the_wire_in_one_form(self):
        # Whatever made the message, only CR LF ends its lines on the wire and a dot that starts a
        # line is stuffed (RFC 5321 2.3.8, 4.5.2): a bare CR or LF never ends the data early, and
        # what follows it is never a command. A line over 998 octets is refused (65), nothing sent.
        body = b"first\r.\rMAIL FROM:<evil@example.com>\rRCPT TO:<evil@example.com>\r\n\n.\nlast\n"
        wire = b"first\r\n.\r\nMAIL FROM:<evil@example.com>\r\nRCPT TO:<evil@example.com>\r\n\r\n.\r\nlast\r\n"
        message = b"Subject: wire\n\n" + body
        long_line = b"x" * 1210
        self.write("body.txt", body)
        # -bs refuses a bare CR or LF (a client must send CR LF); its stuffed dots, undone on the way
        # in, are stuffed again on the way out.
        bs_body = b"first\r\n.\r\nMAIL FROM:<evil@example.com>\r\n\r\n.\r\nlast\r\n"
        bs = (b"EHLO client.example\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\nSubject: wire\r\n\r\n%s.\r\n"
              b"QUIT\r\n" % (GOOD.encode(), GOOD.encode(), bs_body.replace(b"\n.", b"\n..")))
        rows = [
            # (name, how it is sent, standard input, exit status, what the body must be on arrival)
            ("composed", ["--text-file", "body.txt"], b"", 0, wire),
            ("held: sendmail mode", ["--sendmail", "-f", GOOD, GOOD], message, 0, wire),
            ("spooled: queued, then flushed", "queue", message, 0, wire),
            ("-bs", ["--sendmail", "-bs"], bs, 0, bs_body),
            ("held: a header line of 1210 octets", ["--sendmail", "-f", GOOD, GOOD],
             b"Subject: " + long_line + b"\n\nbody\n", 65, None),
            ("held: a body line of 1210 octets", ["--sendmail", "-f", GOOD, GOOD],
             b"Subject: long\n\n" + long_line + b"\n", 65, None),
        ]
        for name, how, stdin, status, arrived in rows:
            with self.subTest(name):
                self.check_wire_row(how, stdin, status, arrived)

    def check_wire_row(self, how, stdin, status, arrived):
        mail = ["--timeout", str(TIMEOUT)]
        if how == "queue":
            queue = os.path.join(self.dir, "queue")
            shutil.rmtree(queue, ignore_errors=True)
            with dead_port() as sock:
                port = sock.getsockname()[1]
                down = ["--host", HOST, "--port", str(port), "--user", USER, "--password-file", self.pw,
                        "--queue", queue]
                rc, out, err = self.run_on(["--sendmail"] + down + mail + ["-f", GOOD, GOOD], stdin)
                self.assertEqual(rc, 0, err)
            how, stdin = ["--flush-queue", "--queue", queue], b""
            server = dict(STARTTLS, port=port)
        else:
            server = STARTTLS
        with SmtpServer(certs(), **server) as srv:
            args = self.account(srv) + mail
            if how[0] == "--sendmail":
                args = how[:1] + args + how[1:]
            else:
                args += how + ([] if "--flush-queue" in how else ["--to", GOOD, "--subject", "wire"])
            rc, out, err = self.run_on(args, stdin)
            messages = srv.messages()
            commands = srv.commands()
        self.assertEqual(rc, status, err)
        if arrived is None:
            self.assertIn("longer than 998 octets", only_line(self, err))
            self.assertEqual([c for c in commands if c.startswith("MAIL")], [])
            return
        self.assertEqual(len(messages), 1, commands)
        self.assertEqual(len([c for c in commands if c.startswith("MAIL")]), 1, commands)
        content = messages[0][0]
        self.assertTrue(content.endswith(b"\r\n\r\n" + arrived), content[-300:])
        self.assertEqual(len(re.findall(rb"\r(?!\n)|(?<!\r)\n", content)), 0, content)

    def run_on(self, args, data):
        """run() with `data` as standard input."""
        with open(self.write("stdin", data), "rb") as stdin:
            return run(args, cwd=self.dir, stdin=stdin)

    def test_faults_between_mails_of_one_connection_lose_and_repeat_nothing(self):
        for row in FLUSH_FAULTS:
            for pipelining in (False, True):
                with self.subTest(row["name"], pipelining=pipelining):
                    self.check_flush_row(row, ["--pipelining"] if pipelining else [])

    def check_flush_row(self, row, extra):
        queue = os.path.join(self.dir, "queue-%d" % len(extra))
        shutil.rmtree(queue, ignore_errors=True)
        with dead_port() as sock:
            port = sock.getsockname()[1]
            down = ["--host", HOST, "--port", str(port), "--user", "alice@example.com",
                    "--password-file", self.pw, "--queue", queue, "--quiet"]
            for i in range(4):
                rc, out, err = run(down + ["--to", GOOD, "--subject", "mail %d" % i], cwd=self.dir)
                self.assertEqual(rc, 0, err)
        server = dict(row["server"], extra_args=extra, port=port)  # where the mail was queued for
        with SmtpServer(certs(), **server) as srv:
            flush = self.account(srv) + ["--flush-queue", "--queue", queue, "--timeout", str(TIMEOUT)]
            rc, out, err = run(flush, cwd=self.dir)
            self.assertEqual(rc, row["first_status"], err)
            self.assertEqual(len(srv.messages()), row["first_delivered"], err)
            if row["fragment"]:
                self.assertIn(row["fragment"], err)
            self.assertEqual(os.listdir(os.path.join(queue, "failed")), [], err)
            # One connection, and a new one for each reconnect (EHLO before and after STARTTLS).
            self.assertEqual(srv.commands().count("STARTTLS"), 1 + row["reconnects"], srv.commands())
            for _ in range(3):
                if not os.listdir(os.path.join(queue, "new")):
                    break
                rc, out, err = run(flush, cwd=self.dir)
            self.assertEqual(rc, 0, err)
            subjects = sorted(email.message_from_bytes(content, policy=email.policy.default)["Subject"]
                              for content, _ in srv.messages())
        self.assertEqual(subjects, ["mail %d" % i for i in range(4)])
        self.assertEqual(os.listdir(os.path.join(queue, "failed")), [])

    def send(self, account, row):
        args = account + ["--to", GOOD, "--to", BAD, "--subject", row["name"], "--timeout", str(TIMEOUT)] + row["args"]
        start = time.monotonic()
        rc, out, err = run(args, cwd=self.dir)
        return rc, out, err, time.monotonic() - start


if __name__ == "__main__":
    unittest.main()
