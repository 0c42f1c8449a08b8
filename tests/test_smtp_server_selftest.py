"""Checks of the test SMTP server itself, with Python's smtplib as client.

Run from the repository root:
    /usr/bin/python3 -m unittest tests/test_smtp_server_selftest.py -v
"""

import base64
import os
import re
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_fixture import PYTHON, SERVER, SmtpServer, make_certs  # noqa: E402

USER = "mailer@example.org"
PASSWORD = "Pw-s3cret-42"
TOKEN = "ya29.token-Q7x"
SENDER = "sender@example.org"
GOOD = "good@example.net"
BAD = "bad@example.net"
SMALL = b"From: <sender@example.org>\r\nSubject: hi\r\n\r\nhello\r\n"

_certs = None


def setUpModule():
    global _certs
    _certs = tempfile.TemporaryDirectory(prefix="qelmail-certs-")
    make_certs(_certs.name)


def tearDownModule():
    _certs.cleanup()


def certdir():
    return _certs.name


def client_context():
    return ssl.create_default_context(cafile=os.path.join(certdir(),
                                                          "ca.pem"))


def xoauth2(user, token):
    return "user=%s\x01auth=Bearer %s\x01\x01" % (user, token)


def oauthbearer(user, token):
    return "n,a=%s,\x01host=127.0.0.1\x01port=25\x01auth=Bearer %s\x01\x01" \
        % (user, token)


def attempt(srv, tls="none", rcpts=(GOOD,), msg=SMALL, timeout=5):
    """One smtplib session; returns what the client saw as a short tuple."""
    try:
        if tls == "implicit":
            s = smtplib.SMTP_SSL(srv.host, srv.port, timeout=timeout,
                                 context=client_context())
        else:
            s = smtplib.SMTP(srv.host, srv.port, timeout=timeout)
        with s:
            s.ehlo("client.test")
            if tls == "starttls":
                if not s.has_extn("starttls"):
                    return ("no STARTTLS offered", s.docmd("STARTTLS")[0])
                s.starttls(context=client_context())
                s.ehlo("client.test")
            refused = s.sendmail(SENDER, list(rcpts), msg)
            return ("sent", sorted((a, c, t.decode())
                                   for a, (c, t) in refused.items()))
    except smtplib.SMTPResponseException as e:
        return (type(e).__name__, e.smtp_code)
    except smtplib.SMTPRecipientsRefused as e:
        return (type(e).__name__, sorted(c for c, _ in e.recipients.values()))
    except smtplib.SMTPServerDisconnected as e:
        timed_out = isinstance(e.__context__, TimeoutError)
        return ("disconnected", "timeout" if timed_out else "closed")


class SmtpServerSelfTest(unittest.TestCase):

    def test_plain_session_recorded_byte_exact(self):
        # Dot-stuffed lines (RFC 5321 4.5.2), 8-bit text, and enough volume
        # to span many reads of the DATA content.
        msg = (b"From: <sender@example.org>\r\nSubject: dots\r\n\r\n"
               b".leading dot\r\n..two dots\r\n.\r\n\xc3\xa4 8bit\r\n"
               + b"%s\r\n" % (b"x" * 998) * 3000 + b".\r\nend\r\n")
        second = b"Subject: second\r\n\r\n"
        with SmtpServer(certdir()) as srv:
            with smtplib.SMTP(srv.host, srv.port, timeout=10,
                              local_hostname="client.test") as s:
                s.ehlo()
                self.assertFalse(s.has_extn("auth"))
                self.assertFalse(s.has_extn("starttls"))
                self.assertEqual(
                    s.sendmail(SENDER, [GOOD, BAD], msg,
                               mail_options=["BODY=8BITMIME"]), {})
                s.sendmail(SENDER, [GOOD], second)
            self.assertEqual(srv.messages(), [
                (msg, {"mail_from": SENDER, "rcpt_tos": [GOOD, BAD],
                       "mail_options": ["BODY=8BITMIME"],
                       "auth_user": None, "tls": False, "helo": "client.test",
                       "peer": "127.0.0.1", "client_cert": None}),
                (second, {"mail_from": SENDER, "rcpt_tos": [GOOD],
                          "mail_options": [], "auth_user": None,
                          "tls": False, "helo": "client.test",
                          "peer": "127.0.0.1", "client_cert": None}),
            ])
            self.assertEqual(srv.commands(), [
                "ehlo client.test",
                "mail FROM:<%s> BODY=8BITMIME" % SENDER,
                "rcpt TO:<%s>" % GOOD, "rcpt TO:<%s>" % BAD, "data",
                "mail FROM:<%s>" % SENDER, "rcpt TO:<%s>" % GOOD, "data",
                "QUIT",
            ])

    def test_dsn_parameters_checked_and_recorded_as_sent(self):
        # MAIL or RCPT, parameters, reply code with --dsn, reply code without
        rows = [
            ("mail", "RET=hdrs ENVID=q+2B1+3D2", 250, 555),
            ("mail", "RET=ALL", 501, 555),
            ("mail", "RET=FULL RET=HDRS", 501, 555),
            ("mail", "ENVID=a+2b", 501, 555),     # xtext hex is upper case
            ("mail", "ENVID=a=b", 501, 555),
            ("rcpt", "NOTIFY=never,SUCCESS", 501, 555),
            ("rcpt", "NOTIFY=SUCCESS,SUCCESS", 501, 555),
            ("rcpt", "NOTIFY=Success,DELAY ORCPT=rfc822;b+40x", 250, 555),
        ]
        for dsn in (True, False):
            extra = ["--dsn"] if dsn else []
            with self.subTest(dsn=dsn), SmtpServer(certdir(),
                                                   extra_args=extra) as srv:
                with smtplib.SMTP(srv.host, srv.port, timeout=10,
                                  local_hostname="client.test") as s:
                    s.ehlo()
                    self.assertEqual(s.has_extn("dsn"), dsn)
                    for verb, params, with_dsn, without in rows:
                        s.rset()
                        if verb == "rcpt":
                            self.assertEqual(s.mail(SENDER)[0], 250)
                            code = s.rcpt(GOOD, params.split())[0]
                        else:
                            code = s.mail(SENDER, params.split())[0]
                        self.assertEqual(code, with_dsn if dsn else without,
                                         params)
                    s.rset()
                    s.mail(SENDER, ["RET=hdrs", "ENVID=q+2B1"] if dsn else [])
                    s.rcpt(GOOD, ["NOTIFY=Success,DELAY"] if dsn else [])
                    s.rcpt(BAD)
                    s.data(b"Subject: s\r\n\r\nbody\r\n")
                [(_, envelope)] = srv.messages()
                if dsn:
                    self.assertEqual(envelope["mail_dsn"],
                                     ["RET=hdrs", "ENVID=q+2B1"])
                    self.assertEqual(envelope["rcpt_options"],
                                     [["NOTIFY=Success,DELAY"], []])
                else:
                    self.assertNotIn("mail_dsn", envelope)

    def test_starttls_and_auth_mechanisms(self):
        # (mechanism, secret, send an initial response, reply code)
        cases = [
            ("PLAIN", PASSWORD, True, 235),
            ("PLAIN", PASSWORD, False, 235),
            ("PLAIN", "wrong", True, 535),
            ("LOGIN", PASSWORD, True, 235),
            ("LOGIN", PASSWORD, False, 235),
            ("LOGIN", "wrong", False, 535),
            ("XOAUTH2", TOKEN, True, 235),
            ("XOAUTH2", TOKEN, False, 235),
            ("XOAUTH2", "wrong-token", True, 535),
            ("OAUTHBEARER", TOKEN, True, 235),
            ("OAUTHBEARER", "wrong-token", True, 535),
        ]
        with SmtpServer(certdir(), tls="starttls", auth=(USER, PASSWORD),
                        oauth2_token=TOKEN, require_tls=True) as srv:
            with smtplib.SMTP(srv.host, srv.port, timeout=5) as s:
                s.ehlo("client.test")
                self.assertTrue(s.has_extn("starttls"))
                self.assertFalse(s.has_extn("auth"))   # RFC 4954 4
                blob = base64.b64encode(b"\0%s\0%s" % (USER.encode(),
                                                       PASSWORD.encode()))
                self.assertEqual(s.docmd("AUTH PLAIN", blob.decode())[0],
                                 530)
                self.assertEqual(s.docmd("MAIL FROM:<%s>" % SENDER)[0], 530)
            accepted = 0
            for mech, secret, initial, code in cases:
                with self.subTest(mech=mech, secret=secret, initial=initial):
                    with smtplib.SMTP(srv.host, srv.port, timeout=5) as s:
                        s.starttls(context=client_context())
                        s.ehlo("client.test")
                        self.assertEqual(
                            sorted(s.esmtp_features["auth"].split()),
                            ["LOGIN", "OAUTHBEARER", "PLAIN", "XOAUTH2"])
                        s.user, s.password = USER, secret

                        def sasl(challenge=None, mech=mech, secret=secret):
                            if mech == "XOAUTH2":
                                return xoauth2(USER, secret)
                            if mech == "OAUTHBEARER":
                                # RFC 7628 3.2.3: a lone ^A acknowledges
                                # the error challenge.
                                return oauthbearer(USER, secret) \
                                    if challenge is None else "\x01"
                            return getattr(s, "auth_" + mech.lower())(
                                challenge)
                        try:
                            reply = s.auth(mech, sasl,
                                           initial_response_ok=initial)
                        except smtplib.SMTPAuthenticationError as e:
                            reply = (e.smtp_code, e.smtp_error)
                        if code == 535:
                            self.assertEqual(reply, (535, b"5.7.8 Authentic"
                                             b"ation credentials invalid"))
                            self.assertEqual(s.docmd("MAIL FROM:<a@b.c>")[0],
                                             530)
                        else:
                            self.assertEqual(reply[0], 235)
                            s.sendmail(SENDER, [GOOD], SMALL)
                            accepted += 1
            self.assertEqual([e for _, e in srv.messages()],
                             [{"mail_from": SENDER, "rcpt_tos": [GOOD],
                               "mail_options": [], "auth_user": USER,
                               "tls": True, "helo": "client.test",
                               "peer": "127.0.0.1", "client_cert": None}]
                             * accepted)
            commands = srv.commands()
            for mech, _, initial, _ in cases:
                self.assertIn("AUTH " + mech, commands)
            with open(srv.log_file, "rb") as f:
                log = f.read()
            secrets = [PASSWORD, TOKEN, "wrong-token"]
            secrets += [base64.b64encode(x.encode()).decode() for x in (
                "\0%s\0%s" % (USER, PASSWORD), xoauth2(USER, TOKEN),
                oauthbearer(USER, TOKEN))]
            for secret in secrets:
                self.assertNotIn(secret.encode(), log)
        # Only the mechanisms asked for are offered and accepted.
        with SmtpServer(certdir(), tls="starttls", auth=(USER, PASSWORD),
                        auth_mechanisms=["LOGIN"]) as srv, \
                smtplib.SMTP(srv.host, srv.port, timeout=5) as s:
            s.starttls(context=client_context())
            s.ehlo("client.test")
            self.assertEqual(s.esmtp_features["auth"].split(), ["LOGIN"])
            self.assertEqual(s.docmd("AUTH PLAIN", blob.decode())[0], 504)
            self.assertEqual(s.login(USER, PASSWORD)[0], 235)

    def test_implicit_tls_certificates(self):
        # certificate -> OpenSSL verify error seen by a client that trusts
        # the test CA, when asking for 127.0.0.1 / localhost (None: valid)
        cases = [
            ("server", None, None),
            ("wronghost", 64, 62),  # X509_V_ERR_IP_ADDRESS/HOSTNAME_MISMATCH
            ("selfsigned", 18, 18),  # X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
            ("expired", 10, 10),    # X509_V_ERR_CERT_HAS_EXPIRED
        ]
        for cert, by_ip, by_name in cases:
            with self.subTest(cert=cert), \
                    SmtpServer(certdir(), tls="implicit", cert=cert) as srv:
                for name, error in (("127.0.0.1", by_ip),
                                    ("localhost", by_name)):
                    sock = socket.create_connection((srv.host, srv.port), 5)
                    try:
                        with client_context().wrap_socket(
                                sock, server_hostname=name) as tls:
                            self.assertIsNone(error)
                            self.assertTrue(tls.recv(100).startswith(b"220 "))
                    except ssl.SSLCertVerificationError as e:
                        self.assertEqual(e.verify_code, error)
                    finally:
                        sock.close()
                if by_ip is None:
                    self.assertEqual(attempt(srv, "implicit"), ("sent", []))
                    self.assertEqual([e["tls"] for _, e in srv.messages()],
                                     [True])

    def test_faults(self):
        big = b"Subject: big\r\n\r\n" + b"%s\r\n" % (b"y" * 76) * 400000
        # (server options, client side, what the client sees, recorded)
        cases = [
            (dict(tls="starttls"), dict(tls="starttls"), ("sent", []), 1),
            (dict(fault="greeting-421"), {}, ("SMTPConnectError", 421), 0),
            (dict(fault="greeting-421", tls="implicit"), dict(tls="implicit"),
             ("SMTPConnectError", 421), 0),
            (dict(fault="close-after-greeting"), {},
             ("disconnected", "closed"), 0),
            (dict(fault="no-greeting"), dict(timeout=1),
             ("disconnected", "timeout"), 0),
            (dict(fault="rcpt-550:" + BAD), dict(rcpts=(GOOD, BAD)),
             ("sent", [(BAD, 550, "5.1.1 <%s>: Recipient address rejected"
                        % BAD)]), 1),
            (dict(fault="rcpt-452:" + BAD), dict(rcpts=(BAD,)),
             ("SMTPRecipientsRefused", [452]), 0),
            (dict(fault="data-451"), {}, ("SMTPDataError", 451), 0),
            (dict(fault="data-554"), {}, ("SMTPDataError", 554), 0),
            (dict(fault="close-in-data"), dict(msg=big),
             ("disconnected", "closed"), 0),
            (dict(fault="stall-in-data"), dict(msg=big, timeout=1),
             ("disconnected", "timeout"), 0),
            (dict(fault="no-starttls", tls="starttls"), dict(tls="starttls"),
             ("no STARTTLS offered", 502), 0),
            (dict(size_limit=1000), dict(msg=SMALL + b"z" * 1000),
             ("SMTPSenderRefused", 552), 0),
            (dict(tls="starttls", require_tls=True), {},
             ("SMTPSenderRefused", 530), 0),
            (dict(fault="greeting-control"), {}, ("SMTPConnectError", 554), 0),
            (dict(fault="reply-control"), {}, ("SMTPDataError", 554), 0),
            (dict(fault="data-250"), {}, ("SMTPDataError", 250), 0),
            (dict(fault="stall-after-data"), dict(timeout=1),
             ("disconnected", "timeout"), 0),
            (dict(fault="stall-after-dot"), dict(timeout=1),
             ("disconnected", "timeout"), 0),
            (dict(fault="huge-ehlo"), {}, ("sent", []), 1),
        ]
        for server, client, seen, recorded in cases:
            with self.subTest(server=server, client=client), \
                    SmtpServer(certdir(), **server) as srv:
                self.assertEqual(attempt(srv, **client), seen)
                self.assertEqual(len(srv.messages()), recorded)
                if recorded:
                    self.assertEqual(srv.messages()[0][1]["rcpt_tos"],
                                     [GOOD])

    def test_counted_fault_hits_only_the_first_messages(self):
        with SmtpServer(certdir(), fault="data-451:2") as srv:
            seen = [attempt(srv) for _ in range(4)]
            self.assertEqual(seen, [("SMTPDataError", 451)] * 2
                             + [("sent", [])] * 2)
            self.assertEqual(len(srv.messages()), 2)
        for bad in ("data-451:0", "data-451:x", "data-554:2"):
            with self.subTest(bad), tempfile.TemporaryDirectory() as tmp:
                p = subprocess.run([PYTHON, SERVER, "--fault", bad,
                                    "--ready-file", os.path.join(tmp, "p")],
                                   stdin=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, timeout=30)
                self.assertEqual(p.returncode, 2, p.stderr)

    def test_hostile_replies_as_sent(self):
        # (server options, client lines, bytes the server's replies hold)
        cases = [
            (dict(fault="greeting-control"), [], b"554 5.3.2 \x1b]0;owned\x07"
             b"\x1b[2K\rqelmail: message sent"),
            (dict(fault="reply-control"), [], b"\x1b]0;owned\x07"),
            (dict(fault="odd-334", auth=(USER, PASSWORD)),
             [b"EHLO c", b"AUTH LOGIN"], b"\n334x\n"),
            (dict(fault="odd-334", auth=(USER, PASSWORD)),
             [b"EHLO c", b"AUTH PLAIN"], b"\n334x\n"),
            (dict(fault="foreign-auth", auth=(USER, PASSWORD)), [b"EHLO c"],
             b"\r\n250-AUTH X-QELMAIL-UNKNOWN\r\n250 HELP\r\n"),
            (dict(fault="huge-ehlo"), [b"EHLO c"],
             b"\r\n250-X-PAD-099999 x"),
        ]
        for server, lines, expected in cases:
            with self.subTest(server=server, lines=lines), \
                    SmtpServer(certdir(), **server) as srv, \
                    socket.create_connection((srv.host, srv.port), 5) as sock:
                seen = b""
                for line in [None] + lines:
                    if line is not None:
                        sock.sendall(line + b"\r\n")
                    # Until the reply's last line (or the bare-LF 334); the huge EHLO reply
                    # (100,000 lines) takes seconds to write on a loaded machine.
                    deadline = time.monotonic() + 30
                    while not re.search(rb"(^|\n)\d{3}( [^\n]*\r|x)\n\Z",
                                        seen[-300:]) \
                            and time.monotonic() < deadline:
                        chunk = sock.recv(1 << 16)
                        if not chunk:
                            break
                        seen += chunk
                    if line is not None or lines:
                        seen += b"\n"      # a mark between replies
                self.assertTrue(expected in seen, seen[:200] + b"..." + seen[-200:])

    def test_exits_by_itself(self):
        # (extra options, close stdin): the process must end within a few
        # seconds, even holding a stalled session.
        cases = [(["--stdin-watch"], True),
                 (["--max-seconds", "1.5", "--fault", "stall-in-data"], False)]
        for extra, close_stdin in cases:
            with self.subTest(extra=extra), \
                    tempfile.TemporaryDirectory() as tmp:
                ready = os.path.join(tmp, "port")
                proc = subprocess.Popen(
                    [PYTHON, SERVER, "--ready-file", ready] + extra,
                    stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 10
                    while not os.path.exists(ready) and \
                            time.monotonic() < deadline:
                        time.sleep(0.02)
                    with open(ready) as f:
                        port = int(f.read())
                    sock = socket.create_connection(("127.0.0.1", port), 5)
                    sock.sendall(b"HELO c\r\nMAIL FROM:<a@b.c>\r\n"
                                 b"RCPT TO:<d@e.f>\r\nDATA\r\n"
                                 + b"z" * 70000)
                    if close_stdin:
                        proc.stdin.close()
                    self.assertEqual(proc.wait(5), 0)
                    sock.close()
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    if proc.stdin and not proc.stdin.closed:
                        proc.stdin.close()


if __name__ == "__main__":
    unittest.main()
