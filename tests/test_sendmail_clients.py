"""Sendmail mode behind real mail programs: mutt, git send-email and s-nail hand their message to
qelmail as they would to /usr/sbin/sendmail, and the test server must receive exactly what the
program wrote (line ends made CR LF, Bcc removed) for exactly the envelope it asked for. Also the
command lines cron and mail(1) scripts use, -t with a Bcc line, refusals, and the queue (a mail the
server cannot take yet is queued, listed by -bp and sent by -q)."""
import email
import email.policy
import os
import re
import shutil
import stat
import subprocess
import tempfile
import types
import unittest

from qelmail_run import BIN, PASSWORD, USER, certs, dead_port, secret_file
from smtp_fixture import HOST, SmtpServer
from test_send import AUTH

CLIENT_TIMEOUT = 90
REFUSED = "refused@example.org"
QUEUED = re.compile(r"^qelmail: queued as ([0-9a-f-]+) \(")


def expected_bytes(produced):
    """What must reach the server for `produced`: CR LF line ends, the Bcc and Resent-Bcc fields
    (with their continuation lines) taken out of the header section, a final line end."""
    text = re.sub(rb"\r\n|\r|\n", b"\r\n", produced)
    end = text.find(b"\r\n\r\n")
    head, rest = (text, b"") if end < 0 else (text[:end + 2], text[end + 2:])
    kept, dropping = [], False
    for line in head.split(b"\r\n")[:-1]:
        if line[:1] in (b" ", b"\t"):
            if not dropping:
                kept.append(line)
            continue
        dropping = re.match(rb"(?i)(resent-)?bcc[ \t]*:", line) is not None
        if not dropping:
            kept.append(line)
    out = b"".join(line + b"\r\n" for line in kept) + rest
    return out if out.endswith(b"\r\n") else out + b"\r\n"


def added_standard_fields(test, received):
    """Takes the Date and Message-ID fields qelmail added out of `received` (they end the header
    section) and returns the rest."""
    match = re.search(rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n"
                      rb"Message-ID: <[0-9a-f]{32}@[^>\r\n]+>\r\n(?=\r\n|From: )", received)
    test.assertIsNotNone(match, received[:600])
    return received[:match.start() + 2] + received[match.end():]


def down_server(sock):
    """Stands for a server that is down: the port of `sock`, bound but not listening, so every
    connection to it is refused."""
    return types.SimpleNamespace(port=sock.getsockname()[1], ca=os.path.join(certs(), "ca.pem"))


class SendmailClients(unittest.TestCase):
    """Each test gets a private HOME (the accounts file, the clients' settings), a bin directory
    with `sendmail` linked to qelmail, and a recording wrapper."""

    def setUp(self):
        for tool in ("mutt", "git", "s-nail"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed (scripts/test installs it)")
        self._tmp = tempfile.TemporaryDirectory(prefix="qelmail-sendmail-")
        self.dir = self._tmp.name
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".config", "qelmail"))
        self.pw = secret_file(self.dir, PASSWORD + "\n")
        self.bindir = os.path.join(self.dir, "bin")
        os.mkdir(self.bindir)
        self.sendmail = os.path.join(self.bindir, "sendmail")
        os.symlink(os.path.abspath(BIN), self.sendmail)
        self.produced_file = os.path.join(self.dir, "produced.eml")

    def tearDown(self):
        self._tmp.cleanup()

    def wrapper(self, *target):
        """A script that keeps a copy of its standard input (what the mail program produced) and
        then runs `target` with its arguments on that copy."""
        path = os.path.join(self.bindir, "record-then-send")
        quoted = " ".join("'%s'" % t.replace("'", "'\\''") for t in target)
        with open(path, "w") as f:
            f.write("#!/bin/sh\ncat > '%s' || exit 74\nexec %s \"$@\" < '%s'\n"
                    % (self.produced_file, quoted, self.produced_file))
        os.chmod(path, stat.S_IRWXU)
        return path

    def produced(self):
        with open(self.produced_file, "rb") as f:
            return f.read()

    def account_options(self, srv):
        return ["--host", HOST, "--port", str(srv.port), "--tls", "starttls", "--cacert", srv.ca,
                "--user", USER, "--password-file", self.pw]

    def write_accounts_file(self, srv, name, keys=""):
        path = os.path.join(self.home, ".config", "qelmail", "config")
        with open(path, "w") as f:
            f.write("[%s]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\nuser = %s\npassword-file = %s\n%s"
                    % (name, HOST, srv.port, srv.ca, USER, self.pw, keys))

    def account_environment(self, srv):
        return {"QELMAIL_HOST": HOST, "QELMAIL_PORT": str(srv.port), "QELMAIL_TLS": "starttls",
                "QELMAIL_CACERT": srv.ca, "QELMAIL_USER": USER, "QELMAIL_PASSWORD": PASSWORD}

    def run_client(self, argv, env=None, stdin=b"", cwd=None, stdin_file=None):
        """(exit status, stdout, stderr) of one bounded run with an explicit standard input: the
        bytes `stdin` through a pipe, or the regular file `stdin_file`."""
        base = {k: v for k, v in os.environ.items() if not k.startswith(("QELMAIL_", "GIT_"))}
        base.pop("XDG_CONFIG_HOME", None)
        base.update({"HOME": self.home, "LC_ALL": "C.UTF-8", "EMAIL": USER})
        base.update(env or {})
        if stdin_file is not None:
            with open(stdin_file, "rb") as f:
                p = subprocess.run(argv, env=base, cwd=cwd or self.dir, stdin=f, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
        else:
            p = subprocess.run(argv, env=base, cwd=cwd or self.dir, input=stdin, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")

    def assert_delivered_as_produced(self, srv, sender, recipients):
        [(received, envelope)] = srv.messages()
        self.assertEqual(received, expected_bytes(self.produced()))
        self.assertNotIn(b"\r\nBcc:", received.split(b"\r\n\r\n")[0])
        self.assertEqual(envelope["mail_from"], sender)
        self.assertEqual(envelope["rcpt_tos"], recipients)
        self.assertEqual(envelope["auth_user"], USER)
        self.assertTrue(envelope["tls"])
        return received

    # ---- mutt ----

    def mutt(self, srv, recipients, extra=(), keys=""):
        self.write_accounts_file(srv, "work", keys)
        muttrc = os.path.join(self.dir, "muttrc")
        with open(muttrc, "w") as f:
            f.write('set sendmail="%s --sendmail --account work"\n' % self.wrapper(BIN))
            f.write('set from="Alice A <alice@example.com>"\nset use_from=yes\nset copy=no\n'
                    'set use_envelope_from=yes\nset envelope_from_address="bounces@example.com"\n'
                    'set send_charset="utf-8"\n')
        attachment = os.path.join(self.dir, "report.csv")
        with open(attachment, "wb") as f:
            f.write(b"a,b\n1,2\n")
        body = "Report attached.\n.\nA lone dot above, caf\u00e9 here.\n".encode()
        return self.run_client(["mutt", "-n", "-F", muttrc, "-s", "Monthly report", "-a", attachment, "-b",
                                "hidden@example.net", "--"] + recipients + list(extra), stdin=body)

    def test_mutt_with_an_attachment_and_bcc(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, _, err = self.mutt(srv, ["bob@example.org"])
            self.assertEqual(rc, 0, err)
            received = self.assert_delivered_as_produced(srv, "bounces@example.com",
                                                         ["bob@example.org", "hidden@example.net"])
        self.assertIn(b"\r\nSubject: Monthly report\r\n", received)
        self.assertIn(b'filename="report.csv"', received)
        self.assertIn(b"\r\n.\r\nA lone dot above", received)

    def test_mutt_fails_when_a_recipient_is_refused(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, fault="rcpt-550:" + REFUSED) as srv:
            rc, _, err = self.mutt(srv, ["bob@example.org", REFUSED])
            self.assertNotEqual(rc, 0, err)
            self.assertEqual(srv.messages(), [])

    # ---- git send-email ----

    def make_patch(self):
        repo = os.path.join(self.dir, "repo")
        git = lambda *args: subprocess.run(["git", "-C", repo] + list(args), check=True, timeout=CLIENT_TIMEOUT,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           env=dict(os.environ, HOME=self.home))
        subprocess.run(["git", "init", "-q", repo], check=True, timeout=CLIENT_TIMEOUT,
                       stdin=subprocess.DEVNULL, env=dict(os.environ, HOME=self.home))
        git("config", "user.name", "Alice A")
        git("config", "user.email", "alice@example.com")
        with open(os.path.join(repo, "hello.c"), "w") as f:
            f.write("int main(void) { return 0; }\n")
        git("add", "hello.c")
        git("commit", "-q", "-m", "Add hello")
        with open(os.path.join(repo, "hello.c"), "w") as f:
            f.write("#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n")
        git("commit", "-q", "-a", "-m", "hello: say hello\n\nA body line.\n.\nAnd one after a lone dot.")
        return repo, git("format-patch", "-1", "-o", os.path.join(self.dir, "patches")).stdout.decode().strip()

    def git_send_email(self, srv, to):
        repo, patch = self.make_patch()
        command = " ".join([self.wrapper(BIN), "--sendmail"] + self.account_options(srv))
        return self.run_client(["git", "-C", repo, "send-email", "--sendmail-cmd=" + command, "--to", to, "--cc",
                                "carol@example.net", "--bcc", "dave@example.net", "--envelope-sender",
                                "patches@example.com", "--suppress-cc=self", "--confirm=never", "--quiet",
                                patch])

    def test_git_send_email_of_a_patch(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, _, err = self.git_send_email(srv, "bob@example.org")
            self.assertEqual(rc, 0, err)
            received = self.assert_delivered_as_produced(
                srv, "patches@example.com", ["bob@example.org", "carol@example.net", "dave@example.net"])
        self.assertIn(b"\r\nSubject: [PATCH] hello: say hello\r\n", received)
        self.assertIn(b'+int main(void) { puts("hello"); return 0; }\r\n', received)

    def test_git_send_email_fails_when_a_recipient_is_refused(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, fault="rcpt-550:" + REFUSED) as srv:
            rc, _, err = self.git_send_email(srv, REFUSED)
            self.assertNotEqual(rc, 0, err)
            self.assertEqual(srv.messages(), [])

    def test_git_send_email_never_takes_a_patch_address_for_an_option(self):
        # git send-email passes the patch's own To: addresses after -i, without "--": a crafted one
        # must neither run a command nor send the login to another server.
        pwned = os.path.join(self.dir, "pwned")
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv, \
                SmtpServer(certs(), tls="starttls", auth=AUTH) as other:
            for crafted in ("--password-cmd=touch${IFS}" + pwned, "--port=%d" % other.port):
                with self.subTest(crafted=crafted):
                    repo, patch = self.make_patch()
                    with open(patch) as f:
                        text = f.read()
                    with open(patch, "w") as f:
                        f.write(text.replace("\nSubject:", "\nTo: %s\nCc: bob@example.org\nSubject:" % crafted, 1))
                    command = " ".join([self.wrapper(BIN), "--sendmail"] + self.account_options(srv))
                    rc, _, err = self.run_client(["git", "-C", repo, "send-email", "--sendmail-cmd=" + command,
                                                  "--suppress-cc=self",
                                                  "--confirm=never", "--quiet", patch])
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn("after a sendmail flag", err)
                    self.assertFalse(os.path.exists(pwned))
                    shutil.rmtree(repo)
                    shutil.rmtree(os.path.dirname(patch))
            self.assertEqual(srv.messages(), [])
            self.assertEqual(other.messages(), [])
            self.assertEqual(other.commands(), [])

    # ---- s-nail ----

    def s_nail(self, srv, recipients):
        # mta-bcc-ok: s-nail leaves the Bcc line in the message, so qelmail must take it out.
        return self.run_client(
            ["s-nail", "-n", "-S", "mta=" + self.wrapper(self.sendmail), "-S", "mta-bcc-ok", "-S", "sendwait",
             "-S", "expandaddr=fail", "-r", "Alice A <alice@example.com>", "-s", "Backup done", "-b",
             "hidden@example.net"] + recipients,
            env=self.account_environment(srv), stdin=b"All good.\n\nSecond paragraph.\n")

    def test_s_nail_as_sendmail(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, _, err = self.s_nail(srv, ["bob@example.org"])
            self.assertEqual(rc, 0, err)
            self.assertIn(b"\nBcc: hidden@example.net\n", self.produced())
            received = self.assert_delivered_as_produced(srv, "alice@example.com",
                                                         ["bob@example.org", "hidden@example.net"])
        self.assertIn(b"\r\nSubject: Backup done\r\n", received)

    def test_s_nail_fails_when_a_recipient_is_refused(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, fault="rcpt-550:" + REFUSED) as srv:
            rc, _, err = self.s_nail(srv, ["bob@example.org", REFUSED])
            self.assertNotEqual(rc, 0, err)
            self.assertEqual(srv.messages(), [])

    # ---- the command line as cron, mail(1) and scripts use it ----

    def test_sendmail_command_lines(self):
        # label, arguments, message, envelope sender, envelope recipients, Date and Message-ID added
        cron = (b"From: root (Cron Daemon)\nTo: ops@example.org\nSubject: Cron <root@host> backup\n"
                b"MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n"
                b"X-Cron-Env: <SHELL=/bin/sh>\n\nbackup finished\n")
        with_bcc = (b"From: Alice <alice@example.com>\nTo: Bob <bob@example.org>, carol@example.net\n"
                    b"Cc: \"Smith, Dan\" <dan@example.net>\nBcc: eve@example.net,\n frank@example.net\n"
                    b"Subject: t\n\nBcc: in the body stays\n.\nend")
        # The body streams through in blocks: CR LF and bare LF lines across block ends, and a
        # header section of odd length so that CR and LF of one line end fall into two reads.
        big = (b"From: a@example.com\nTo: ops@example.org\nSubject: blocks\n\n" + b"\r\n" * 70000 +
               b"x\n" * 70000 + b"\xc3\xa9 no final line end")
        rows = [
            ("cron", ["-FCronDaemon", "-i", "-B8BITMIME", "-oem", "ops@example.org"], cron, USER,
             ["ops@example.org"], True),
            ("a body of many blocks", ["-i", "ops@example.org"], big, USER, ["ops@example.org"], True),
            ("-t with a Bcc line", ["-oi", "-t"], with_bcc, USER,
             ["bob@example.org", "carol@example.net", "dan@example.net", "eve@example.net",
              "frank@example.net"], True),
            ("-t and an operand, -f", ["-t", "-f", "bounces@example.com", "--", "gina@example.org"], with_bcc,
             "bounces@example.com", ["gina@example.org", "bob@example.org", "carol@example.net",
                                     "dan@example.net", "eve@example.net", "frank@example.net"], True),
        ]
        for label, args, message, sender, recipients, adds in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                with open(self.produced_file, "wb") as f:
                    f.write(message)
                rc, out, err = self.run_client([self.sendmail] + args, env=self.account_environment(srv),
                                               stdin=message)
                self.assertEqual((rc, out, err), (0, b"", ""))
                [(received, envelope)] = srv.messages()
                self.assertEqual(added_standard_fields(self, received) if adds else received,
                                 expected_bytes(message))
                self.assertEqual((envelope["mail_from"], envelope["rcpt_tos"]), (sender, recipients))

    def test_header_settings(self):
        # label, settings (options before the sendmail flags; "file:" rows are accounts-file keys),
        # the header fields that reach the server by name (in order, values of those named in
        # `shown`), the envelope recipients
        message = (b"From: Mallory <mallory@example.net>\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n"
                   b"Message-ID: <old@example.net>\nTo: bob@example.org\nCc: carol@example.net\n"
                   b"Bcc: eve@example.net\nSubject: s\n\nbody\n")
        bare = b"To: bob@example.org\nSubject: s\n\nbody\n"
        everyone = ["bob@example.org", "carol@example.net", "eve@example.net"]
        rows = [
            ("defaults: Bcc out, nothing the message has is replaced", [], message,
             ["From", "Date", "Message-ID", "To", "Cc", "Subject"], {"From": "Mallory <mallory@example.net>"}),
            ("defaults on a bare message: From, Date and Message-ID added", [], bare,
             ["To", "Subject", "Date", "Message-ID", "From"], {"From": USER}),
            ("set-from-header on replaces the message's From", ["--set-from-header", "on"], message,
             ["Date", "Message-ID", "To", "Cc", "Subject", "From"], {"From": USER}),
            ("set-from-header off adds none", ["--set-from-header", "off"], bare,
             ["To", "Subject", "Date", "Message-ID"], {}),
            ("set-date-header and set-msgid-header off", ["--set-date-header", "off", "--set-msgid-header", "off"],
             bare, ["To", "Subject", "From"], {}),
            ("set-date-header and set-msgid-header on replace the message's",
             ["--set-date-header", "on", "--set-msgid-header", "on"], message,
             ["From", "To", "Cc", "Subject", "Date", "Message-ID"], {}),
            ("remove-bcc-headers off keeps Bcc", ["--remove-bcc-headers", "off"], message,
             ["From", "Date", "Message-ID", "To", "Cc", "Bcc", "Subject"], {"Bcc": "eve@example.net"}),
            ("undisclosed-recipients, from the accounts file", ["file:undisclosed-recipients = on\n"], message,
             ["From", "Date", "Message-ID", "Subject", "To"], {"To": "undisclosed-recipients:;"}),
        ]
        for label, settings, produced, names, shown in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                keys = "".join(k[5:] for k in settings if k.startswith("file:"))
                self.write_accounts_file(srv, "default", keys)
                options = [k for k in settings if not k.startswith("file:")]
                rc, out, err = self.run_client([self.sendmail] + options + ["-t"], stdin=produced)
                self.assertEqual((rc, out, err), (0, b"", ""))
                [(received, envelope)] = srv.messages()
                msg = email.message_from_bytes(received, policy=email.policy.SMTP)
                self.assertEqual(list(msg.keys()), names)
                for name, value in shown.items():
                    self.assertEqual(msg[name], value)
                if "Date" in names and produced is message and "--set-date-header" in options:
                    self.assertNotEqual(msg["Date"], "Mon, 1 Jan 2024 00:00:00 +0000")
                    self.assertNotEqual(msg["Message-ID"], "<old@example.net>")
                self.assertEqual(envelope["rcpt_tos"], everyone if produced is message else everyone[:1])

    def test_dsn_requests_go_only_where_the_server_announces_dsn(self):
        # label, server options, flags, the MAIL FROM parameters and the RCPT TO parameters on the
        # wire (SIZE= left out), a line of the -v trace
        message = b"From: alice@example.com\nTo: bob@example.org\nSubject: s\n\nbody\n"
        two = ["bob@example.org", "carol@example.net"]
        rows = [
            ("announced", ["--dsn"], ["-N", "failure,Delay", "-R", "hdrs", "-V", "q+1=2/x"], two,
             " RET=HDRS ENVID=q+2B1+3D2/x", " NOTIFY=FAILURE,DELAY", None),
            ("announced, pipelined", ["--dsn", "--pipelining"], ["-N", "never", "-V", "<id.7@host>"], two[:1],
             " ENVID=<id.7@host>", " NOTIFY=NEVER", None),
            ("announced, -N alone", ["--dsn"], ["-Nsuccess"], two, "", " NOTIFY=SUCCESS", None),
            ("announced, none asked", ["--dsn"], [], two[:1], "", "", None),
            ("announced, the settings", ["--dsn"], ["--dsn-notify", "success", "--dsn-return", "hdrs"], two[:1],
             " RET=HDRS", " NOTIFY=SUCCESS", None),
            ("announced, -N and -R beat the settings", ["--dsn"],
             ["--dsn-notify", "success", "--dsn-return", "hdrs", "-N", "delay", "-R", "full"], two[:1], " RET=FULL",
             " NOTIFY=DELAY", None),
            ("not announced", [], ["-N", "success", "-R", "full", "-V", "id1"], two, "", "", None),
            ("not announced, -v says so", ["--pipelining"], ["-v", "-N", "delay"], two[:1], "", "",
             "* the server does not announce DSN: NOTIFY, RET and ENVID are not sent"),
        ]
        for label, server_args, flags, recipients, mail_params, rcpt_params, trace in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH,
                                                 extra_args=server_args) as srv:
                settings = [f for i, f in enumerate(flags) if f.startswith("--") or flags[i - 1].startswith("--")]
                args = ([self.sendmail] + settings + ["-f", "bounces@example.com"]
                        + [f for f in flags if f not in settings] + ["--"] + recipients)
                rc, out, err = self.run_client(args, env=self.account_environment(srv), stdin=message)
                self.assertEqual((rc, out), (0, b""), err)
                if trace is None:
                    self.assertEqual(err, "")
                else:
                    self.assertIn(trace, err.splitlines())
                envelope_lines = [re.sub(r" SIZE=\d+", "", c) for c in srv.commands()
                                  if c.startswith(("MAIL ", "RCPT "))]
                self.assertEqual(envelope_lines, ["MAIL FROM:<bounces@example.com>" + mail_params]
                                 + ["RCPT TO:<%s>%s" % (r, rcpt_params) for r in recipients])
                [(received, envelope)] = srv.messages()
                self.assertEqual(added_standard_fields(self, received), expected_bytes(message))
                self.assertEqual(envelope["rcpt_tos"], recipients)
                if "--dsn" in server_args:
                    self.assertEqual(envelope["mail_dsn"], mail_params.split())
                    self.assertEqual(envelope["rcpt_options"], [rcpt_params.split()] * len(recipients))

    # ---- the queue: mail the server cannot take yet ----

    def test_without_a_queue_bp_lists_nothing_and_q_sends_nothing(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.write_accounts_file(srv, "work")
            rows = [(["-bp"], None), (["-q"], None), (["--list-queue"], None),
                    (["-q"], self.account_environment(srv)), (["--account", "work", "-q"], None)]
            for args, env in rows:
                with self.subTest(" ".join(args) + (" with an account" if env else "")):
                    self.assertEqual(self.run_client([self.sendmail] + args, env=env), (0, b"", ""))
            self.assertEqual(srv.commands(), [])

    def test_the_spool_file_leaves_nothing_behind(self):
        # label, options, message, exit status, the line, entries left in new/
        queue = os.path.join(self.dir, "queue")
        spool = os.path.join(self.dir, "spool")
        os.mkdir(spool)
        header = b"From: alice@example.com\nTo: bob@example.org\nSubject: s\n"
        rows = [
            ("body over the size limit", ["--max-size", "1K"], header + b"\n" + b"x" * 4096, 65,
             "standard input is larger than the size limit of 1 KiB, so no mail is sent", 0),
            ("header over the size limit", ["--max-size", "1K"], header + b"X-Long: " + b"y" * 4096, 65,
             "standard input is larger than the size limit of 1 KiB, so no mail is sent", 0),
            ("no header section: all of it the body", [], b"no header here\n\nbody\n", 0, "queued as ", 1),
            ("server down: queued", [], header + b"\nbody\n", 0, "queued as ", 1),
        ]
        for label, options, message, status, line, queued in rows:
            with self.subTest(label), dead_port() as sock:
                shutil.rmtree(queue, ignore_errors=True)
                down = ["--host", HOST, "--port", str(sock.getsockname()[1]), "--tls", "none"]
                rc, out, err = self.run_client([self.sendmail, "--queue", queue] + down + options + ["-oi", "-f", USER, "--",
                                               "bob@example.org"], env={"TMPDIR": spool}, stdin=message)
                self.assertEqual((rc, out), (status, b""), err)
                self.assertIn(line, err)
                self.assertEqual((os.listdir(os.path.join(queue, "tmp")), len(os.listdir(os.path.join(queue, "new"))),
                                  os.listdir(spool)), ([], queued, []))

    def test_queued_while_the_server_is_down_listed_by_bp_and_sent_by_q(self):
        queue = ["--queue", os.path.join(self.dir, "queue")]
        message = b"From: Alice <alice@example.com>\nTo: bob@example.org\nSubject: later\n\nfirst\n.\nlast\n"
        with dead_port() as sock:
            port = sock.getsockname()[1]
            down = self.account_options(down_server(sock))
            rc, out, err = self.run_client([self.sendmail] + queue + down + ["-oi", "--", "bob@example.org"],
                                           stdin=message)
            self.assertEqual((rc, out), (0, b""), err)
            [line] = err.splitlines()
            entry = QUEUED.match(line).group(1)
            # --due -q: queued a moment ago, not due yet, so not tried.
            rc, out, err = self.run_client([self.sendmail] + queue + down + ["--due", "-q"])
            self.assertEqual((rc, out, err), (75, b"", ""))
            # -q while the server is still down: the mail stays, and one line says why.
            rc, out, err = self.run_client([self.sendmail] + queue + down + ["-q"])
            self.assertEqual((rc, out), (75, b""), err)
            [line] = err.splitlines()
            self.assertIn(entry + " stays queued: ", line)
        rc, out, err = self.run_client([self.sendmail] + queue + ["-bp"])
        self.assertEqual((rc, err), (0, ""))
        [line] = out.decode().splitlines()
        self.assertRegex(line, r"^%s  age \d+s  attempts 2  to bob@example.org  \S" % re.escape(entry))
        with open(os.path.join(queue[1], "new", entry), "rb") as f:
            stored = f.read()

        # The server is back where the mail was queued for it.
        with SmtpServer(certs(), tls="starttls", auth=AUTH, port=port) as srv:
            rc, out, err = self.run_client([self.sendmail] + queue + self.account_options(srv) + ["-q"])
            self.assertEqual((rc, out, err), (0, b"", ""))
            [(received, envelope)] = srv.messages()
        self.assertTrue(stored.endswith(received), received)  # the bytes queued are the bytes sent
        self.assertEqual(added_standard_fields(self, received), expected_bytes(message))
        self.assertEqual((envelope["mail_from"], envelope["rcpt_tos"], envelope["auth_user"], envelope["tls"]),
                         (USER, ["bob@example.org"], USER, True))
        self.assertEqual(self.run_client([self.sendmail] + queue + ["-bp"]), (0, b"", ""))

    def test_standard_input_streams_to_the_server(self):
        # The first attempt streams standard input as it is read; only a retry or the queue keeps
        # it (a pipe as it goes, a regular file read again and checked). 3 MiB of text, more than
        # the first block: SIZE= only where its size is known (a regular file), a mail closed in
        # the middle of its data queued whole and later delivered as it was given.
        queue = os.path.join(self.dir, "queue")
        line = b"The quick brown fox jumps over the lazy dog, again and again.\n"
        message = (b"From: alice@example.com\nTo: bob@example.org\nSubject: big\n\n" +
                   line * ((3 << 20) // len(line)) + b"no line end")
        small = b"From: alice@example.com\nTo: bob@example.org\nSubject: small\n\nhi\n"
        path = os.path.join(self.dir, "message.eml")
        # label, input, from a file, options, fault, server options, exit status, SIZE=, MAIL
        # commands, delivered, queued, a fragment of the one line on standard error
        big = ["--size-limit", str(64 << 20)]  # the server announces SIZE
        rows = [
            ("pipe: no SIZE", message, False, [], None, big, 0, False, 1, 1, 0, None),
            ("regular file: SIZE", message, True, [], None, big, 0, True, 1, 1, 0, None),
            ("small pipe (one block): SIZE", small, False, [], None, big, 0, True, 1, 1, 0, None),
            ("pipe closed in the data: queued", message, False, ["--queue", queue], "close-in-data", big, 0, False,
             1, 0, 1, "queued as "),
            ("file closed in the data: queued", message, True, ["--queue", queue], "close-in-data", big, 0, True,
             1, 0, 1, "queued as "),
            ("pipe closed in the data once: retried", message, False, ["--retry", "1", "--quiet"],
             "close-in-data:1", big, 0, False, 2, 1, 0, None),
            ("file closed in the data once: retried", message, True, ["--retry", "1", "--quiet"],
             "close-in-data:1", big, 0, True, 2, 1, 0, None),
            ("pipe refused for good: not queued", message, False, ["--queue", queue], "data-554", big, 69, False,
             1, 0, 0, "554"),
            ("pipe over the server's SIZE", message, False, ["--queue", queue], None, ["--size-limit", "2000000"],
             65, False, 1, 0, 0, "larger than the server's limit of 2000000 bytes"),
            ("file over the server's SIZE", message, True, ["--queue", queue], None, ["--size-limit", "2000000"],
             65, True, 1, 0, 0, "larger than the server's limit of 2000000 bytes"),
        ]
        for label, stdin, from_file, options, fault, server, status, size, mails, delivered, queued, fragment in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH, fault=fault,
                                                 extra_args=server) as srv:
                shutil.rmtree(queue, ignore_errors=True)
                with open(path, "wb") as f:
                    f.write(stdin)
                rc, out, err = self.run_client([self.sendmail] + options + self.account_options(srv) +
                                               ["-f", USER, "--", "bob@example.org"], stdin=stdin,
                                               stdin_file=path if from_file else None)
                self.assertEqual((rc, out), (status, b""), err)
                self.assertEqual(len(err.splitlines()), 0 if fragment is None else 1, err)
                if fragment:
                    self.assertIn(fragment, err)
                commands = [c for c in srv.commands() if c.upper().startswith("MAIL FROM")]
                self.assertEqual(len(commands), mails, commands)
                received = [raw for raw, _ in srv.messages()]
                self.assertEqual(len(received), delivered)
                for raw in received:
                    self.assertEqual(added_standard_fields(self, raw), expected_bytes(stdin))
                # A retry sends the spool file, whose size is known.
                self.assertEqual([re.search(r" SIZE=\d+", c) is not None for c in commands],
                                 [size] + [True] * (mails - 1), commands)
                if size and delivered:  # the line end the end of data gives a last line is not counted
                    self.assertIn(" SIZE=%d" % (len(received[0]) - (0 if stdin.endswith(b"\n") else 2)), commands[0])
                new = os.listdir(os.path.join(queue, "new")) if os.path.isdir(queue) else []
                self.assertEqual(len(new), queued)
                port = srv.port
                if os.path.isdir(queue):
                    self.assertEqual(os.listdir(os.path.join(queue, "tmp")), [])
            if queued and len(new) == queued:
                # Delivered by a flush to the server it was queued for, byte for byte as queued.
                with open(os.path.join(queue, "new", new[0]), "rb") as f:
                    stored = f.read()
                with SmtpServer(certs(), tls="starttls", auth=AUTH, port=port) as srv:
                    rc, out, err = self.run_client([self.sendmail, "--queue", queue] + self.account_options(srv) +
                                                   ["-q"])
                    self.assertEqual((rc, out, err), (0, b"", ""))
                    [(raw, _)] = srv.messages()
                self.assertTrue(stored.endswith(raw))
                self.assertEqual(added_standard_fields(self, raw), expected_bytes(stdin))

    def test_dsn_requests_wait_in_the_queue_with_the_mail(self):
        queue = ["--queue", os.path.join(self.dir, "queue")]
        message = b"From: alice@example.com\nTo: bob@example.org\nSubject: later\n\nbody\n"
        with dead_port() as sock:
            port = sock.getsockname()[1]
            rc, out, err = self.run_client([self.sendmail] + queue + self.account_options(down_server(sock))
                                           + ["-N", "failure", "-R", "hdrs", "-V", "q=1", "bob@example.org"],
                                           stdin=message)
            self.assertEqual((rc, out), (0, b""), err)
            self.assertRegex(err, QUEUED)
        with SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=["--dsn"], port=port) as srv:
            rc, out, err = self.run_client([self.sendmail] + queue + self.account_options(srv) + ["-q"])
            self.assertEqual((rc, out, err), (0, b"", ""))
            [(_, envelope)] = srv.messages()
        self.assertEqual((envelope["mail_dsn"], envelope["rcpt_options"]),
                         (["RET=HDRS", "ENVID=q+3D1"], [["NOTIFY=FAILURE"]]))

    def test_mutt_is_told_success_when_its_mail_is_queued(self):
        # The queue and a retry from the accounts file. Without a queue, the same failure reaches
        # mutt as a failure: so its exit status 0 below does come from the queued mail.
        recipients = ["bob@example.org", "hidden@example.net"]
        for label, keys in (("no queue", "retry = 1\n"), ("queue", "queue = ~/queue\nretry = 1\n")):
            with self.subTest(label):
                with dead_port() as sock:
                    port = sock.getsockname()[1]
                    rc, _, err = self.mutt(down_server(sock), recipients[:1], keys=keys)
                if label == "no queue":
                    self.assertNotEqual(rc, 0, err)
                    continue
                self.assertEqual(rc, 0, err)
                rc, out, err = self.run_client([self.sendmail, "--account", "work", "-bp"])
                self.assertEqual((rc, err), (0, ""))
                [line] = out.decode().splitlines()
                self.assertIn("  attempts 2  to %s  " % ",".join(recipients), line)
                with SmtpServer(certs(), tls="starttls", auth=AUTH, port=port) as srv:
                    self.write_accounts_file(srv, "work", keys)
                    rc, out, err = self.run_client([self.sendmail, "--account", "work", "-q"])
                    self.assertEqual((rc, out, err), (0, b"", ""))
                    self.assert_delivered_as_produced(srv, "bounces@example.com", recipients)
                self.assertEqual(self.run_client([self.sendmail, "--account", "work", "-bp"]), (0, b"", ""))

    def test_refusals_send_nothing_and_say_one_line(self):
        # label, arguments, message, fault, exit status, fragment of the line
        message = b"From: alice@example.com\nTo: bob@example.org\nSubject: s\n\nbody\n"
        queue, open_queue = os.path.join(self.dir, "queue"), os.path.join(self.dir, "open-queue")
        os.mkdir(open_queue)
        os.chmod(open_queue, 0o777)
        rows = [
            ("unknown flag", ["-Y", "/tmp/log", "bob@example.org"], message, None, 64, "unknown sendmail flag -Y"),
            ("empty message", ["bob@example.org"], b"", None, 65, "empty"),
            ("no header section, so no To for -t", ["-t"], b"just a line\n", None, 64,
             "no recipients: the message has no header section, so no To, Cc or Bcc (line 1 is not a header field"),
            ("no recipients", ["-i"], message, None, 64, "no recipients"),
            ("an option for a composed mail", ["--subject", "x", "bob@example.org"], message, None, 64,
             "--subject has no meaning in sendmail mode"),
            ("a header line for a composed mail", ["--header", "X-Ticket: 1", "bob@example.org"], message, None,
             64, "--header has no meaning in sendmail mode"),
            ("smuggled envelope parameters", ["-t"], b"To: <bob@example.org> NOTIFY=SUCCESS\n\nbody\n", None,
             65, 'has text after an address: "NOTIFY=SUCCESS"'),
            ("a queue daemon", ["-q30m"], b"", None, 64, "-q30m is not supported"),
            ("-bp for an account that is not there", ["--account", "none", "-bp"], b"", None, 66,
             "cannot read accounts file"),
            ("-q with recipients", ["-q", "bob@example.org"], b"", None, 64, "-q takes no recipients"),
            ("-q with a new mail's options", ["--retry", "2", "-q"], b"", None, 64,
             "--retry has no use with --flush-queue"),
            ("a queue others can write", ["--queue", open_queue, "bob@example.org"], message, None, 73,
             "can be written by group or others"),
            ("-bp of a queue others can write", ["--queue", open_queue, "-bp"], b"", None, 73,
             "can be written by group or others"),
            ("a permanent refusal is not queued", ["--queue", queue, "bob@example.org", REFUSED], message,
             "rcpt-550:" + REFUSED, 69, REFUSED),
            ("refused recipient", ["bob@example.org", REFUSED], message, "rcpt-550:" + REFUSED, 69, REFUSED),
            ("temporary failure", ["bob@example.org"], message, "data-451", 75, "451"),
        ]
        for label, args, stdin, fault, status, fragment in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH, fault=fault) as srv:
                rc, out, err = self.run_client([self.sendmail] + args, env=self.account_environment(srv),
                                               stdin=stdin)
                self.assertEqual((rc, out), (status, b""), err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("qelmail: ") and fragment in lines[0], err)
                self.assertEqual(srv.messages(), [])
                if fault is None:
                    self.assertEqual(srv.commands(), [])
                self.assertEqual(os.listdir(open_queue), [])
        self.assertEqual(os.listdir(os.path.join(queue, "new")), [])


class Installation(unittest.TestCase):
    def test_install_puts_in_the_program_and_the_page_but_no_sendmail(self):
        build = os.path.dirname(os.path.abspath(BIN))
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")) or shutil.which("cmake") is None:
            self.skipTest("no CMake build directory next to " + BIN)
        with tempfile.TemporaryDirectory(prefix="qelmail-install-") as prefix:
            p = subprocess.run(["cmake", "--install", build, "--prefix", prefix], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
            self.assertEqual(p.returncode, 0, p.stderr)
            installed = [os.path.relpath(os.path.join(d, f), prefix) for d, _, files in os.walk(prefix) for f in files]
            self.assertIn("bin/qelmail", installed)
            self.assertEqual([f for f in installed if os.path.basename(f) == "sendmail"], [])
            [page] = [f for f in installed if f.endswith("man1/qelmail.1")]
            with open(os.path.join(prefix, page)) as f:
                self.assertIn(".SH SENDMAIL MODE", f.read())


if __name__ == "__main__":
    unittest.main()
