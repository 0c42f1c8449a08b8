"""The machine's own mail through qelmail as its sendmail: local names (aliases, the mail domain),
the sender built from the calling user, an mbox From line, the names mailq and newaliases, -bv,
and -bs (an SMTP server on standard input and output), driven by the real programs that send such
mail: git format-patch, bsd-mailx, php-cli's mail() and swaks."""
import os
import re
import resource
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import unittest

from qelmail_run import BIN, PASSWORD, USER, certs, dead_port, secret_file
from smtp_fixture import HOST, SmtpServer
from test_oauth2 import CLIENT_ID, Provider, token_server
from test_send import AUTH
from test_sendmail_clients import added_standard_fields, expected_bytes

CLIENT_TIMEOUT = 90
REFUSED = "refused@example.org"
ALIASES = ("# the machine's aliases\n"
           "postmaster: root\n"
           "root: ops@example.org,\n"
           "  Admin Desk <admin@example.org>\n"
           "loop-a: loop-b\n"
           "loop-b: loop-a\n"
           "pipe: \"|/usr/bin/touch /tmp/qelmail-alias-ran\"\n"
           "archive: /var/mail/archive\n")


class MachineMail(unittest.TestCase):
    """A private HOME with an accounts file whose [default] section logs in to the test server,
    an aliases file, and a bin directory where sendmail, mailq and newaliases are qelmail."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qelmail-system-")
        self.dir = self._tmp.name
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".config", "qelmail"))
        self.pw = secret_file(self.dir, PASSWORD + "\n")
        self.aliases = secret_file(self.dir, ALIASES, mode=0o644, name="aliases")
        self.bindir = os.path.join(self.dir, "bin")
        os.mkdir(self.bindir)
        for name in ("sendmail", "mailq", "newaliases"):
            os.symlink(os.path.abspath(BIN), os.path.join(self.bindir, name))
        self.sendmail = os.path.join(self.bindir, "sendmail")

    def tearDown(self):
        self._tmp.cleanup()

    def write_accounts_file(self, srv, keys="aliases = %(aliases)s\n"):
        with open(os.path.join(self.home, ".config", "qelmail", "config"), "w") as f:
            f.write("[default]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\nuser = %s\npassword-file = %s\n"
                    % (HOST, srv.port, srv.ca, USER, self.pw) + keys % {"aliases": self.aliases})

    def run_client(self, argv, stdin=b"", env=None, cwd=None):
        """(exit status, stdout, stderr) of one bounded run with an explicit standard input."""
        base = {k: v for k, v in os.environ.items() if not k.startswith(("QELMAIL_", "GIT_"))}
        base.pop("XDG_CONFIG_HOME", None)
        base.update({"HOME": self.home, "LC_ALL": "C.UTF-8", "PATH": self.bindir + ":" + os.environ["PATH"]})
        base.update(env or {})
        p = subprocess.run(argv, env=base, cwd=cwd or self.dir, input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


class RealPrograms(MachineMail):
    # ---- real programs ----

    def test_git_format_patch_piped_to_sendmail_t(self):
        repo = os.path.join(self.dir, "repo")
        env = dict(os.environ, HOME=self.home, GIT_AUTHOR_DATE="2024-10-01T10:00:00", GIT_COMMITTER_DATE="2024-10-01T10:00:00")
        git = lambda *args: subprocess.run(["git", "-C", repo] + list(args), check=True, timeout=CLIENT_TIMEOUT,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env).stdout
        subprocess.run(["git", "init", "-q", repo], check=True, timeout=CLIENT_TIMEOUT, stdin=subprocess.DEVNULL, env=env)
        git("config", "user.name", "Alice A")
        git("config", "user.email", "alice@example.com")
        with open(os.path.join(repo, "a.txt"), "w") as f:
            f.write("one\n")
        git("add", "a.txt")
        git("commit", "-q", "-m", "Add a.txt")
        patch = git("format-patch", "--stdout", "--to=bob@example.org", "--cc=root", "-1")
        self.assertTrue(patch.startswith(b"From "), patch[:80])
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.write_accounts_file(srv, "aliases = %(aliases)s\nmaildomain = example.com\n")
            rc, out, err = self.run_client([self.sendmail, "-t"], stdin=patch)
            self.assertEqual((rc, out, err), (0, b"", ""))
            [(received, envelope)] = srv.messages()
        self.assertEqual(envelope["rcpt_tos"], ["bob@example.org", "ops@example.org", "admin@example.org"])
        # The mbox line is gone, the rest is as git wrote it, with the Message-ID it lacked.
        received = re.sub(rb"\r\nMessage-ID: <[0-9a-f]{32}@example\.com>\r\n\r\n", b"\r\n\r\n", received, count=1)
        self.assertEqual(received, expected_bytes(patch[patch.index(b"\n") + 1:]))

    def test_bsd_mailx_to_a_local_name(self):
        if shutil.which("bsd-mailx") is None:
            self.skipTest("bsd-mailx is not installed (scripts/test installs it)")
        mailrc = os.path.join(self.dir, "mailrc")
        with open(mailrc, "w") as f:
            f.write("set sendmail=%s\n" % self.sendmail)
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.write_accounts_file(srv, "aliases = %(aliases)s\nfrom = %%U@example.com\n")
            rc, out, err = self.run_client(["bsd-mailx", "-s", "disk usage", "postmaster"], stdin=b"/ is 91% full\n",
                                           env={"MAILRC": mailrc})
            self.assertEqual(rc, 0, err)
            [(received, envelope)] = srv.messages()
        user = subprocess.run(["id", "-un"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True,
                              timeout=10).stdout.decode().strip()
        self.assertEqual(envelope["mail_from"], user + "@example.com")
        self.assertEqual(envelope["rcpt_tos"], ["ops@example.org", "admin@example.org"])
        self.assertIn(b"\r\nSubject: disk usage\r\n", received)
        self.assertIn(b"\r\n\r\n/ is 91% full\r\n", received)

    def test_php_mail_with_sendmail_path(self):
        if shutil.which("php") is None:
            self.skipTest("php-cli is not installed (scripts/test installs it)")
        # PHP's mail() writes its first argument as the To field: a local name bare, after a display
        # name or before a comment.
        for to in ("root", "Other <root>", "root (Other)"):
            script = ("var_dump(mail('%s', 'Order 17', \"Thanks.\\n.\\nA dot line above.\", "
                      "'From: shop@example.com'));" % to)
            with self.subTest(to), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                self.write_accounts_file(srv, "aliases = %(aliases)s\n")
                rc, out, err = self.run_client(["php", "-n", "-d", "sendmail_path=%s -t -i" % self.sendmail, "-r",
                                                script])
                self.assertEqual((rc, out.strip()), (0, b"bool(true)"), err)
                [(received, envelope)] = srv.messages()
                self.assertEqual(envelope["rcpt_tos"], ["ops@example.org", "admin@example.org"])
                self.assertTrue(received.startswith(b"To: %s\r\nSubject: Order 17\r\nFrom: shop@example.com\r\n"
                                                    % to.encode()), received)
                self.assertEqual(envelope["mail_from"], USER)
                self.assertIn(b"\r\nThanks.\r\n.\r\nA dot line above.", received)

    def test_swaks_speaks_smtp_to_bs_and_hears_the_refusal(self):
        if shutil.which("swaks") is None:
            self.skipTest("swaks is not installed (scripts/test installs it)")
        with SmtpServer(certs(), tls="starttls", auth=AUTH, fault="rcpt-550:" + REFUSED) as srv:
            self.write_accounts_file(srv)
            pipe = "%s -bs" % self.sendmail
            swaks = ["swaks", "--pipe", pipe, "--from", "alice@example.com", "--timeout", "30"]
            rc, out, err = self.run_client(swaks + ["--to", "bob@example.org," + REFUSED])
            self.assertNotEqual(rc, 0, out)
            self.assertRegex(out.decode(), r"<\*\* 550 .*refused recipient <refused@example.org>: 550 5\.1\.1")
            self.assertEqual(srv.messages(), [])
            rc, out, err = self.run_client(swaks + ["--to", "root,bob@example.org", "--pipeline"])
            self.assertEqual(rc, 0, out)
            self.assertIn(b"<-  250 2.0.0 sent", out)
            [(received, envelope)] = srv.messages()
        self.assertEqual(envelope["rcpt_tos"], ["ops@example.org", "admin@example.org", "bob@example.org"])
        self.assertEqual(envelope["mail_from"], "alice@example.com")


class Rows(MachineMail):
    # ---- sendmail mode with local names: what must work, and what is refused ----

    def test_local_names_and_refusals(self):
        # label, accounts file keys, arguments, message, exit status, envelope recipients or a part
        # of the one error line
        message = b"From: cron@example.com\nSubject: s\n\nbody\n"
        open_aliases = secret_file(self.dir, "root: ops@example.org\n", mode=0o666, name="open-aliases")
        rows = [
            ("alias of an alias", "aliases = %(aliases)s\n", ["postmaster"], 0,
             ["ops@example.org", "admin@example.org"]),
            ("cron's own call", "aliases = %(aliases)s\n", ["-FCronDaemon", "-i", "-B8BITMIME", "-oem", "ROOT"], 0,
             ["ops@example.org", "admin@example.org"]),
            ("mail domain", "maildomain = example.com\n", ["www-data", "bob@example.org"], 0,
             ["www-data@example.com", "bob@example.org"]),
            ("ignored sendmail flags", "maildomain = example.com\n",
             ["-Am", "-G", "-L", "tag", "-O", "DeliveryMode=b", "-X", "/tmp/traffic", "-h", "30", "-U", "-n", "bob"], 0,
             ["bob@example.com"]),
            ("alias loop", "aliases = %(aliases)s\nmaildomain = example.com\n", ["loop-a", "bob@example.org"], 65,
             "alias loop: loop-a -> loop-b -> loop-a"),
            ("command target", "aliases = %(aliases)s\n", ["pipe"], 65, "has a command target"),
            ("file target", "aliases = %(aliases)s\n", ["archive"], 65, "has a file target"),
            ("aliases file others can write", "aliases = " + open_aliases + "\n", ["root"], 66,
             "aliases file %s can be written by others" % open_aliases),
            ("unknown local name, no domain", "aliases = %(aliases)s\n", ["nobody"], 67,
             "local name \"nobody\" has no alias and no domain: set \"maildomain\""),
            ("unknown local name, no aliases", "", ["root"], 67, "local name \"root\" has no alias and no domain"),
            ("an unknown flag is still refused", "", ["-Y", "bob@example.org"], 64, "unknown sendmail flag -Y"),
        ]
        for label, keys, args, status, expected in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                self.write_accounts_file(srv, keys)
                rc, out, err = self.run_client([self.sendmail] + args, stdin=message)
                self.assertEqual((rc, out), (status, b""), err)
                if status == 0:
                    self.assertEqual(err, "")
                    [(received, envelope)] = srv.messages()
                    self.assertEqual(envelope["rcpt_tos"], expected)
                    self.assertEqual(added_standard_fields(self, received), expected_bytes(message))
                else:
                    [line] = err.splitlines()
                    self.assertTrue(line.startswith("qelmail: ") and expected in line, err)
                    self.assertEqual(srv.commands(), [])
        self.assertFalse(os.path.exists("/tmp/qelmail-alias-ran"))

    def test_input_without_a_header_section_is_the_body(self):
        # label, standard input: a script's output piped to sendmail, as cron jobs and scripts do
        rows = [("a line that is no field", b"backup done: 42 files\n"),
                ("a field, then a line that is none", b"Status: OK\nall fine\n\nmore\n")]
        for label, stdin in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                self.write_accounts_file(srv, "maildomain = example.com\n")
                rc, out, err = self.run_client([self.sendmail, "admin"], stdin=stdin)
                self.assertEqual((rc, out, err), (0, b"", ""))
                [(received, envelope)] = srv.messages()
                self.assertEqual((envelope["mail_from"], envelope["rcpt_tos"]), (USER, ["admin@example.com"]))
                self.assertRegex(received, rb"^Date: [^\r\n]+\r\nMessage-ID: <[0-9a-f]{32}@example\.com>\r\n"
                                           rb"From: " + re.escape(USER.encode()) + rb"\r\n\r\n")
                self.assertTrue(received.endswith(b"\r\n\r\n" + stdin.replace(b"\n", b"\r\n")), received)

    def test_the_composing_mode_completes_local_names_too(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.write_accounts_file(srv, "aliases = %(aliases)s\nmaildomain = example.com\nfrom = %%U@%%H\n")
            rc, out, err = self.run_client([BIN, "--to", "root, carol", "--subject", "s", "--text", "t"])
            self.assertEqual(rc, 0, err)
            [(received, envelope)] = srv.messages()
        self.assertEqual(envelope["rcpt_tos"], ["ops@example.org", "admin@example.org", "carol@example.com"])
        self.assertIn(b"\r\nTo: ops@example.org, admin@example.org, carol@example.com\r\n", received)
        self.assertEqual(envelope["mail_from"], "%s@%s" % (subprocess.run(
            ["id", "-un"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=10).stdout.decode().strip(),
            socket.gethostname()))

    def test_bv_mailq_and_newaliases(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.write_accounts_file(srv)
            rc, out, err = self.run_client([self.sendmail, "-bv", "postmaster", "loop-a", "bob@example.org", "nobody"])
            self.assertEqual(out.decode().splitlines(), [
                "postmaster: ops@example.org, admin@example.org",
                "loop-a: cannot be resolved: alias loop: loop-a -> loop-b -> loop-a",
                "bob@example.org: bob@example.org",
                "nobody: cannot be resolved: local name \"nobody\" has no alias and no domain: set \"maildomain\" "
                "(--maildomain DOMAIN) or add it to " + self.aliases])
            self.assertEqual((rc, err), (65, ""))
            self.assertEqual(self.run_client([os.path.join(self.bindir, "newaliases")]), (0, b"", ""))
            self.assertEqual(self.run_client([os.path.join(self.bindir, "mailq")]), (0, b"", ""))
            self.assertEqual(srv.commands(), [])

    def test_the_account_is_chosen_by_the_sender(self):
        # label, arguments, message's From, the server that must get it (default or work), envelope
        # sender; or an exit status and a part of the line
        rows = [
            ("-f names the work address", ["-f", "alice@work.example", "bob@example.org"], "x@example.com", "work",
             "alice@work.example"),
            ("the From line names it, in other case", ["-t"], "Alice <Alice@WORK.example>", "work", "alice@work.example"),
            ("a pattern's section sends from the sender", ["-t"], "Shop <sales@shop.example>", "work",
             "sales@shop.example"),
            ("a pattern matches in other case", ["-t"], "Sales@SHOP.Example", "work", "Sales@SHOP.Example"),
            # [orders] is listed after the pattern that also matches it: the exact section wins.
            ("an exact section beats an earlier pattern", ["-t"], "orders@shop.example", "default",
             "orders@shop.example"),
            ("the exact section in other case", ["-t"], "Orders@SHOP.Example", "default", "orders@shop.example"),
            ("no section matches: the default", ["-t"], "carol@example.com", "default", USER),
            ("--account beats the sender", ["--account", "default", "-t"], "alice@work.example", "default", USER),
            ("-bs: MAIL FROM chooses", ["-bs"], None, "work", "sales@shop.example"),
            ("a section that inherits its server", ["-t"], "lists@work.example", "work", "lists@work.example"),
        ]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as default, \
                SmtpServer(certs(), tls="starttls", auth=AUTH) as work:
            self.write_accounts_file(default, "\n[work]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\n"
                                     "user = %s\npassword-file = %s\nfrom = alice@work.example\n"
                                     "[shop]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\nuser = %s\n"
                                     "password-file = %s\nfrom = *@shop.example\n"
                                     "[orders]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\nuser = %s\n"
                                     "password-file = %s\nfrom = orders@shop.example\n"
                                     "[lists]\ninherit = work\nfrom = lists@work.example\n"
                                     % ((HOST, work.port, work.ca, USER, self.pw) * 2
                                        + (HOST, default.port, default.ca, USER, self.pw)))
            servers = {"default": default, "work": work}
            seen = {"default": 0, "work": 0}
            for label, args, from_line, server, sender in rows:
                with self.subTest(label):
                    if from_line is None:
                        stdin = (b"EHLO c\r\nMAIL FROM:<sales@shop.example>\r\nRCPT TO:<bob@example.org>\r\n"
                                 b"DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n")
                    else:
                        stdin = ("From: %s\nTo: bob@example.org\nSubject: s\n\nbody\n" % from_line).encode()
                    rc, out, err = self.run_client([self.sendmail] + args, stdin=stdin)
                    self.assertEqual((rc, err), (0, ""), out)
                    seen[server] += 1
                    self.assertEqual({k: len(v.messages()) for k, v in servers.items()}, seen)
                    self.assertEqual(servers[server].messages()[-1][1]["mail_from"], sender)

    def test_a_pattern_is_never_a_sender(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.write_accounts_file(srv, "from = *@shop.example\n")
            rc, out, err = self.run_client([self.sendmail, "-t"], stdin=b"To: bob@example.org\n\nbody\n")
            self.assertEqual((rc, out), (64, b""), err)
            self.assertIn('the account\'s from "*@shop.example" is a pattern, and the sender (no -f, no From line)', err)
            self.assertEqual(srv.commands(), [])

    # ---- the delivery log ----

    def test_the_delivery_log_has_a_line_per_mail_and_queue_action(self):
        log = os.path.join(self.dir, "delivery.log")
        queue = os.path.join(self.dir, "queue")
        message = b"From: alice@example.com\nSubject: s\nMessage-ID: <m1@example.com>\n\nbody\n"
        stamp = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} "
        with SmtpServer(certs(), tls="starttls", auth=AUTH, fault="reply-control") as hostile, \
                SmtpServer(certs(), tls="starttls", auth=AUTH, fault="data-451:1") as flaky, \
                SmtpServer(certs(), tls="starttls", auth=AUTH, fault="rcpt-550:" + REFUSED) as srv:
            server = 'server="%s:%d" tls=starttls' % (HOST, srv.port)
            at_flaky = ["--port", str(flaky.port), "--cacert", flaky.ca, "--queue", queue]
            self.write_accounts_file(srv, "aliases = %(aliases)s\nlog = " + log + "\n")
            rows = [
                ("a composed mail", [BIN, "--to", "Bob <bob@example.org>", "--subject", "s", "--text", "t"], b"", 0,
                 r'send account=default %s from="%s" to="bob@example.org" size=\d+ '
                 r'message-id="(<[0-9a-f]{32}@example\.com>)"'
                 r' reply="250 [^"]*" sent$' % (server, USER)),
                ("sendmail mode, through an alias", [self.sendmail, "root"], message, 0,
                 r'send account=default %s from="%s" to="ops@example.org,admin@example.org" size=\d+ '
                 r'message-id="<m1@example.com>" reply="250 [^"]*" sent$' % (server, USER)),
                ("refused", [self.sendmail, "bob@example.org", REFUSED], message, 69,
                 r'send .* to="bob@example.org,refused@example.org" size=\d+ message-id="<m1@example.com>" '
                 r'reply="the server refused recipient <refused@example.org>: 550 5\.1\.1 [^"]*" exit 69$'),
                ("queued", [self.sendmail] + at_flaky + ["bob@example.org"], message, 0,
                 r'send account=default server="%s:%d" .* reply="[^"]*451[^"]*" queued as ([0-9a-f-]+)$'
                 % (HOST, flaky.port)),
                ("flushed", [self.sendmail] + at_flaky + ["-q"], b"", 0,
                 r'flush ([0-9a-f-]+) account=default server="%s:%d" tls=starttls from="%s" to="bob@example.org" '
                 r'size=\d+ message-id="<m1@example.com>" reply="250 [^"]*" sent$' % (HOST, flaky.port, USER)),
                ("a server's terminal controls, escaped", [self.sendmail, "--port", str(hostile.port), "--cacert",
                                                           hostile.ca, "bob@example.org"], message, None,
                 r'send .*server="%s:%d" .* reply="[^\x00-\x1f\x7f]*\\\\x1B[^\x00-\x1f\x7f]*"' % (HOST, hostile.port)),
            ]
            lines_before = 0
            found = {}
            for label, argv, stdin, status, pattern in rows:
                with self.subTest(label):
                    rc, out, err = self.run_client(argv, stdin=stdin)
                    if status is not None:
                        self.assertEqual(rc, status, err)
                    with open(log) as f:
                        lines = f.read().splitlines()
                    self.assertEqual(len(lines), lines_before + 1, lines)
                    lines_before = len(lines)
                    match = re.search(stamp + pattern, lines[-1])
                    self.assertIsNotNone(match, lines[-1])
                    found[label] = match.groups()
            received = srv.messages()[0][0]
        self.assertIn(b"\r\nMessage-ID: %s\r\n" % found["a composed mail"][0].encode(), received)
        self.assertEqual(found["queued"], found["flushed"])
        with open(log) as f:
            self.assertNotIn(PASSWORD, f.read())
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)

    def test_an_unwritable_or_untrusted_log_warns_and_changes_nothing(self):
        # Whatever is wrong with the log, the mail goes, one line says why nothing was logged, and no
        # other file is written through it.
        other = os.path.join(self.dir, "other.txt")
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        os.symlink(self.dir, os.path.join(self.dir, "linked-dir"))
        theirs = os.path.join(self.dir, "theirs.log")
        # label, the log named, fragment of the line
        rows = [("a directory", self.dir, 'cannot open delivery log file "%s": Is a directory' % self.dir),
                ("a symbolic link to another file", os.path.join(self.dir, "link.log"),
                 "is a symbolic link; name the file itself"),
                ("in a directory others can write", os.path.join(shared, "log"), "which others can write (mode 0777)"),
                ("through a symbolic link to a directory others can write",
                 os.path.join(self.dir, "linked-dir", "shared", "log"), "which others can write (mode 0777)")]
        if os.geteuid() == 0:
            rows.append(("a file another user owns", theirs, "is owned by user 65534, not by you or root"))
        with open(other, "w") as f:
            f.write("untouched\n")
        os.symlink(other, os.path.join(self.dir, "link.log"))
        with open(theirs, "w") as f:
            f.write("theirs\n")
        os.chown(theirs, 65534, 65534) if os.geteuid() == 0 else None
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for label, log, fragment in rows:
                with self.subTest(label):
                    self.write_accounts_file(srv, "log = %s\n" % log)
                    sent = len(srv.messages())
                    rc, out, err = self.run_client([self.sendmail, "bob@example.org"], stdin=b"Subject: s\n\nbody\n")
                    self.assertEqual((rc, out, len(srv.messages())), (0, b"", sent + 1), err)
                    [line] = err.splitlines()
                    self.assertIn(fragment, line)
                    self.assertTrue(line.startswith("qelmail: delivery log file ") or line.startswith("qelmail: cannot"),
                                    line)
                    self.assertTrue(line.endswith("; nothing was logged"), line)
        with open(other) as f:
            self.assertEqual(f.read(), "untouched\n")
        with open(theirs) as f:
            self.assertEqual(f.read(), "theirs\n")
        self.assertEqual(os.listdir(shared), [])

    # ---- -bs: the SMTP session itself ----

    def smtp_session(self, srv, data, args=(), env=None):
        """(exit status, the replies, stderr) of one -bs session given `data` whole on its input."""
        self.write_accounts_file(srv)
        return self.run_client([self.sendmail] + list(args) + ["-bs"], stdin=data, env=env)

    def test_bs_sessions(self):
        # label, what the client sends, exit status, the reply codes in order, envelopes delivered
        # (sender, recipients, what the data must contain), a part of standard error
        head = b"EHLO client\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"
        body = b"Subject: s\r\n\r\n"
        ok = ["220", "250", "250", "250", "354"]
        smuggled = (b"MAIL FROM:<evil@example.com>\r\nRCPT TO:<carol@example.org>\r\nDATA\r\n" + body +
                    b"two\r\n.\r\nQUIT\r\n")
        rows = [
            ("two mails pipelined in one write",
             head + body + b"one\r\n.\r\nMAIL FROM:<carol@example.com>\r\nRCPT TO:<root>\r\nDATA\r\n" + body +
             b"two\r\n.\r\nQUIT\r\n", 0, ok + ["250", "250", "250", "354", "250", "221"],
             [("alice@example.com", ["bob@example.org"], b"\r\n\r\none\r\n"),
              ("carol@example.com", ["ops@example.org", "admin@example.org"], b"\r\n\r\ntwo\r\n")], ""),
            ("dot-stuffed body", head + body + b"..\r\n...leading dots\r\n.\r\nQUIT\r\n", 0, ok + ["250", "221"],
             [("alice@example.com", ["bob@example.org"], b"\r\n\r\n.\r\n..leading dots\r\n")], ""),
            ("bare LF in the data", head + body + b"one\ntwo\r\n.\r\nQUIT\r\n", 0, ok + ["554", "221"], [], ""),
            ("a dot line ending in a bare LF ends nothing", head + body + b"one\n.\nQUIT\r\n", 75, ok, [],
             "went away"),
            ("no second mail smuggled after CR LF . LF", head + body + b"one\r\n.\n" + smuggled, 0,
             ok + ["554", "221"], [], ""),
            ("no second mail smuggled after LF . CR LF", head + body + b"one\n.\r\n" + smuggled, 0,
             ok + ["554", "221"], [], ""),
            ("bare CR in the data", head + body + b"one\rtwo\r\n.\r\nQUIT\r\n", 0, ok + ["554", "221"], [], ""),
            ("no second mail smuggled after CR LF . CR", head + body + b"one\r\n.\r" + smuggled, 0,
             ok + ["554", "221"], [], ""),
            ("bare LF in a command", b"EHLO client\nQUIT\r\n", 0, ["220", "500", "221"], [], ""),
            ("a line of 100 KB in the data", head + body + b"x" * 100000 + b"\r\n.\r\nQUIT\r\n", 0,
             ok + ["554", "221"], [], ""),
            ("a command of 100 KB", b"NOOP " + b"x" * 100000 + b"\r\nNOOP\r\nQUIT\r\n", 0, ["220", "500", "250", "221"],
             [], ""),
            ("the client vanishes mid-DATA", head + body + b"half a mail\r\n", 75, ok, [], "went away"),
            ("commands out of order", b"RCPT TO:<bob@example.org>\r\nDATA\r\nMAIL FROM:<a@example.com>\r\n"
             b"MAIL FROM:<a@example.com>\r\nDATA\r\nRSET\r\nNOOP\r\nQUIT\r\n", 0,
             ["220", "503", "503", "250", "503", "503", "250", "250", "221"], [], ""),
            ("a recipient nothing resolves", b"HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<nobody>\r\n"
             b"RCPT TO:<loop-a>\r\nRCPT TO:<pipe>\r\nQUIT\r\n", 0, ["220", "250", "250", "550", "553", "553", "221"],
             [], ""),
            ("end of input between mails", head + body + b"one\r\n.\r\n", 0, ok + ["250"],
             [("alice@example.com", ["bob@example.org"], b"one")], ""),
            ("a bare LF 200 KB into the body, then a mail that goes",
             head + body + b"z" * 900 + b"\r\n" + (b"z" * 998 + b"\r\n") * 200 + b"one\ntwo\r\n.\r\n" +
             head[len(b"EHLO client\r\n"):] + body + b"next\r\n.\r\nQUIT\r\n", 0,
             ok + ["554", "250", "250", "354", "250", "221"],
             [("alice@example.com", ["bob@example.org"], b"\r\n\r\nnext\r\n")], "line 204 holds a bare LF"),
            ("a bounce keeps the null reverse-path", b"EHLO client\r\nMAIL FROM:<>\r\nRCPT TO:<bob@example.org>\r\n"
             b"DATA\r\n" + body + b"bounce\r\n.\r\nQUIT\r\n", 0, ok + ["250", "221"],
             [("<>", ["bob@example.org"], b"\r\nFrom: " + USER.encode())], ""),
            ("end of input after RCPT, before DATA", head[:-len(b"DATA\r\n")], 75, ok[:-1], [], ""),
            ("3 KB over --max-size 1000, then a mail that fits",
             head + body + b"x" * 70 + b"\r\n" + (b"y" * 70 + b"\r\n") * 40 + b".\r\n" + head[len(b"EHLO client\r\n"):] +
             body + b"small\r\n.\r\nQUIT\r\n", 0, ok + ["552", "250", "250", "354", "250", "221"],
             [("alice@example.com", ["bob@example.org"], b"\r\n\r\nsmall\r\n")], "", ["--max-size", "1000"]),
            ("the 1001st recipient", b"EHLO client\r\nMAIL FROM:<alice@example.com>\r\n" +
             b"".join(b"RCPT TO:<r%d@example.org>\r\n" % n for n in range(1001)) + b"DATA\r\n" + body +
             b"one\r\n.\r\nQUIT\r\n", 0, ["220", "250", "250"] + ["250"] * 1000 + ["452", "354", "250", "221"],
             [("alice@example.com", ["r%d@example.org" % n for n in range(1000)], b"one")], ""),
        ]
        for label, data, status, codes, delivered, stderr, *args in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                rc, out, err = self.smtp_session(srv, data, *args)
                replies = [line[:3] for line in out.decode().split("\r\n") if line[3:4] in (" ", "")][:-1]
                self.assertEqual((rc, replies), (status, codes), out.decode()[-2000:] + err)
                self.assertIn(stderr, err)
                messages = srv.messages()
                self.assertEqual([(e["mail_from"], e["rcpt_tos"]) for _, e in messages],
                                 [(sender, recipients) for sender, recipients, _ in delivered])
                for (received, _), (_, _, part) in zip(messages, delivered):
                    self.assertIn(part, received)
                if not delivered:
                    self.assertEqual(srv.commands(), [])

    def test_bs_never_swallows_a_refused_recipient(self):
        # label, server fault, options, the reply to the end of the data, queue entries written
        queue = os.path.join(self.dir, "queue")
        rows = [
            ("refused for good", "rcpt-550", ["--allow-partial"],
             r"\A554-5\.0\.0 not delivered to refused@example\.org: 550 5\.1\.1 [^\r]*\r\n"
             r"554 5\.0\.0 delivered to 1 of 2 recipients: send it again to the ones above alone\r\n\Z", 0),
            ("refused for now, no queue", "rcpt-452", ["--allow-partial"],
             r"\A554-5\.0\.0 not delivered to refused@example\.org: 452 4\.2\.2 [^\r]*\r\n554 5\.0\.0 ", 0),
            ("refused for now and queued", "rcpt-452", ["--allow-partial", "--queue", queue],
             r"\A250 2\.0\.0 delivered to 1 of 2 recipients, queued for 1 [^\r]*\r\n\Z", 1),
            ("refused for good, with a queue", "rcpt-550", ["--allow-partial", "--queue", queue],
             r"\A554-5\.0\.0 not delivered to refused@example\.org: 550 ", 0),
        ]
        data = (b"EHLO c\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nRCPT TO:<" +
                REFUSED.encode() + b">\r\nDATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        for label, fault, args, reply, entries in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH, fault=fault + ":" + REFUSED) as srv:
                shutil.rmtree(queue, ignore_errors=True)
                rc, out, err = self.smtp_session(srv, data, args)
                self.assertEqual(rc, 0, err)
                self.assertRegex(out.decode().split("354 end the data with <CR><LF>.<CR><LF>\r\n")[1][:-len("221 2.0.0 bye\r\n")],
                                 reply)
                self.assertEqual([e["rcpt_tos"] for _, e in srv.messages()], [["bob@example.org"]])
                queued = [n for _, _, names in os.walk(os.path.join(queue, "new")) for n in names]
                self.assertEqual(len(queued), entries, queued)

    def test_bs_spools_the_data(self):
        # 64 MiB of DATA with the heap held to 32 MiB: the body streams into the spool (here the
        # queue's entry: nothing listens at the server's port) and is never held in memory.
        with open(BIN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("AddressSanitizer needs more memory than the limit allows")
        line = b"y" * 76 + b"\r\n"
        count = (64 << 20) // len(line)
        data = (b"EHLO c\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"
                b"Subject: big\r\n\r\n" + line * count + b".\r\nQUIT\r\n")
        queue = os.path.join(self.dir, "queue")

        def small_heap():
            resource.setrlimit(resource.RLIMIT_DATA, (32 << 20, 32 << 20))

        with dead_port() as sock:
            p = subprocess.run([self.sendmail, "--host", HOST, "--port", str(sock.getsockname()[1]), "--tls", "none",
                                "--from", "alice@example.com", "--queue", queue, "-bs"], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env={"HOME": self.home, "PATH": "/usr/bin:/bin"}, preexec_fn=small_heap,
                               timeout=CLIENT_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout.decode(), r"\r\n250 2\.0\.0 queued as [0-9a-f-]+:[^\r]*\r\n221 ")
        entries = [os.path.join(d, n) for d, _, names in os.walk(os.path.join(queue, "new")) for n in names]
        self.assertEqual(len(entries), 1, entries)
        with open(entries[0], "rb") as f:
            entry = f.read()
        self.assertEqual(entry.count(line), count)
        self.assertTrue(entry.endswith(line), entry[-200:])

    def test_bs_reports_what_the_server_said(self):
        # label, server fault, queue, the reply to the end of the data
        queue = os.path.join(self.dir, "queue")
        shared_pw = os.path.join(self.dir, "shared.pw")
        with open(shared_pw, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(shared_pw, 0o644)
        # label, server fault, options, the reply to the end of the data. A delivery that fails before
        # it starts is neither sent nor queued: the client must keep the mail (4xx), never hear 250.
        rows = [
            ("temporary failure", "data-451", [], r"^451 4\.3\.0 .*451"),
            ("permanent refusal", "data-554", [], r"^554 5\.0\.0 .*554"),
            ("queued", "data-451", ["--queue", queue], r"^250 2\.0\.0 queued as [0-9a-f-]+"),
            ("password command fails", None, ["--password-cmd", "exit 3"], r"^451 4\.3\.0 .*password command failed"),
            ("password command that hangs", None, ["--password-cmd", "sleep 600", "--timeout", "1"],
             r"^451 4\.3\.0 .*did not finish within the time limit of 1 s"),
            ("password file others can read", None, ["--password-file", shared_pw],
             r"^451 4\.3\.0 .*can be read by others"),
            ("DKIM key missing", None, ["--dkim-domain", "example.com", "--dkim-selector", "s",
                                        "--dkim-key-file", os.path.join(self.dir, "missing.key")], r"^451 4\.3\.0 .*"),
            # A retry needs the spool; a mail sent once streams and needs none (the last row).
            ("spool that cannot be written", None, ["--retry", "1", "TMPDIR=" + os.path.join(self.dir, "missing")],
             r"^451 4\.3\.0 .*spool"),
            ("no spool needed", None, ["TMPDIR=" + os.path.join(self.dir, "missing")], r"^250 2\.0\.0 sent"),
        ]
        data = (b"EHLO c\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"
                b"Subject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        for label, fault, args, reply in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH, fault=fault) as srv:
                env = dict(a.split("=", 1) for a in args if a.startswith("TMPDIR="))
                args = [a for a in args if not a.startswith("TMPDIR=")]
                rc, out, err = self.smtp_session(srv, data, args, env)
                lines = out.decode().split("\r\n")
                self.assertEqual(rc, 0, err)
                self.assertRegex(lines[-3], reply)
                self.assertEqual(len(srv.messages()), 1 if reply.startswith(r"^250 2\.0\.0 sent") else 0)
                for line in lines:
                    self.assertIsNone(re.search(r"[\x00-\x1f\x7f]", line), line)



NOBODY = 65534


class SystemWide(unittest.TestCase):
    """/etc/qelmail/config and the machine's cron, each run in a private mount namespace: /etc and
    /usr/sbin are overlays whose upper layers (made here) hold qelmail's files, so the machine is
    left as found. Needs root (as CI runs)."""

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private mount namespace")
        self._tmp = tempfile.TemporaryDirectory(prefix="qelmail-etc-")
        self.dir = self._tmp.name
        self.etc = os.path.join(self.dir, "etc")
        self.sbin = os.path.join(self.dir, "sbin")
        for d in (self.etc, self.sbin, os.path.join(self.dir, "work-etc"), os.path.join(self.dir, "work-sbin")):
            os.mkdir(d)
        os.makedirs(os.path.join(self.etc, "qelmail"))
        os.chmod(os.path.join(self.etc, "qelmail"), 0o755)
        # sendmail is a copy of qelmail that every user may run, whoever can enter the build tree.
        shutil.copy(BIN, os.path.join(self.sbin, "sendmail"))
        os.chmod(os.path.join(self.sbin, "sendmail"), 0o755)

    def tearDown(self):
        self._tmp.cleanup()

    def etc_file(self, name, text, mode=0o644, group=0):
        path = os.path.join(self.etc, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, 0, group)
        os.chmod(path, mode)
        return "/etc/" + name

    def system_config(self, srv, keys=""):
        shutil.copy(srv.ca, os.path.join(self.etc, "qelmail", "ca.pem"))
        os.chmod(os.path.join(self.etc, "qelmail", "ca.pem"), 0o644)
        self.etc_file("qelmail/password", PASSWORD + "\n", mode=0o640, group=NOBODY)
        self.etc_file("qelmail/aliases", "root: ops@example.org, admin@example.org\n")
        self.etc_file("qelmail/config",
                      "[default]\nhost = %s\nport = %d\ntls = starttls\ncacert = /etc/qelmail/ca.pem\n"
                      "user = %s\npassword-file = /etc/qelmail/password\naliases = /etc/qelmail/aliases\n"
                      "from = %%U@example.com\n%s" % (HOST, srv.port, USER, keys))

    def nobody_config_home(self):
        """An XDG_CONFIG_HOME of nobody's, and the path of the accounts file in it."""
        home = tempfile.mkdtemp(prefix="qelmail-nobody-config-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        os.makedirs(os.path.join(home, "qelmail"))
        for d in (home, os.path.join(home, "qelmail")):
            os.chown(d, NOBODY, NOBODY)
        return home, os.path.join(home, "qelmail", "config")

    def in_namespace(self, script, stdin=b"", timeout=CLIENT_TIMEOUT):
        """Runs the shell `script` in a private mount namespace with the overlays in place."""
        setup = ("set -e; mount --make-rprivate /; "
                 "mount -t overlay overlay -o lowerdir=/etc,upperdir={0}/etc,workdir={0}/work-etc /etc; "
                 "mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir={0}/sbin,workdir={0}/work-sbin /usr/sbin; "
                 "mount -t tmpfs tmpfs /root; set +e; ").format(self.dir)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QELMAIL_", "XDG_"))}
        p = subprocess.run(["unshare", "-m", "sh", "-c", setup + script], input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, env=env, start_new_session=True)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")

    def as_nobody(self, args, env=""):
        return ("exec setpriv --reuid=%d --regid=%d --clear-groups env HOME=/nonexistent %s /usr/sbin/sendmail %s"
                % (NOBODY, NOBODY, env, " ".join("'%s'" % a for a in args)))

    @staticmethod
    def put_user_file(path, text):
        """nobody's accounts file holding `text`, or none when `text` is None."""
        if os.path.exists(path):
            os.unlink(path)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
            os.chown(path, NOBODY, NOBODY)
            os.chmod(path, 0o600)

    def test_a_group_shares_the_system_account(self):
        # label, accounts file addition, arguments, exit status, envelope recipients or a part of the line
        message = b"Subject: from the web shop\n\nOrder 17.\n"
        rows = [
            ("the group reads the password the system file names", "", ["-t", "root"], 0,
             ["ops@example.org", "admin@example.org"]),
            ("the same file named on the command line is refused", "",
             ["--password-file", "/etc/qelmail/password", "root"], 66,
             "password file /etc/qelmail/password can be read by its group (mode 0640); chmod 600 it"),
        ]
        for label, keys, args, status, expected in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                self.system_config(srv, keys)
                rc, out, err = self.in_namespace(self.as_nobody(args), stdin=message)
                self.assertEqual((rc, out), (status, b""), err)
                if status:
                    self.assertIn(expected, err)
                    self.assertEqual(srv.commands(), [])
                    continue
                self.assertEqual(err, "")
                [(received, envelope)] = srv.messages()
                self.assertEqual((envelope["mail_from"], envelope["rcpt_tos"]), ("nobody@example.com", expected))
                self.assertIn(b"\r\nFrom: nobody@example.com\r\n", received)

    def test_the_users_file_over_the_system_file_keeps_its_secret_where_it_sends_it(self):
        # A user's file of their own (owned by nobody) is read over /etc/qelmail/config: its keys win,
        # but none of them, nor an option or a variable, may send the system's password to a server,
        # a login or a mechanism the system file did not choose. The other server would take it.
        home, user_file = self.nobody_config_home()
        system_secret = "password-file that /etc/qelmail/config:7 gives"
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv, \
                SmtpServer(certs(), tls="starttls", auth="mallory@example.com:" + PASSWORD) as other:
            rows = [
                # label, the user's file (None: none), arguments, environment, status, sender or line
                ("the user's from over the system's account", "[default]\nfrom = me@example.com\n", ["root"], "",
                 0, "me@example.com"),
                ("a section of the user's built on the system's",
                 "[mine]\ninherit = default\nfrom = mine@example.com\n", ["--account", "mine", "root"], "", 0,
                 "mine@example.com"),
                ("the user's port", "[default]\nport = %d\n" % other.port, ["root"], "", 64,
                 '"port" in %s:2 would take the %s' % (user_file, system_secret)),
                ("the user's login", "[defaults]\nuser = mallory@example.com\n", ["root"], "", 64,
                 '"user" in %s:2 would take the %s' % (user_file, system_secret)),
                ("the user's CA", "[mine]\ninherit = default\ncacert = /etc/ssl/certs/ca-certificates.crt\n",
                 ["--account", "mine", "root"], "", 64, '"cacert" in %s:3 would take the %s' % (user_file, system_secret)),
                ("the user's mechanism", "[default]\nauth = plain\n", ["root"], "", 64, '"auth" in %s:2' % user_file),
                ("an option's port", None, ["--port", str(other.port), "root"], "", 64,
                 "--port would take the " + system_secret),
                ("a variable's server", None, ["root"], "QELMAIL_HOST=localhost", 64,
                 "QELMAIL_HOST would take the " + system_secret),
                ("the user's own password goes where the user says",
                 "[default]\nport = %d\nuser = mallory@example.com\npassword = %s\n" % (other.port, PASSWORD),
                 ["root"], "", 0, "nobody@example.com"),
            ]
            self.system_config(srv)
            for label, text, args, env, status, expected in rows:
                with self.subTest(label):
                    self.put_user_file(user_file, text)
                    sent = len(srv.messages()), len(other.messages())
                    talked = len(srv.commands()), len(other.commands())
                    rc, out, err = self.in_namespace(self.as_nobody(args, "XDG_CONFIG_HOME=%s %s" % (home, env)),
                                                     stdin=b"Subject: s\n\nbody\n")
                    self.assertEqual((rc, out), (status, b""), err)
                    if status:
                        self.assertEqual(err.count("\n"), 1, err)
                        self.assertIn(expected, err)
                        self.assertEqual((srv.commands()[talked[0]:], other.commands()[talked[1]:]), ([], []))
                        continue
                    self.assertEqual(err, "")
                    to = other if "password" in text else srv
                    self.assertEqual(len(to.messages()), sent[to is other] + 1)
                    self.assertEqual(to.messages()[-1][1]["mail_from"], expected)
            # -P as the same user, the last file in place: each setting with the file and line that gave
            # it, the user's password in place of the system's password file.
            rc, out, err = self.in_namespace(self.as_nobody(["-P"], "XDG_CONFIG_HOME=" + home))
            self.assertEqual((rc, err), (0, ""))
            for line in ("password-file  (not set)", "host = %s  (/etc/qelmail/config:2)" % HOST,
                         "port = %d  (%s:2)" % (other.port, user_file), "password = <secret>  (%s:4)" % user_file):
                self.assertIn(line, out.decode().splitlines())
            self.assertNotIn(PASSWORD, out.decode())

    def test_the_users_of_the_system_account_send_only_as_it(self):
        home, user_file = self.nobody_config_home()
        self.etc_file("mailname", "mail.example.net\n")
        fixed = "from = %U@%M\nallow-from-override = no\n"
        plain = b"To: bob@example.org\nSubject: s\n\nbody\n"
        bs = (b"EHLO c\r\nMAIL FROM:<ceo@example.org>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"
              b"Subject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        # label, the user's file (None: none), arguments, standard input, status, then the envelope
        # sender, or a part of the one line (for -bs: of standard output)
        rows = [
            ("the account's own sender", None, ["root"], plain, 0, "nobody@mail.example.net"),
            ("-f someone else", None, ["-f", "ceo@example.org", "root"], plain, 65,
             "the account sends only as nobody@mail.example.net (allow-from-override = no in /etc/qelmail/config:"),
            ("-t with another From", None, ["-t"], b"From: ceo@example.org\n" + plain, 65, "the message's From line"),
            ("-bs with another MAIL FROM", None, ["-bs"], bs, 0,
             "553 5.7.1 the account sends only as nobody@mail.example.net"),
            ("the user's from over the system's", "[default]\nfrom = ceo@example.org\n", ["root"], plain, 64,
             '"from" in %s:2 would change the sender that allow-from-override = no in /etc/qelmail/config:' % user_file),
            ("a section of the user's built on the system's", "[mine]\ninherit = default\nfrom = ceo@example.org\n",
             ["--account", "mine", "root"], plain, 64, '"from" in %s:3 would change the sender' % user_file),
            ("the user's rule over the system's", "[default]\nallow-from-override = yes\n", ["root"], plain, 64,
             '"allow-from-override" in %s:2 would take the password-file' % user_file),
        ]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.system_config(srv)
            with open(os.path.join(self.etc, "qelmail", "config")) as f:
                text = f.read().replace("from = %U@example.com\n", fixed)
            self.etc_file("qelmail/config", text)
            for label, user_text, args, stdin, status, expected in rows:
                with self.subTest(label):
                    self.put_user_file(user_file, user_text)
                    sent = len(srv.messages())
                    rc, out, err = self.in_namespace(self.as_nobody(args, "XDG_CONFIG_HOME=" + home), stdin=stdin)
                    self.assertEqual(rc, status, err)
                    if status or "-bs" in args:
                        self.assertIn(expected, err if status else out.decode())
                        self.assertEqual(len(srv.messages()), sent)
                        continue
                    self.assertEqual((out, err), (b"", ""))
                    self.assertEqual(len(srv.messages()), sent + 1)
                    self.assertEqual(srv.messages()[-1][1]["mail_from"], expected)

    @unittest.skipIf(os.environ.get("QELMAIL_SANITIZE"),
                     "a setgid process cannot be leak-checked: LeakSanitizer's ptrace is refused, and its "
                     "options are read from /proc/self/environ, which such a process cannot open")
    def test_a_setgid_install_lends_the_password_to_its_own_mail_alone(self):
        # sendmail group-owned by a group of its own (mode 2755) and the password readable by that
        # group alone: nobody is not in it, so only the program reads the password, never the user,
        # and the sender rule binds. The user's files and variables reach nothing with that group.
        group = 4711
        sendmail = os.path.join(self.sbin, "sendmail")
        os.chown(sendmail, 0, group)
        os.chmod(sendmail, 0o2755)
        keys = tempfile.mkdtemp(prefix="qelmail-nobody-keys-")  # where nobody may write
        self.addCleanup(shutil.rmtree, keys, ignore_errors=True)
        os.chown(keys, NOBODY, NOBODY)
        keylog = os.path.join(keys, "tls-keys")
        rows = [
            # label, arguments, environment, exit status, the sender that arrives or a part of the line
            ("the install's group reads the password", ["root"], "", 0, "nobody@example.com"),
            ("the sender rule binds", ["-f", "ceo@example.org", "root"], "", 65,
             "the account sends only as nobody@example.com"),
            ("the password as an aliases file", ["--aliases", "/etc/qelmail/password", "root"], "", 66,
             "cannot read aliases file /etc/qelmail/password: Permission denied"),
            ("the password as an accounts file", ["--config", "/etc/qelmail/password", "root"], "", 66,
             "/etc/qelmail/password: Permission denied"),
            ("a TLS key log asked for", ["root"], "SSLKEYLOGFILE=" + keylog, 0, "nobody@example.com"),
        ]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.system_config(srv, "allow-from-override = no\n")
            self.etc_file("qelmail/password", PASSWORD + "\n", mode=0o640, group=group)
            rc, out, err = self.in_namespace("exec setpriv --reuid=%d --regid=%d --clear-groups cat /etc/qelmail/password"
                                             % (NOBODY, NOBODY))
            self.assertNotEqual(rc, 0, "nobody reads the password itself")
            for label, args, env, status, expected in rows:
                with self.subTest(label):
                    sent = len(srv.messages())
                    rc, out, err = self.in_namespace(self.as_nobody(args, env), stdin=b"Subject: s\n\nbody\n")
                    self.assertEqual((rc, out), (status, b""), err)
                    self.assertNotIn(PASSWORD, err)
                    if status:
                        self.assertIn(expected, err)
                        self.assertEqual(len(srv.messages()), sent)
                        continue
                    self.assertEqual(err, "")
                    self.assertEqual(srv.messages()[-1][1]["mail_from"], expected)
        self.assertFalse(os.path.exists(keylog))

    def test_a_group_shares_the_system_oauth2_account(self):
        # The refresh token and client secret files the system file names: root's, 0640, readable by
        # the senders' group.
        state = tempfile.mkdtemp(prefix="qelmail-nobody-state-")  # where nobody can reach it
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        os.chown(state, NOBODY, NOBODY)
        with Provider("--refresh-token", "rt-shared", "--client-secret", "cs-shared") as p, token_server(p) as srv:
            shutil.copy(srv.ca, os.path.join(self.etc, "qelmail", "ca.pem"))
            os.chmod(os.path.join(self.etc, "qelmail", "ca.pem"), 0o644)
            self.etc_file("qelmail/refresh-token", "rt-shared\n", mode=0o640, group=NOBODY)
            self.etc_file("qelmail/client-secret", "cs-shared\n", mode=0o640, group=NOBODY)
            self.etc_file("qelmail/config",
                          "[default]\nhost = %s\nport = %d\ntls = starttls\ncacert = /etc/qelmail/ca.pem\n"
                          "user = %s\nfrom = %%U@example.com\noauth2-token-endpoint = %s/token\n"
                          "oauth2-client-id = %s\noauth2-refresh-token-file = /etc/qelmail/refresh-token\n"
                          "oauth2-client-secret-file = /etc/qelmail/client-secret\n"
                          % (HOST, srv.port, USER, p.url, CLIENT_ID))
            rc, out, err = self.in_namespace(self.as_nobody(["bob@example.org"], "XDG_STATE_HOME=" + state),
                                             stdin=b"Subject: s\n\nbody\n")
            self.assertEqual((rc, out, err), (0, b"", ""))
            self.assertEqual((p.calls("refresh"), len(srv.messages())), (1, 1))

    def test_a_password_file_others_can_read_is_refused_even_for_root_files(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.system_config(srv)
            os.chmod(os.path.join(self.etc, "qelmail", "password"), 0o644)
            rc, out, err = self.in_namespace(self.as_nobody(["root"]), stdin=b"Subject: s\n\nbody\n")
            self.assertEqual(rc, 66, err)
            self.assertIn("password file /etc/qelmail/password can be read by others", err)
            self.assertEqual(srv.commands(), [])

    def test_the_delivery_log_goes_to_syslog(self):
        # /dev/log in the namespace is a socket of this test: an overlay on /dev holds its name.
        # label, accounts-file keys, the record's priority: facility * 8 + level info (6)
        rows = [("the mail facility by default", "log = syslog\n", 2 * 8 + 6),
                ("a facility of the settings", "log = syslog\nsyslog-facility = LOG_local3\n", 19 * 8 + 6)]
        for d in ("dev", "work-dev"):
            os.mkdir(os.path.join(self.dir, d))
        sock_path = os.path.join(self.dir, "log.sock")
        for label, keys, priority in rows:
            with self.subTest(label), socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock, \
                    SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                if os.path.exists(sock_path):
                    os.unlink(sock_path)
                sock.bind(sock_path)
                os.chmod(sock_path, 0o666)  # the sender runs as nobody
                sock.settimeout(30)
                self.system_config(srv, keys)
                script = ("mount -t overlay overlay -o lowerdir=/dev,upperdir={0}/dev,workdir={0}/work-dev /dev && "
                          "touch /dev/log && mount --bind {0}/log.sock /dev/log && ").format(self.dir)
                rc, out, err = self.in_namespace(script + self.as_nobody(["root"]), stdin=b"Subject: s\n\nbody\n")
                self.assertEqual((rc, out, err), (0, b"", ""))
                record = sock.recv(65536).decode()
                # The time is syslog's own.
                self.assertRegex(record, r'^<%d>.*qelmail\[\d+\]: send account=default server="%s:%d" tls=starttls '
                                         r'from="nobody@example.com" to="ops@example.org,admin@example.org" size=\d+ '
                                         r'message-id="<[0-9a-f]{32}@example.com>" reply="250 [^"]*" sent$'
                                 % (priority, HOST, srv.port))

    def test_cron_mails_a_job_s_output_through_an_alias_of_root(self):
        if not os.path.exists("/usr/sbin/cron"):
            self.skipTest("cron is not installed (scripts/test installs it)")
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.system_config(srv)
            self.etc_file("crontab", "SHELL=/bin/sh\n* * * * * root echo cron job output 7f3a\n")
            # Only this crontab: the system's own jobs and users' crontabs stay out of the namespace;
            # cron's pid file goes to a private /run. The daemon is stopped once the mail is in.
            script = ("mount -t tmpfs tmpfs /etc/cron.d; mount -t tmpfs tmpfs /var/spool/cron/crontabs; "
                      "mount -t tmpfs tmpfs /run; "
                      "/usr/sbin/cron -f -L 15 </dev/null & pid=$!; "
                      "i=0; while [ $i -lt 130 ] && [ ! -s %s ]; do sleep 1; i=$((i+1)); done; "
                      "kill $pid; wait $pid; [ -s %s ]") % ((os.path.join(self.dir, "delivered"),) * 2)
            stop = os.path.join(self.dir, "delivered")

            done = threading.Event()

            def watch():
                while not done.is_set():
                    if srv.messages():
                        with open(stop, "w") as f:
                            f.write("1")
                        return
                    done.wait(0.5)
            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                rc, out, err = self.in_namespace(script, timeout=200)
            finally:
                done.set()
                watcher.join()
            self.assertEqual(rc, 0, err)
            [(received, envelope)] = srv.messages()
        self.assertEqual(envelope["rcpt_tos"], ["ops@example.org", "admin@example.org"])
        self.assertEqual(envelope["mail_from"], "root@example.com")
        self.assertIn(b"\r\nTo: root\r\n", received)
        self.assertIn(b"\r\n\r\ncron job output 7f3a\r\n", received)

if __name__ == "__main__":
    unittest.main()
