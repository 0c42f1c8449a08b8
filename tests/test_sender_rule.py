"""Whom an account's mail may be from: allow-from-override = no or rewrite fixes the envelope sender
and the From address to the account's own from, through every way a sender can be given (options,
the environment, -f, -F, the message's From and Sender lines under -t, -bs's MAIL FROM, a queued
entry edited by hand); read-envelope-from takes the envelope sender from the message's From; and
with no sender setting at all the message's From or MAIL FROM is the sender."""
import glob
import os
import re
import socket
import subprocess
import time

from qelmail_run import BIN, dead_port, certs
from smtp_fixture import HOST, SmtpServer
from test_send import AUTH
from test_sendmail_clients import down_server
from test_sendmail_system import MachineMail

ROBOT = "from = Robot <robot@example.com>\n"
FIXED = ROBOT + "allow-from-override = no\n"
REWRITE = ROBOT + "allow-from-override = rewrite\n"
PLAIN = b"To: bob@example.org\nSubject: s\n\nbody\n"


def with_from(line):
    return ("From: %s\n" % line).encode() + PLAIN


def session(mail_from, message=PLAIN):
    return (b"EHLO c\r\nMAIL FROM:<" + mail_from.encode() + b">\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"
            + message.replace(b"\n", b"\r\n") + b".\r\nQUIT\r\n")


class SenderRule(MachineMail):
    def test_the_sender_under_the_account_s_rule(self):
        # label, accounts-file keys, arguments, environment, standard input, exit status, then the
        # envelope sender and the From line that arrive, or a part of the one error line
        rows = [
            ("the account's own from", FIXED, ["bob@example.org"], {}, PLAIN, 0,
             "robot@example.com", "Robot <robot@example.com>"),
            ("the message's From is the account's", FIXED, ["-t"], {}, with_from("R <Robot@Example.com>"), 0,
             "robot@example.com", "R <Robot@Example.com>"),
            ("-F names it, the address stays", FIXED, ["-F", "Night Shift", "bob@example.org"], {}, PLAIN, 0,
             "robot@example.com", "Night Shift <robot@example.com>"),
            ("-f someone else", FIXED, ["-f", "ceo@example.org", "bob@example.org"], {}, PLAIN, 65,
             'the account sends only as robot@example.com (allow-from-override = no in '),
            ("--from someone else", FIXED, ["--from", "ceo@example.org", "bob@example.org"], {}, PLAIN, 65,
             '--from (or -f) "ceo@example.org" is refused'),
            ("QELMAIL_FROM someone else", FIXED, ["bob@example.org"], {"QELMAIL_FROM": "ceo@example.org"}, PLAIN, 65,
             'QELMAIL_FROM "ceo@example.org" is refused'),
            ("-t with another From", FIXED, ["-t"], {}, with_from("CEO <ceo@example.org>"), 65,
             "the message's From line \"CEO <ceo@example.org>\" is refused"),
            ("a Sender line", FIXED, ["-t"], {}, b"Sender: ceo@example.org\n" + PLAIN, 65,
             "the message's Sender line \"ceo@example.org\" is refused"),
            ("a Resent-From line", FIXED, ["-t"], {}, b"Resent-From: ceo@example.org\nResent-To: b@example.org\n" + PLAIN,
             65, "the message's Resent-From line"),
            ("--read-envelope-from with another From", FIXED, ["--read-envelope-from", "-t"], {},
             with_from("ceo@example.org"), 65, "the message's From \"ceo@example.org\" is refused"),
            ("rewrite: -f someone else", REWRITE, ["-f", "ceo@example.org", "bob@example.org"], {}, PLAIN, 0,
             "robot@example.com", "Robot <robot@example.com>"),
            ("rewrite: another From and Sender", REWRITE, ["-t"], {},
             b"Sender: ceo@example.org\n" + with_from("CEO <ceo@example.org>"), 0,
             "robot@example.com", "Robot <robot@example.com>"),
            ("read-envelope-from", "read-envelope-from = yes\n", ["-t"], {}, with_from("Alice <alice@example.org>"), 0,
             "alice@example.org", "Alice <alice@example.org>"),
            ("-f beats read-envelope-from", "read-envelope-from = yes\n", ["-f", "x@example.org", "-t"], {},
             with_from("alice@example.org"), 0, "x@example.org", "alice@example.org"),
            ("an unknown value", "allow-from-override = maybe\n", ["bob@example.org"], {}, PLAIN, 64,
             'allow-from-override "maybe" is not one of yes, no, rewrite'),
            ("no from of its own", "allow-from-override = no\n", ["bob@example.org"], {}, PLAIN, 64,
             "needs the account's own \"from\" there"),
            ("a pattern is no fixed sender", "from = *@example.com\nallow-from-override = no\n", ["bob@example.org"],
             {}, PLAIN, 64, "needs a \"from\" that is one address"),
        ]
        for label, keys, args, env, stdin, status, *expected in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                self.write_accounts_file(srv, keys)
                rc, out, err = self.run_client([self.sendmail] + args, stdin=stdin, env=env)
                self.assertEqual((rc, out), (status, b""), err)
                if status:
                    [line] = err.splitlines()
                    self.assertIn(expected[0], line)
                    self.assertEqual(srv.commands(), [])
                    continue
                self.assertEqual(err, "")
                [(received, envelope)] = srv.messages()
                self.assertEqual(envelope["mail_from"], expected[0])
                self.assertEqual(re.findall(rb"(?m)^(?:From|Sender|Resent-From): (.*?)\r$", received),
                                 [expected[1].encode()])

    def test_a_composed_mail_under_the_rule(self):
        # label, keys, options, exit status, the envelope sender or a part of the line
        compose = ["--to", "bob@example.org", "--subject", "s", "--text", "t"]
        rows = [
            ("--from someone else", FIXED, ["--from", "ceo@example.org"], 65, '--from (or -f) "ceo@example.org" is refused'),
            ("a Sender line", FIXED, ["--header", "Sender: ceo@example.org"], 65, 'not a Sender line "ceo@example.org"'),
            ("rewritten", REWRITE, ["--from", "ceo@example.org", "--header", "Sender: ceo@example.org"], 0,
             "robot@example.com"),
            ("--read-envelope-from has no From to read", "", ["--read-envelope-from"], 64,
             "--read-envelope-from is for a message that comes whole (sendmail mode)"),
        ]
        for label, keys, options, status, expected in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                self.write_accounts_file(srv, keys)
                rc, out, err = self.run_client([BIN] + compose + options)
                self.assertEqual(rc, status, err)
                if status:
                    self.assertIn(expected, err)
                    self.assertEqual(srv.commands(), [])
                    continue
                [(received, envelope)] = srv.messages()
                self.assertEqual(envelope["mail_from"], expected)
                self.assertEqual(re.findall(rb"(?m)^(?:From|Sender): (.*?)\r$", received), [b"Robot <robot@example.com>"])

    def test_bs_mail_from_under_the_rule(self):
        # label, keys, MAIL FROM, message, the replies the client hears, envelope sender and From
        # line that arrive (or None)
        rows = [
            ("refused", FIXED, "ceo@example.org", PLAIN,
             r"\r\n553 5\.7\.1 the account sends only as robot@example\.com .*MAIL FROM \"ceo@example\.org\" is refused\r\n",
             None),
            ("the account's own", FIXED, "robot@example.com", PLAIN, r"\r\n250 2\.1\.0 sender ok\r\n.*\r\n250 2\.0\.0 sent\r\n",
             ("robot@example.com", b"robot@example.com")),
            ("a From line of another", FIXED, "robot@example.com", with_from("ceo@example.org"),
             r"\r\n554 5\.6\.0 the account sends only as .*From line \"ceo@example\.org\" is refused\r\n", None),
            ("rewritten", REWRITE, "ceo@example.org", with_from("ceo@example.org"), r"\r\n250 2\.0\.0 sent\r\n",
             ("robot@example.com", b"Robot <robot@example.com>")),
        ]
        for label, keys, mail_from, message, replies, arrived in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                self.write_accounts_file(srv, keys)
                rc, out, err = self.run_client([self.sendmail, "-bs"], stdin=session(mail_from, message))
                self.assertRegex(out.decode(), re.compile(replies, re.S))
                if arrived is None:
                    self.assertEqual(srv.messages(), [])
                    continue
                [(received, envelope)] = srv.messages()
                self.assertEqual(envelope["mail_from"], arrived[0])
                self.assertEqual(re.findall(rb"(?m)^From: (.*?)\r$", received), [arrived[1]])

    def test_a_queued_entry_edited_by_hand_is_not_sent(self):
        queue = os.path.join(self.dir, "queue")
        for label, old, new in (("its envelope sender", b"robot@example.com", b"ceo@example.org"),
                                ("its From line", b"From: Robot <robot@example.com>", b"From: ceo@example.org          ")):
            with self.subTest(label):
                with dead_port() as sock:
                    port = sock.getsockname()[1]
                    self.write_accounts_file(down_server(sock), FIXED + "queue = %s\n" % queue)
                    rc, out, err = self.run_client([self.sendmail, "bob@example.org"], stdin=PLAIN)
                    self.assertEqual(rc, 0, err)
                [entry] = glob.glob(os.path.join(queue, "new", "*"))
                with open(entry, "rb") as f:
                    data = f.read()
                self.assertIn(old, data)
                with open(entry, "wb") as f:
                    f.write(data.replace(old, new, 1))
                with SmtpServer(certs(), tls="starttls", auth=AUTH, port=port) as srv:
                    rc, out, err = self.run_client([self.sendmail, "-q"])
                    self.assertEqual(rc, 69, err)
                    self.assertIn("the account sends only as robot@example.com", err)
                    self.assertEqual(srv.messages(), [])
                self.assertEqual(glob.glob(os.path.join(queue, "new", "*")), [])

    def test_canonical_host_name_of_a_resolver_that_never_answers_is_the_host_name(self):
        # %C asks the resolver; one that swallows the query (a UDP socket that reads nothing) gets a
        # bounded wait, then the name the host gives itself. resolv.conf would wait 30 s.
        if os.geteuid() != 0:
            self.skipTest("needs root for a private host name and resolv.conf")
        user = subprocess.run(["id", "-un"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True,
                              timeout=10).stdout.decode().strip()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            silent.bind(("127.0.0.3", 53))
            resolv = os.path.join(self.dir, "resolv.conf")
            with open(resolv, "w") as f:
                f.write("nameserver 127.0.0.3\noptions timeout:30 attempts:1\n")
            wrapper = ["unshare", "-u", "-m", "--propagation", "private", "sh", "-c",
                       'hostname qelmail-unresolved.test && mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv]
            with SmtpServer(certs(), tls="starttls") as srv:
                with open(os.path.join(self.home, ".config", "qelmail", "config"), "w") as f:
                    f.write("[default]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\nfrom = %%U@%%C\n"
                            % (HOST, srv.port, srv.ca))
                started = time.monotonic()
                rc, out, err = self.run_client(wrapper + [self.sendmail, "bob@example.org"], stdin=PLAIN)
                elapsed = time.monotonic() - started
                self.assertEqual((rc, err), (0, ""), out)
                [(_, envelope)] = srv.messages()
        self.assertEqual(envelope["mail_from"], "%s@qelmail-unresolved.test" % user)
        self.assertLess(elapsed, 20)

    def test_without_a_sender_setting_the_message_brings_its_own(self):
        # No user, no from: the server takes mail without a login. -t takes the From line, -bs the
        # MAIL FROM; %U@%C is the user at the host's canonical name.
        user = subprocess.run(["id", "-un"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True,
                              timeout=10).stdout.decode().strip()
        canonical = socket.getaddrinfo(socket.gethostname(), None, flags=socket.AI_CANONNAME)[0][3] or socket.gethostname()
        rows = [
            ("-t and a From line", "", ["-t"], with_from("Alice <alice@example.org>"), "alice@example.org"),
            ("-bs and MAIL FROM", "", ["-bs"], session("carol@example.org"), "carol@example.org"),
            ("%U@%C", "from = %U@%C\n", ["bob@example.org"], PLAIN, "%s@%s" % (user, canonical)),
        ]
        for label, keys, args, stdin, sender in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls") as srv:
                with open(os.path.join(self.home, ".config", "qelmail", "config"), "w") as f:
                    f.write("[default]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\n%s"
                            % (HOST, srv.port, srv.ca, keys))
                rc, out, err = self.run_client([self.sendmail] + args, stdin=stdin)
                self.assertEqual((rc, err), (0, ""), out)
                [(received, envelope)] = srv.messages()
                self.assertEqual(envelope["mail_from"], sender)

