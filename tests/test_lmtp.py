"""LMTP (RFC 2033): qelmail delivering to Dovecot's LMTP service (dovecot-lmtpd) over a TCP port and
a Unix socket into Maildirs, each recipient's reply after the data its own result; and the faults
Dovecot cannot be made to show, against tests/smtp_server.py --lmtp: a recipient refused for good
or for now after the data, the connection closed after some of those replies, a refused chunk and a
connection closed in the middle of one. A mail delivered to some recipients is never sent to them
again: the queue entry keeps only the recipients still due, and a later flush delivers only to
them."""
import email
import email.policy
import glob
import os
import pwd
import shutil
import tempfile
import unittest

from qelmail_run import run
from smtp_fixture import SmtpServer
from test_dovecot import CONFIG_BASE, DovecotInstance

LMTPD = "/usr/lib/dovecot/lmtp"
SENDER = "alice@example.org"

CONFIG = CONFIG_BASE + """\
protocols = lmtp
ssl = no
passdb {{
  driver = static
  args = nopassword=y
}}
userdb {{
  driver = passwd-file
  args = username_format=%n {dir}/users
}}
mail_location = maildir:~/Maildir
mail_plugins = quota
plugin {{
  quota = maildir:User quota
}}
service lmtp {{
  unix_listener lmtp {{
    mode = 0666
  }}
  inet_listener lmtp {{
    address = 127.0.0.1
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
"""

# Dovecot's users: each has a home of its own, where its Maildir is made on the first delivery.
# "full" has a quota no message fits (refused for good after the data, 552); "stuck" a home its
# delivery cannot write (refused for now, 451, until the home is mended).
USERS = ("bob", "carol", "full", "stuck")


class DovecotLmtp(DovecotInstance):
    def __enter__(self):
        def users(directory):
            uid, gid = pwd.getpwnam(self.user).pw_uid, pwd.getpwnam(self.user).pw_gid
            with open(os.path.join(directory, "users"), "w") as f:
                for name in USERS:
                    home = os.path.join(directory, "home", name)
                    os.makedirs(home)
                    os.chown(home, uid, gid)
                    extra = "userdb_quota_rule=*:storage=1B" if name == "full" else ""
                    f.write("%s::%d:%d::%s::%s\n" % (name, uid, gid, home, extra))
            self.stuck(True)

        def config(directory, port, internal, internal_group, login):
            return CONFIG.format(dir=directory, port=port, internal=internal, internal_group=internal_group,
                                 login=login)
        self.dir = None
        return self.start(config, users)

    def stuck(self, on):
        """The "stuck" user's home (and its Maildir's tmp/, once made): unwritable for its delivery,
        or mended."""
        home = os.path.join(self.dir, "home", "stuck")
        os.chmod(home, 0o555 if on else 0o755)
        if os.path.isdir(os.path.join(home, "Maildir", "tmp")):
            os.chmod(os.path.join(home, "Maildir", "tmp"), 0o500 if on else 0o700)

    def socket(self):
        return os.path.join(self.dir, "run", "lmtp")

    def maildir(self, name):
        """The messages delivered to `name`, as parsed mails."""
        mails = []
        for path in sorted(glob.glob(os.path.join(self.dir, "home", name, "Maildir", "new", "*"))):
            with open(path, "rb") as f:
                mails.append(email.message_from_bytes(f.read(), policy=email.policy.default))
        return mails


def route(port, unix=None):
    """Where the mail goes: the server, over LMTP."""
    return ["--protocol", "lmtp", "--host", "127.0.0.1", "--port", str(port)] + (["--unix-socket", unix] if unix else [])


def lmtp_args(port, *recipients, subject="LMTP", unix=None, text="to the mail store"):
    args = route(port, unix) + ["--from", SENDER, "--subject", subject, "--text", text]
    for r in recipients:
        args += ["--to", r]
    return args


@unittest.skipUnless(os.path.exists(LMTPD), "dovecot-lmtpd is not installed")
class DovecotDelivery(unittest.TestCase):
    def setUp(self):
        self.dovecot = DovecotLmtp().__enter__()
        self.queue = tempfile.mkdtemp(prefix="qelmail-lmtp-queue-")

    def tearDown(self):
        self.dovecot.__exit__()
        shutil.rmtree(self.queue, ignore_errors=True)

    def test_over_a_port_and_a_unix_socket_each_recipient_gets_the_mail_in_its_maildir(self):
        for label, unix in (("TCP port", None), ("Unix socket", self.dovecot.socket())):
            with self.subTest(label):
                before = len(self.dovecot.maildir("bob"))
                rc, _, err = run(lmtp_args(self.dovecot.port, "bob@example.org", "carol@example.org",
                                           subject="over the " + label, unix=unix) + ["--trace"])
                self.assertEqual(rc, 0, err + self.dovecot.log()[-2000:])
                self.assertIn("> LHLO ", err)
                self.assertNotIn("EHLO", err)
                for name in ("bob", "carol"):
                    mails = self.dovecot.maildir(name)
                    self.assertEqual(len(mails), before + 1, name)
                    mail = [m for m in mails if m["Subject"] == "over the " + label]
                    self.assertEqual(len(mail), 1, name)
                    self.assertIn("to the mail store", mail[0].get_body().get_content())

    def test_each_recipient_is_delivered_refused_or_queued_on_its_own_and_the_flush_sends_only_to_the_due(self):
        # bob is delivered, full refused for good (552 after the data), stuck refused for now (451):
        # only stuck is queued, and once its home is mended the flush delivers to it alone. Without
        # bob nobody has the mail, and still only stuck is queued.
        for recipients in (("bob", "full", "stuck"), ("full", "stuck")):
            with self.subTest(recipients):
                self.dovecot.stuck(True)
                have = {name: len(self.dovecot.maildir(name)) for name in USERS}
                rc, _, err = run(lmtp_args(self.dovecot.port, *(r + "@example.org" for r in recipients))
                                 + ["--queue", self.queue])
                self.assertEqual(rc, 0, err + self.dovecot.log()[-3000:])
                self.assertRegex(err, r"not delivered to full@example\.org: 552 5\.2\.2")
                self.assertRegex(err, r"queued as \S+ for stuck@example\.org \(")
                self.assertIn("451 4.2.0", err)
                rc, listing, err = run(["--list-queue", "--queue", self.queue])
                self.assertEqual(rc, 0, err)
                self.assertEqual(listing.split(b"  to ")[1].split(b"  ")[0], b"stuck@example.org")  # alone
                self.dovecot.stuck(False)
                rc, _, err = run(route(self.dovecot.port) + ["--flush-queue", "--queue", self.queue])
                self.assertEqual(rc, 0, err + self.dovecot.log()[-2000:])
                now = {name: len(self.dovecot.maildir(name)) for name in USERS}
                self.assertEqual(now, dict(have, bob=have["bob"] + ("bob" in recipients), stuck=have["stuck"] + 1))
        ids = {mail["Message-ID"] for mail in self.dovecot.maildir("stuck")}
        self.assertEqual(len(ids), 2)
        self.assertIn(self.dovecot.maildir("bob")[0]["Message-ID"], ids)  # the one message, held in the queue


GOOD, OTHER, BAD = "good@example.org", "other@example.org", "bad@example.org"
# The server's two ways to take the data: DATA, or BDAT in the envelope's own write.
TRANSFERS = (("DATA", ()), ("BDAT", ("--chunking", "--pipelining")))


def lmtp_fault(name, fault, recipients, status, lines, delivered, queued):
    """One row: the server's fault, the recipients asked, the exit status, fragments of standard
    error, the recipients that have the mail, those queued (and delivered by the flush, alone)."""
    return dict(name=name, fault=fault, recipients=recipients, status=status, lines=lines, delivered=delivered,
                queued=queued)


LMTP_FAULTS = [
    lmtp_fault("one refused for good after the data", "lmtp-550:" + BAD, (GOOD, BAD), 0,
               ["not delivered to bad@example.org: 550 5.2.1"], [GOOD], []),
    lmtp_fault("one refused for now after the data", "lmtp-452:" + BAD, (GOOD, BAD), 0,
               ["for bad@example.org (bad@example.org: 452 4.2.2"], [GOOD], [BAD]),
    lmtp_fault("every one refused for now after the data", "lmtp-452:%s,%s" % (GOOD, BAD), (GOOD, BAD), 0,
               ["queued as", "452"], [], [GOOD, BAD]),
    lmtp_fault("one refused for now at RCPT", "rcpt-452:" + BAD, (GOOD, BAD), 0,
               ["for bad@example.org (bad@example.org: 452"], [GOOD], [BAD]),
    lmtp_fault("closed after the first recipient's reply", "lmtp-close-after-first", (GOOD, OTHER), 0,
               ["for other@example.org (other@example.org: no reply came after the data"], [GOOD], [OTHER]),
    lmtp_fault("the data refused for every recipient", "data-554", (GOOD, OTHER), 69,
               ["did not deliver the message to good@example.org: 554 5.7.1"], [], []),
    lmtp_fault("closed in the middle of the data", "close-in-data", (GOOD, OTHER), 0,
               ["queued as", "the server closed the connection"], [], [GOOD, OTHER]),
]


class LmtpFaults(unittest.TestCase):
    """Each fault once over DATA and once over BDAT (CHUNKING, RFC 3030), partial delivery allowed,
    with a queue: what the server has, what is queued, and that the flush to a mended server
    delivers only to the queued recipients."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qelmail-lmtp-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def deliveries(self, server):
        """The recipients of each mail the server recorded."""
        return [envelope["rcpt_tos"] for _, envelope in server.messages()]

    def test_each_fault_delivers_refuses_or_queues_each_recipient_on_its_own(self):
        for transfer, extra in TRANSFERS:
            for row in LMTP_FAULTS:
                with self.subTest(row["name"], transfer=transfer):
                    self.check(row, extra)

    def check(self, row, extra):
        socket_path = os.path.join(tempfile.mkdtemp(dir=self.dir), "lmtp")
        queue = tempfile.mkdtemp(dir=self.dir)
        # Longer than the server reads of a chunk before close-in-data closes the connection.
        args = lmtp_args(24, *row["recipients"], unix=socket_path, text="to the mail store\n" * 100) + [
            "--allow-partial", "--queue", queue]
        with SmtpServer(None, fault=row["fault"], extra_args=("--lmtp", "--unix-socket", socket_path) + extra) as srv:
            rc, _, err = run(args)
            self.assertEqual(rc, row["status"], err)
            for line in row["lines"]:
                self.assertIn(line, err)
            self.assertEqual(self.deliveries(srv), [row["delivered"]] if row["delivered"] else [])
        os.unlink(socket_path)
        with SmtpServer(None, extra_args=("--lmtp", "--unix-socket", socket_path) + extra) as srv:
            rc, _, err = run(route(24, socket_path) + ["--flush-queue", "--queue", queue])
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.deliveries(srv), [row["queued"]] if row["queued"] else [])

    def test_an_smtp_client_of_bs_is_told_each_recipients_lot(self):
        # -bs answers the end of the data once for the whole mail: 250 when each recipient the LMTP
        # server did not take is queued, else 554 naming the ones neither delivered nor queued.
        session = ("EHLO client\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\nSubject: bs\r\n\r\n"
                   "through -bs\r\n.\r\nQUIT\r\n" % (SENDER, GOOD, BAD)).encode()
        rows = [("lmtp-452:" + BAD, "250 2.0.0 delivered to 1 of 2 recipients, queued for 1 "),
                ("lmtp-550:" + BAD, "554-5.0.0 not delivered to bad@example.org: 550 5.2.1 <bad@example.org> Mailbox "
                 "disabled\r\n554 5.0.0 delivered to 1 of 2 recipients: send it again to the ones above alone\r\n")]
        for fault, reply in rows:
            with self.subTest(fault):
                socket_path = os.path.join(tempfile.mkdtemp(dir=self.dir), "lmtp")
                args = ["--sendmail"] + route(24, socket_path) + ["--from", SENDER, "--queue",
                                                                    tempfile.mkdtemp(dir=self.dir), "-bs"]
                with SmtpServer(None, fault=fault, extra_args=("--lmtp", "--unix-socket", socket_path)) as srv:
                    with tempfile.TemporaryFile(dir=self.dir) as data:
                        data.write(session)
                        data.seek(0)
                        rc, out, err = run(args, stdin=data)
                    self.assertEqual(rc, 0, err)
                    self.assertIn(reply, out.decode())
                    self.assertEqual(self.deliveries(srv), [[GOOD]])


if __name__ == "__main__":
    unittest.main()
