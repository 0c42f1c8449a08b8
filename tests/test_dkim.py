"""The DKIM signer (src/lib/message/dkim), and qelmail's --dkim-* options, against two independent verifiers, dkimpy and OpenDKIM, for
RSA and Ed25519 keys over a table of messages: attachments, 8-bit text, long and folded headers,
whitespace the relaxed canonicalisation must treat right, trailing blank lines, an empty body. Each
signed message verifies with both; the same message with one body byte changed fails with both."""
import os
import subprocess
import tempfile
import time
import unittest

from dkim_verify import DOMAIN, SELECTOR, Verifiers, changed_body_byte, make_key
from qelmail_run import BIN, certs, clean_env, run

PROBE = os.environ.get("QELMAIL_DKIM_PROBE", os.path.join(os.path.dirname(__file__), "..", "build", "tests",
                                                          "dkim_probe"))


def crlf(text):
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def wire(message):
    """The message as the transport sends it: a bare CR or LF becomes CR LF."""
    return message.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\n", b"\r\n")


HEAD = b"From: Alice <alice@example.com>\nTo: bob@example.org\nSubject: Report\nDate: Fri, 25 Dec 2026 10:00:00 +0000\nMessage-ID: <r1@example.com>\n"
MESSAGES = [
    ("plain", HEAD + b"\nHello Bob.\n"),
    ("attachment", HEAD + b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
     b"Content-Type: text/plain\n\ntext\n--b1\nContent-Type: application/pdf; name=\"r.pdf\"\n"
     b"Content-Transfer-Encoding: base64\n\n" + b"QUJD" * 18 + b"\n" + b"QUJD" * 5 + b"\n--b1--\n"),
    ("8-bit", HEAD + b"MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
     b"Content-Transfer-Encoding: 8bit\n\nGr\xc3\xbc\xc3\x9fe, \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\n"),
    ("long headers", b"From: a@example.com\nTo: " + b", ".join(b"user%d@example.org" % i for i in range(40)) +
     b"\nSubject: " + b"word " * 60 + b"\nReferences: " + b" ".join(b"<id%d@example.com>" % i for i in range(21)) +
     b"\n\nbody\n"),
    ("folded headers, odd spacing", b"From:   a@example.com  \nTo: b@example.org,\n\t c@example.org\n"
     b"SUBJECT:  two   spaces\n  and a fold\nCc: d@example.org\n\n  lead and  inner \t space  \nend\n"),
    ("trailing blank lines", HEAD + b"\nlast line\n\n\n\n"),
    ("no final line end", HEAD + b"\nno line end"),
    ("empty body", HEAD + b"\n"),
    ("body of blank lines", HEAD + b"\n\n\n \t \n"),
    # The signature covers the body as it goes out: each bare CR a line end there.
    ("bare CR in the body", HEAD + b"\nline one\rline two  \r\r\nend\r"),
]


class DkimSigner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qelmail-dkim-")
        cls.dir = cls._tmp.name
        cls.keys = {}
        for kind in ("rsa", "ed25519"):
            path, record = make_key(cls.dir, kind)
            cls.keys[kind] = (path, Verifiers(cls.dir, record))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def sign(self, kind, message, domain=DOMAIN, selector=SELECTOR):
        p = subprocess.run([PROBE, self.keys[kind][0], domain, selector, str(int(time.time()) - 60)], input=message,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def test_table_verifies_and_a_changed_body_byte_fails(self):
        for kind, (_, verifiers) in self.keys.items():
            for name, text in MESSAGES:
                with self.subTest(key=kind, message=name):
                    signed = self.sign(kind, crlf(text))
                    self.assertTrue(signed.startswith(b"DKIM-Signature: v=1; a=%s-sha256; c=relaxed/relaxed;"
                                                      % kind.encode()), signed[:200])
                    field = signed[:signed.index(b"\r\nFrom:")]
                    self.assertTrue(all(len(line) <= 78 for line in field.split(b"\r\n")), field)
                    verifiers.check(self, wire(signed))
                    if name not in ("empty body", "body of blank lines"):
                        verifiers.check(self, changed_body_byte(wire(signed)), valid=False)

    def test_signed_fields_and_oversigned_from(self):
        signed = self.sign("rsa", crlf(MESSAGES[4][1]))
        field = signed[:signed.index(b"\r\nTo:")].replace(b"\r\n ", b"")
        self.assertIn(b"h=from:from:to:cc:subject;", field)
        verifiers = self.keys["rsa"][1]
        # A second From added on the way breaks the signature; so does a changed signed header,
        # while an added unsigned field does not.
        verifiers.check(self, signed.replace(b"\r\nTo:", b"\r\nFrom: mallory@example.net\r\nTo:", 1), valid=False)
        verifiers.check(self, signed.replace(b"two   spaces", b"two spaces!"), valid=False)
        verifiers.check(self, signed.replace(b"\r\nTo:", b"\r\nX-Added: yes\r\nTo:", 1))
        # Relaxed header canonicalisation: refolding and respacing a signed field keeps it valid.
        verifiers.check(self, signed.replace(b"two   spaces\r\n  and", b"two spaces and"))

    def test_bad_keys_and_names_are_refused(self):
        weak = os.path.join(self.dir, "weak.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512", "-out", weak],
                       check=True, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        encrypted = os.path.join(self.dir, "encrypted.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:x", "-out", encrypted],
                       check=True, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        ec = os.path.join(self.dir, "ec.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec],
                       check=True, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        for path, words in ((weak, "1024 bits"), (encrypted, "unencrypted"), (ec, "neither"),
                            (os.devnull, "unencrypted")):
            with self.subTest(key=path):
                p = subprocess.run([PROBE, path, DOMAIN, SELECTOR], input=b"From: a@b.c\r\n\r\nx\r\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 65)
                self.assertIn(words, p.stderr.decode())
        for domain, selector in (("exa mple.com", SELECTOR), (DOMAIN, "sel;ector"), ("", SELECTOR), (DOMAIN, "a..b")):
            with self.subTest(domain=domain, selector=selector):
                p = subprocess.run([PROBE, self.keys["rsa"][0], domain, selector], input=b"From: a@b.c\r\n\r\nx\r\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 65, p.stdout)
        # RFC 5322 section 3.6: exactly one From field, so a reader cannot be shown another author.
        for head, count in ((b"From: a@example.com\r\nFrom: b@example.com\r\nSender: a@example.com\r\n", b"2"),
                            (b"Sender: a@example.com\r\n", b"0")):
            with self.subTest(head=head):
                p = subprocess.run([PROBE, self.keys["rsa"][0], DOMAIN, SELECTOR], input=head + b"To: c@example.org\r\n\r\nx\r\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((p.returncode, p.stdout), (65, b""))
                self.assertIn(b"the message has " + count + b" From fields, so it is not signed", p.stderr)


if __name__ == "__main__":
    unittest.main()


class DkimFromTheProgram(unittest.TestCase):
    """qelmail --dkim-*: composed mail (--dry-run, and a send, which streams its attachments and hashes
    them in a first pass) and sendmail mode's given message, verified by both verifiers."""

    @classmethod
    def setUpClass(cls):
        DkimSigner.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def dkim(self, kind):
        return ["--dkim-domain", DOMAIN, "--dkim-selector", SELECTOR, "--dkim-key-file", self.keys[kind][0]]

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_composed_mail_table(self):
        text = self.file("t.txt", b"Hello,\nsee the figures.\n\n\n")
        utf8 = self.file("u.txt", "Grüße aus Köln, 中文, 😀\n".encode())
        pdf = self.file("report.pdf", bytes(range(256)) * 300)
        empty = self.file("empty.bin", b"")
        cases = [
            ("text", ["--subject", "Quarterly report", "--text-file", text]),
            ("attachments", ["--subject", "Files", "--text-file", text, "--attach", pdf, "--attach", empty,
                             "--attach", utf8]),
            ("8-bit", ["--subject", "Grüße", "--name", "Jörg Müller", "--text-file", utf8, "--body", "<p>ä</p>"]),
            ("long headers", ["--subject", "word " * 80, "--text", "x",
                              "--to", ", ".join("user%d@example.org" % i for i in range(60)),
                              "--cc", "carol@example.org", "--reply-to", "desk@example.com"]),
        ]
        for kind, (_, verifiers) in self.keys.items():
            for name, args in cases:
                with self.subTest(key=kind, mail=name):
                    rc, out, err = run(["--host", "localhost", "--from", "Alice <alice@example.com>", "--to",
                                        "bob@example.org", "--dry-run"] + args + self.dkim(kind))
                    self.assertEqual(rc, 0, err)
                    self.assertTrue(out.startswith(b"DKIM-Signature: v=1; a=%s-sha256;" % kind.encode()), out[:300])
                    verifiers.check(self, out)
                    verifiers.check(self, changed_body_byte(out), valid=False)

    def test_sent_mail_streams_and_verifies(self):
        from qelmail_run import secret_file, USER, PASSWORD
        from smtp_fixture import SmtpServer, HOST
        from test_send import AUTH
        pw = secret_file(self.dir, PASSWORD + "\n")
        big = self.file("big.bin", os.urandom(3 * 1024 * 1024 + 7))
        verifiers = self.keys["ed25519"][1]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            account = ["--host", HOST, "--port", str(srv.port), "--cacert", srv.ca, "--user", USER,
                       "--password-file", pw]
            rc, _, err = run(account + ["--to", "bob@example.org", "--subject", "big", "--text", "see it",
                                        "--attach", big] + self.dkim("ed25519"))
            self.assertEqual(rc, 0, err)
            # Sendmail mode: the given message, folded headers and trailing blank lines kept as given.
            given = (b"From: Alice <alice@example.com>\nTo: bob@example.org,\n\tcarol@example.org\n"
                     b"Subject: a folded\n  subject line\nMIME-Version: 1.0\n"
                     b"Content-Type: text/plain; charset=utf-8\n\nGr\xc3\xbc\xc3\x9fe  \n\n\n\n")
            p = subprocess.run([BIN, "--sendmail"] + account + self.dkim("rsa") + ["-t"], input=given,
                               env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            # A body with bare CRs: the bytes signed are the bytes sent, where each is a line end.
            for kind in ("rsa", "ed25519"):
                p = subprocess.run([BIN, "--sendmail"] + account + self.dkim(kind) + ["-t"],
                                   input=HEAD + b"\nline one\rline two  \r\r\nend\r", env=clean_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
            [(composed, _), (relayed, _), (bare_rsa, _), (bare_ed25519, _)] = srv.messages()
        for kind, received in (("rsa", bare_rsa), ("ed25519", bare_ed25519)):
            self.assertIn(b"\r\n\r\nline one\r\nline two  \r\n\r\nend\r\n", received)
            self.keys[kind][1].check(self, received)
        verifiers.check(self, composed)
        self.keys["rsa"][1].check(self, relayed)
        self.assertIn(b"\r\n\tcarol@example.org\r\n", relayed)
        self.keys["rsa"][1].check(self, changed_body_byte(relayed), valid=False)

    def test_given_message_with_two_from_fields_is_refused(self):
        # RFC 5322 section 3.6: one From field. Nothing is sent (port 9 would refuse a connection).
        account = ["--host", "127.0.0.1", "--port", "9", "--tls", "none"] + self.dkim("rsa") + ["-f", "a@example.com"]
        for given in (b"From: a@example.com\nFrom: b@example.com\nTo: c@example.com\n\nbody\n",
                      b"From: a@example.com\nTo: c@example.com\nfrom : Bob <b@example.com>\n\nbody\n"):
            with self.subTest(given=given):
                p = subprocess.run([BIN, "--sendmail"] + account + ["-t"], input=given, env=clean_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((p.returncode, p.stdout), (65, b""), p.stderr)
                self.assertIn(b"the message has 2 From fields, so it is not signed", p.stderr)

    def test_bad_settings(self):
        loose = self.file("loose.pem", open(self.keys["rsa"][0], "rb").read())
        os.chmod(loose, 0o644)
        notkey = self.file("notkey.pem", b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        os.chmod(notkey, 0o600)
        base = ["--host", "localhost", "--to", "bob@example.org", "--from", "a@example.com", "--text", "x", "--dry-run"]
        rows = [
            (["--dkim-domain", DOMAIN, "--dkim-selector", SELECTOR], 64, "together"),
            (["--dkim-domain", DOMAIN, "--dkim-selector", SELECTOR, "--dkim-key-file", loose], 66, "chmod 600"),
            (["--dkim-domain", DOMAIN, "--dkim-selector", SELECTOR, "--dkim-key-file",
              os.path.join(self.dir, "missing.pem")], 66, "missing.pem"),
            (["--dkim-domain", DOMAIN, "--dkim-selector", SELECTOR, "--dkim-key-file", notkey], 65, "DKIM key"),
            (["--dkim-domain", "bad domain", "--dkim-selector", SELECTOR, "--dkim-key-file", self.keys["rsa"][0]], 65,
             "DKIM domain"),
        ]
        for extra, status, words in rows:
            with self.subTest(extra=extra):
                rc, out, err = run(base + extra)
                self.assertEqual((rc, out), (status, b""), err)
                self.assertIn(words, err)
                self.assertNotIn("BEGIN", err)
