"""qelmail against a real SMTP server on 127.0.0.1: what the server receives, TLS and login,
secrets, and the exit status of each kind of outcome."""
import base64
import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import termios
import time
import unittest

from qelmail_run import BIN, PASSWORD, USER, WorkDir, certs, connected_to, run, running, secret_file, wait_for_process
from smtp_fixture import HOST, SmtpServer

AUTH = "%s:%s" % (USER, PASSWORD)


def secret_forms(secret):
    """The secret and the Base64 forms an AUTH exchange could carry it in."""
    forms = {secret}
    for raw in (secret, "\0%s\0%s" % (USER, secret), "%s\0%s\0%s" % (USER, USER, secret)):
        forms.add(base64.b64encode(raw.encode()).decode())
    return forms


class Delivery(WorkDir):
    def content_args(self):
        att = self.write("report.bin", bytes(range(256)) * 40)
        self.write("body.html", b"<p>first</p>\n.dot line stays\n<p>caf\xc3\xa9</p>\n")
        return ["--subject", "Quarterly report", "--body-file", os.path.join(self.dir, "body.html"),
                "--attach", att, "--charset", "utf-8", "--name", "Alice", "--no-standard-headers",
                # A fixed Message-ID: the boundaries come from it, so both runs give the same bytes.
                "--message-id", "<report-1@example.com>"]

    def test_received_message_is_byte_identical_to_dry_run(self):
        content = self.content_args()
        rc, shown, err = run(["--dry-run", "--from", USER, "--to", "bob@example.org"] + content)
        self.assertEqual(rc, 0, err)
        with SmtpServer(certs(), tls="starttls", auth=AUTH, require_tls=True, size_limit=10**9) as srv:
            rc, out, err = run(self.account(srv, "--to", "bob@example.org") + content)
            self.assertEqual((rc, out), (0, b""), err)  # standard output stays empty on success
            [(received, envelope)] = srv.messages()
            commands = srv.commands()
        self.assertEqual(received, shown)
        self.assertEqual(envelope["mail_from"], USER)
        self.assertEqual(envelope["auth_user"], USER)
        self.assertTrue(envelope["tls"])
        self.assertIn("SIZE=%d" % len(shown), " ".join(envelope["mail_options"]))
        self.assertLess(commands.index("STARTTLS"), commands.index("AUTH PLAIN") if "AUTH PLAIN" in commands
                        else commands.index("AUTH LOGIN"))

    def test_attachments_at_slice_and_block_edges_arrive_as_composed(self):
        """An attachment's Base64 lines go out without the line scan, block by block: at every edge
        of a 54-byte slice and of a read block (1,048,572 bytes) the server gets the dry run's bytes,
        over DATA (with a dot-led body line to stuff) and over BDAT."""
        block = 54 * 19418
        sizes = [0, 1, 54 * 3, block - 1, block, block + 1, 2 * block + 54]
        files = []
        for n in sizes:
            files += ["--attach", self.write("a%d.bin" % n, (bytes(range(256)) * (n // 256 + 1))[:n])]
        content = self.content_args() + files
        rc, shown, err = run(["--dry-run", "--from", USER, "--to", "bob@example.org"] + content)
        self.assertEqual(rc, 0, err)
        for name, extra in (("DATA", []), ("BDAT", ["--chunking"])):
            with self.subTest(name):
                with SmtpServer(certs(), tls="starttls", auth=AUTH, size_limit=10**9, extra_args=extra) as srv:
                    rc, _, err = run(self.account(srv, "--to", "bob@example.org") + content)
                    self.assertEqual(rc, 0, err)
                    [(received, _)] = srv.messages()
                    commands = srv.commands()
                self.assertEqual(received, shown)
                self.assertEqual(any(c.startswith("BDAT") for c in commands), name == "BDAT", commands)

    def test_binarymime_sends_a_binary_attachment_as_it_is_only_when_asked_and_offered(self):
        data = bytes(range(256)) * 64 + b"\r\n.\r\n" + bytes(range(256))
        att = self.write("blob.bin", data)
        base = ["--to", "bob@example.org", "--subject", "blob", "--attach", att]
        rows = [  # (server options, our options, sent unencoded)
            (["--chunking", "--binarymime"], ["--binarymime", "on"], True),
            (["--chunking", "--binarymime"], [], False),
            (["--chunking", "--binarymime"], ["--binarymime", "off"], False),
            (["--chunking"], ["--binarymime", "on"], False),
        ]
        for server, ours, raw in rows:
            with self.subTest(server=server, ours=ours):
                with SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=server) as srv:
                    rc, _, err = run(self.account(srv, *base) + ours)
                    self.assertEqual(rc, 0, err)
                    [(received, envelope)] = srv.messages()
                self.assertEqual(data in received, raw)
                self.assertEqual(b"Content-Transfer-Encoding: binary" in received, raw)
                self.assertEqual("BODY=BINARYMIME" in " ".join(envelope["mail_options"]), raw)
        rc, _, err = run(["--dry-run", "--binarymime", "maybe"] + base)
        self.assertEqual(rc, 64, err)
        self.assertIn('binarymime "maybe" is not on or off', err)

    def test_quit_goes_with_the_end_of_data_of_the_programs_one_mail(self):
        """One mail per run: where the server pipelines, QUIT leaves with the end of data (the
        server holds its answer until QUIT has come and notes it); each attempt is a connection."""
        msg = self.write("msg.eml", b"Subject: one\r\n\r\nbody\r\n")
        rows = [
            ("composing", None, [], ["--to", "bob@example.org", "--subject", "x", "--body", "y"], 1, 0),
            ("sendmail mode", None, ["--sendmail"], ["-f", USER, "--", "bob@example.org"], 1, 0),
            ("a retry after 451", "data-451:1", [], ["--to", "bob@example.org", "--retry", "1"], 2, 0),
            ("refused", "data-554", [], ["--to", "bob@example.org"], 1, 69),
        ]
        for name, fault, first, args, connections, status in rows:
            with self.subTest(name):
                with SmtpServer(certs(), tls="starttls", auth=AUTH, fault=fault,
                                extra_args=["--pipelining", "--await-quit"]) as srv:
                    with open(msg, "rb") as stdin:
                        rc, _, err = run(first + self.account(srv, *args), stdin=stdin)
                    commands = srv.commands()
                self.assertEqual(rc, status, err)
                self.assertEqual(commands.count("* QUIT came with the end of data"), connections, commands)
                self.assertEqual(commands.count("QUIT"), connections, commands)

    def test_envelope_has_every_recipient_in_order(self):
        to = ["r1@example.org", "r2@example.org", "r1@example.org"]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            args = self.account(srv, "--subject", "x", "--cc", "c@example.org", "--bcc", "hidden@example.org")
            for a in to:
                args += ["--to", a]
            rc, _, err = run(args)
            self.assertEqual(rc, 0, err)
            [(received, envelope)] = srv.messages()
        self.assertEqual(envelope["rcpt_tos"], to + ["c@example.org", "hidden@example.org"])
        self.assertIn(b"\r\nTo: r1@example.org, r2@example.org, r1@example.org\r\n", received)
        self.assertIn(b"\r\nCc: c@example.org\r\n", received)
        self.assertNotIn(b"hidden", received)
        self.assertRegex(received, rb"\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n"
                                   rb"Message-ID: <[0-9a-f]{32}@example\.com>\r\n")

    def test_login_over_implicit_tls(self):
        with SmtpServer(certs(), tls="implicit", auth=AUTH) as srv:
            rc, _, err = run(self.account(srv, "--tls", "implicit", "--subject", "x"))
            self.assertEqual(rc, 0, err)
            [(_, envelope)] = srv.messages()
        self.assertTrue(envelope["tls"])
        self.assertEqual(envelope["auth_user"], USER)

    def test_demonstration_mail_and_defaults(self):
        # No content option: the demonstration mail with ./love.txt; sender and recipient default to
        # the login name.
        self.write("love.txt", b"hello")
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, _, err = run(self.account(srv), cwd=self.dir)
            self.assertEqual(rc, 0, err)
            [(received, envelope)] = srv.messages()
        self.assertEqual((envelope["mail_from"], envelope["rcpt_tos"]), (USER, [USER]))
        self.assertIn(b"Subject: =?gb2312?B?TE9WRQ==?=\r\n", received)
        self.assertIn(b"\r\n\r\nLife is dear, but love is dear\r\n", received)
        self.assertIn(b'filename="=?gb2312?B?bG92ZS50eHQ=?="\r\nContent-Transfer-Encoding:base64\r\n\r\n'
                      b"aGVsbG8=\r\n\r\n--simple boundary--\r\n", received)

    def test_several_mebibytes_arrive_whole(self):
        # Under either TLS mode the message goes through the TLS write buffer: the server gets the
        # very bytes of the dry run.
        blob = os.urandom(6 * 1024 * 1024 + 17)
        att = self.write("big.bin", blob)
        content = ["--attach", att, "--no-standard-headers", "--message-id", "<big-1@example.com>", "--quiet"]
        rc, shown, err = run(["--dry-run", "--from", USER, "--to", USER] + content)
        self.assertEqual(rc, 0, err)
        for tls in ("starttls", "implicit"):
            with self.subTest(tls), SmtpServer(certs(), tls=tls, auth=AUTH) as srv:
                rc, _, err = run(self.account(srv, "--tls", tls, "--to", USER) + content)
                self.assertEqual(rc, 0, err)
                [(received, envelope)] = srv.messages()
                self.assertTrue(envelope["tls"])
                self.assertTrue(received == shown, "the received message differs from the dry run")
                b64 = received.split(b"Content-Transfer-Encoding: base64\r\n\r\n")[1].split(b"\r\n\r\n--=_")[0]
                self.assertEqual(base64.b64decode(b64.replace(b"\r\n", b"")), blob)

    def test_password_sources(self):
        cases = [
            ("file, first line only", lambda: ["--password-file", secret_file(self.dir, PASSWORD + "\r\nmore\n",
                                                                               name="pw2")], {}),
            ("environment", lambda: [], {"QELMAIL_PASSWORD": PASSWORD}),
            ("command", lambda: ["--password-cmd", "printf '%s\\nsecond\\n' " + PASSWORD], {}),
        ]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for name, args, env in cases:
                with self.subTest(name):
                    base = ["--host", "127.0.0.1", "--port", str(srv.port), "--cacert", srv.ca, "--user", USER,
                            "--subject", name]
                    rc, _, err = run(base + args(), env=env)
                    self.assertEqual(rc, 0, err)
            self.assertEqual(len(srv.messages()), len(cases))

    def prompt_on_terminal(self, srv):
        """qelmail started with a new pty as its controlling terminal, once it shows the password
        prompt: (process, master fd, slave fd, what the terminal showed so far)."""
        args = ["--host", "127.0.0.1", "--port", str(srv.port), "--cacert", srv.ca, "--user", USER,
                "--subject", "tty"]
        master, slave = pty.openpty()

        def controlling_tty():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = {k: v for k, v in os.environ.items() if not k.startswith("QELMAIL_")}
        p = subprocess.Popen([BIN] + args, preexec_fn=controlling_tty, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, pass_fds=(slave,))
        shown = b""
        deadline = time.monotonic() + 20
        while b"Password for" not in shown and time.monotonic() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                try:
                    shown += os.read(master, 1024)
                except OSError:  # EIO until the child has the terminal open
                    time.sleep(0.05)
        self.addCleanup(os.close, master)
        self.addCleanup(close_if_open, slave)
        return p, master, slave, shown

    def test_password_asked_on_the_terminal_without_echo(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            p, master, slave, shown = self.prompt_on_terminal(srv)
            os.write(master, (PASSWORD + "\n").encode())
            _, err = p.communicate(timeout=30)
            # With its last writer gone, the terminal reads what is left, then ends (EIO).
            os.close(slave)
            while select.select([master], [], [], 10)[0]:
                try:
                    chunk = os.read(master, 1024)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            self.assertEqual(p.returncode, 0, err)
            self.assertIn(("Password for %s at 127.0.0.1: " % USER).encode(), shown)
            self.assertNotIn(PASSWORD.encode(), shown)  # no echo
            self.assertEqual(len(srv.messages()), 1)

    def test_signal_at_the_prompt_gives_the_terminal_its_echo_back(self):
        rows = [
            ("Ctrl-C", signal.SIGINT, lambda p, master: os.write(master, b"\x03")),
            ("SIGTERM", signal.SIGTERM, lambda p, master: p.send_signal(signal.SIGTERM)),
            ("SIGHUP", signal.SIGHUP, lambda p, master: p.send_signal(signal.SIGHUP)),
        ]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for name, sig, send in rows:
                with self.subTest(name):
                    p, master, slave, shown = self.prompt_on_terminal(srv)
                    self.assertIn(b"Password for", shown)
                    self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)  # the prompt has echo off
                    send(p, master)
                    p.communicate(timeout=30)
                    self.assertEqual(p.returncode, -sig)  # died by the signal, as it would have
                    self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
            self.assertEqual(srv.messages(), [])

    def test_progress_line_on_a_terminal_only(self):
        att = self.write("big.bin", os.urandom(3 * 1024 * 1024))
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for quiet in (False, True):
                master, slave = pty.openpty()
                args = self.account(srv, "--attach", att) + (["--quiet"] if quiet else [])
                p = subprocess.Popen([BIN] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
                os.close(slave)
                shown = b""
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    if select.select([master], [], [], 0.2)[0]:
                        try:
                            chunk = os.read(master, 65536)
                        except OSError:  # EIO: the child closed the terminal
                            break
                        if not chunk:
                            break
                        shown += chunk
                    elif p.poll() is not None:
                        break
                os.close(master)
                self.assertEqual(p.wait(timeout=30), 0, shown)
                if quiet:
                    self.assertEqual(shown, b"")
                else:
                    self.assertRegex(shown, rb"\rqelmail: sent \d+ of \d+ bytes \(100%\)")
                    self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-40:])
            # Standard error that is not a terminal gets no progress line.
            rc, _, err = run(self.account(srv, "--attach", att))
            self.assertEqual((rc, err), (0, ""))


class Refusals(WorkDir):
    def test_tls_none_without_login_sends(self):
        with SmtpServer(certs(), tls="none") as srv:
            rc, _, err = run(["--host", "127.0.0.1", "--port", str(srv.port), "--tls", "none", "--from",
                              "a@example.com", "--subject", "plain"])
            self.assertEqual(rc, 0, err)
            self.assertEqual(len(srv.messages()), 1)


class PartialDelivery(WorkDir):
    """--allow-partial: the accepted recipients get the mail, each refused one is named with the
    server's reply, and the status is 0."""

    GOOD, BAD, WORSE, CC = "good@example.org", "bad@example.org", "worse@example.org", "cc@example.org"
    REJECTED = "550 5.1.1 <%s>: Recipient address rejected"

    def test_refused_recipients_are_named_and_the_others_get_the_mail(self):
        good, bad, worse, cc, rejected = self.GOOD, self.BAD, self.WORSE, self.CC, self.REJECTED
        # Asked in the order To, Cc, Bcc: good, bad, cc, worse.
        rows = [
            # (fault, extra options, recipients the server must record, lines naming the refused)
            ("rcpt-550:" + bad, [], [good, cc, worse], [(bad, rejected % bad)]),
            ("rcpt-550:%s,%s" % (good, worse), ["--quiet"], [bad, cc], [(good, rejected % good), (worse, rejected % worse)]),
            ("rcpt-452:" + cc, [], [good, bad, worse], [(cc, "452 4.2.2 Mailbox full")]),
            ("rcpt-550-lines:" + bad, [], [good, cc, worse],
             [(bad, "550 5.1.1 <%s>: no such mailbox here 5.1.1 try another address" % bad)]),
        ]
        for fault, extra, delivered, refused in rows:
            with self.subTest(fault=fault, extra=extra):
                with SmtpServer(certs(), tls="starttls", auth=AUTH, fault=fault) as srv:
                    rc, out, err = run(self.account(srv, "--subject", "partial", "--allow-partial", "--to", good,
                                                    "--to", bad, "--bcc", worse, "--cc", cc, *extra))
                    [(received, envelope)] = srv.messages()
                self.assertEqual((rc, out), (0, b""), err)
                self.assertEqual(envelope["rcpt_tos"], delivered)
                # The header still shows every To and Cc recipient the user gave.
                self.assertIn(("\r\nTo: %s, %s\r\nCc: %s\r\n" % (good, bad, cc)).encode(), received)
                self.assertEqual(err.splitlines(), ["qelmail: not delivered to %s: %s" % r for r in refused])

    def test_without_the_option_one_refusal_stops_the_mail(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, fault="rcpt-550:" + self.BAD) as srv:
            rc, _, err = run(self.account(srv, "--subject", "strict", "--to", self.GOOD, "--to", self.BAD,
                                          "--to", self.WORSE))
            commands = srv.commands()
            self.assertEqual(srv.messages(), [])
        self.assertEqual(rc, 69, err)
        self.assertIn("the server refused recipient <%s>: %s" % (self.BAD, self.REJECTED % self.BAD), err)
        # libcurl stops at the first refusal: the recipient after it is never asked about.
        self.assertEqual([c for c in commands if c.startswith(("RCPT", "DATA"))],
                         ["RCPT TO:<%s>" % self.GOOD, "RCPT TO:<%s>" % self.BAD])


class Trace(WorkDir):
    def test_trace_shows_the_dialogue_and_never_a_secret(self):
        for mech_args in ([], ["--password-cmd", "echo " + PASSWORD]):
            with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                args = self.account(srv, "--subject", "x", "--trace")
                if mech_args:
                    i = args.index("--password-file")
                    args[i:i + 2] = mech_args
                rc, out, err = run(args)
                self.assertEqual(rc, 0, err)
            for needle in ("> EHLO", "> STARTTLS", "> AUTH ", "> MAIL FROM:<%s>" % USER, "< 250", "> DATA"):
                self.assertIn(needle, err)
            self.assertNotIn("Subject:", err)  # message data is never traced
            for form in secret_forms(PASSWORD):
                self.assertNotIn(form, err + out.decode())

    def test_login_mechanism_challenges_are_redacted(self):
        # Only LOGIN offered: user name and password travel as answers to 334 challenges.
        with SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=["--auth-mechanisms", "LOGIN"]) as srv:
            rc, _, err = run(self.account(srv, "--subject", "x", "--trace"))
            self.assertEqual(rc, 0, err)
            self.assertIn("AUTH LOGIN", srv.commands())
        self.assertIn("< 334", err)
        self.assertIn("> <redacted>", err)
        for form in secret_forms(PASSWORD) | {base64.b64encode(USER.encode()).decode()}:
            self.assertNotIn(form, err)


def assert_exchange_redacted(test, err, secrets, encoded=()):
    """Every client line of the trace from AUTH until the server's final reply is "<redacted>", no
    secret appears anywhere in the trace, not even inside a Base64 word, and neither does anything
    of `encoded` (the login name, which is shown as the sender) inside one."""
    lines = err.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("> AUTH ")]
    test.assertEqual(len(starts), 1, err)
    test.assertRegex(lines[starts[0]], r"^> AUTH [A-Z0-9-]+( <redacted>)?$")
    for line in lines[starts[0] + 1:]:
        if line.startswith(("< 235", "< 535")):
            break
        if line.startswith("> "):
            test.assertEqual(line, "> <redacted>")
    for line in lines:
        for word in line.split():
            try:
                decoded = base64.b64decode(word + "=" * (-len(word) % 4), validate=True)
            except ValueError:
                decoded = b""
            for secret in secrets:
                test.assertNotIn(secret, line)
            for secret in list(secrets) + list(encoded):
                test.assertNotIn(secret.encode(), decoded)


class TraceByState(WorkDir):
    TOKEN = "ya29.state-token-0123456789"

    def test_every_mechanism_redacted_even_with_odd_challenges(self):
        # "334x" and a bare LF is a challenge to libcurl but not a well-formed reply: the answer to
        # it is a credential all the same.
        tokfile = secret_file(self.dir, self.TOKEN + "\n", name="token")
        for mechanism in ("PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"):
            for fault in (None, "odd-334"):
                with self.subTest(mechanism=mechanism, fault=fault), \
                        SmtpServer(certs(), tls="starttls", auth=AUTH, oauth2_token=self.TOKEN, fault=fault,
                                   auth_mechanisms=[mechanism]) as srv:
                    args = self.account(srv, "--subject", "x", "--trace")
                    if mechanism in ("XOAUTH2", "OAUTHBEARER"):
                        i = args.index("--password-file")
                        args[i:i + 2] = ["--oauth2-token-file", tokfile]
                    rc, out, err = run(args)
                    self.assertEqual(rc, 0, err)
                    self.assertIn("AUTH " + mechanism, srv.commands())
                    self.assertEqual(len(srv.messages()), 1)
                    if fault:
                        self.assertIn("< 334x", err)
                    assert_exchange_redacted(self, err + out.decode(), [PASSWORD, self.TOKEN], [USER])


class OAuth2(WorkDir):
    TOKEN = "ya29.test-token-0123456789"

    def test_bearer_token(self):
        tokfile = secret_file(self.dir, self.TOKEN + "\n", name="token")
        with SmtpServer(certs(), tls="starttls", auth=AUTH, oauth2_token=self.TOKEN,
                        extra_args=["--auth-mechanisms", "XOAUTH2"]) as srv:
            base = ["--host", "127.0.0.1", "--port", str(srv.port), "--cacert", srv.ca, "--user", USER,
                    "--subject", "oauth", "--trace"]
            rc, _, err = run(base + ["--oauth2-token-file", tokfile])
            self.assertEqual(rc, 0, err)
            self.assertIn("AUTH XOAUTH2", srv.commands())
            rc2, _, err2 = run(base, env={"QELMAIL_OAUTH2_TOKEN": "wrong-token"})
            self.assertEqual(len(srv.messages()), 1)
        self.assertEqual(rc2, 77, err2)
        for text in (err, err2):
            self.assertNotIn(self.TOKEN, text)
            self.assertNotIn(base64.b64encode(("user=%s\x01auth=Bearer %s\x01\x01" % (USER, self.TOKEN)).encode())
                             .decode(), text)

    def test_token_command_for_both_mechanisms(self):
        # The first line the command prints is the token; the rest is not used.
        command = "printf '%s\\nsecond line\\n' " + self.TOKEN
        for mechanism in ("XOAUTH2", "OAUTHBEARER"):
            with self.subTest(mechanism), SmtpServer(certs(), tls="starttls", auth=AUTH, oauth2_token=self.TOKEN,
                                                     auth_mechanisms=[mechanism]) as srv:
                rc, _, err = run(["--host", "127.0.0.1", "--port", str(srv.port), "--cacert", srv.ca, "--user", USER,
                                  "--subject", "oauth", "--trace", "--oauth2-token-cmd", command])
                self.assertEqual(rc, 0, err)
                self.assertIn("AUTH " + mechanism, srv.commands())
                self.assertEqual(len(srv.messages()), 1)
                self.assertNotIn(self.TOKEN, err)


def close_if_open(fd):
    try:
        os.close(fd)
    except OSError:
        pass


def unlimited_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class CoreFiles(WorkDir):
    def test_no_core_file_ever(self):
        # qelmail is non-dumpable from its start, before any file that may hold a secret is read.
        # The control row, another program under the same limits, shows that a core file would be
        # made.
        with open("/proc/sys/kernel/core_pattern") as f:
            plain_pattern = not f.read().startswith(("|", "/"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("QELMAIL_")}
        env["HOME"] = self.dir
        rows = [("password held", True, True), ("no secret", False, True), ("control: sleep", False, False)]
        with SmtpServer(certs(), tls="starttls", fault="no-greeting") as srv:
            for name, login, qelmail in rows:
                with self.subTest(name):
                    cwd = os.path.join(self.dir, name.replace(" ", "-").replace(":", ""))
                    os.mkdir(cwd)
                    args = [BIN, "--host", "127.0.0.1", "--port", str(srv.port), "--from", USER, "--subject", "x",
                            "--timeout", "30"]
                    if login:
                        args += ["--user", USER, "--password-file", self.pw]
                    p = subprocess.Popen(args if qelmail else ["sleep", "30"], cwd=cwd, env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, preexec_fn=unlimited_core_files)
                    # The secret is read before the connection is made; qelmail then waits for the
                    # greeting.
                    self.assertTrue(wait_for_process(p.pid, connected_to(srv.port) if qelmail else running("sleep")))
                    p.send_signal(signal.SIGABRT)
                    _, status = os.waitpid(p.pid, 0)
                    p.returncode = -signal.SIGABRT
                    self.assertTrue(os.WIFSIGNALED(status))
                    self.assertEqual(os.WCOREDUMP(status), not qelmail)
                    if plain_pattern:
                        self.assertEqual(bool([f for f in os.listdir(cwd) if f.startswith("core")]), not qelmail)


class Check(WorkDir):
    def test_check_logs_in_and_sends_nothing(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, out, err = run(self.account(srv, "--check"))
            commands = srv.commands()
            self.assertEqual(srv.messages(), [])
        self.assertEqual((rc, out), (0, b""), err)
        self.assertIn("STARTTLS", commands)
        self.assertTrue([c for c in commands if c.startswith("AUTH")], commands)
        self.assertFalse([c for c in commands if c.startswith(("MAIL", "RCPT", "DATA"))], commands)
        self.assertEqual(commands[-1], "QUIT")  # no "lost connection after AUTH" in the server's log
        with SmtpServer(certs(), tls="starttls", auth=USER + ":other") as srv:
            rc, _, err = run(self.account(srv, "--check"))
        self.assertEqual(rc, 77, err)
        # A login that is a local name, no --from, no mail domain: no mail, so no sender or
        # recipient to make of it (--serverinfo logs in to nothing and needs none either).
        for mode in ("--check", "--serverinfo"):
            with self.subTest(mode), SmtpServer(certs(), tls="starttls", auth="alice:" + PASSWORD) as srv:
                args = ["--host", HOST, "--port", str(srv.port), "--cacert", srv.ca, mode]
                rc, out, err = run(args + (["--user", "alice", "--password-file", self.pw] if mode == "--check" else
                                           ["--user", "alice"]))
                self.assertEqual(rc, 0, err)
                self.assertFalse([c for c in srv.commands() if c.startswith(("MAIL", "RCPT", "DATA"))])


class Etrn(WorkDir):
    def test_etrn_asks_for_the_queue_and_its_answer_is_the_result(self):
        """--etrn logs in, sends ETRN (RFC 1985) and QUIT, and nothing of a mail; the server's answer
        is the status and the line. A node that is no domain, @domain or #queue is never sent."""
        rows = [
            # name, server options, node, status, line fragment, the ETRN command the server got
            ("a domain", ["--etrn"], "example.org", 0, "starts delivering the mail it holds for example.org",
             "ETRN example.org"),
            ("a domain and its subdomains", ["--etrn"], "@example.org", 0, "for @example.org", "ETRN @example.org"),
            ("a queue by name", ["--etrn"], "#queue_1", 0, "for #queue_1", "ETRN #queue_1"),
            ("458: the server cannot now", ["--etrn", "--fault", "etrn-458"], "example.org", 75,
             "the server did not start its queue for example.org: 458", "ETRN example.org"),
            ("a server without ETRN", [], "example.org", 69, "did not start its queue for example.org: 500",
             "ETRN example.org"),
            ("a command smuggled in the node", ["--etrn"], "example.org\r\nRSET", 65, "ETRN takes a domain", None),
            ("a space in the node", ["--etrn"], "example.org x", 65, "ETRN takes a domain", None),
            ("an empty queue name", ["--etrn"], "#", 65, "ETRN takes a domain", None),
        ]
        for name, options, node, status, fragment, sent in rows:
            with self.subTest(name), SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=options) as srv:
                rc, out, err = run(self.account(srv, "--etrn", node))
                commands = srv.commands()
                self.assertEqual(rc, status, err)
                self.assertRegex(out.decode(), r"\A(res=[1-9][0-9]*\n)?\Z" if status else r"\A\Z")  # the classic line
                self.assertEqual(len([line for line in err.splitlines() if line.startswith("qelmail: ")]), 1, err)
                self.assertIn(fragment, err)
                self.assertEqual([c for c in commands if c.startswith("ETRN")], [sent] if sent else [], commands)
                self.assertFalse([c for c in commands if c.startswith(("MAIL", "RCPT", "DATA", "BDAT"))])
                if sent:
                    self.assertTrue([c for c in commands if c.startswith("AUTH")], commands)
                    self.assertEqual(commands[-1], "QUIT")


if __name__ == "__main__":
    unittest.main()
