"""Addresses as people write them.

AddressOracle: the address parser against an independent one, Python's email.headerregistry
(policy.default), over one table of address texts. For each accepted text, both parsers must find the same display names
and addr-specs, and Python must read qelmail's header form back to the same values without a
defect. For each refused text, qelmail must refuse with one line quoting the text; the last
column says what Python makes of it (a defect, or silent acceptance where qelmail is stricter on
purpose).

AddressDelivery: qelmail delivers to the loopback test server, which announces SMTPUTF8 or not; the
envelope as the server received it, and the header fields as Python's email package reads them."""
import email
import json
import os
import re
import subprocess
import unittest
from email import policy
from email.headerregistry import HeaderRegistry

from qelmail_run import USER, WorkDir, certs, run
from smtp_fixture import SmtpServer
from test_send import AUTH

PROBE = os.environ.get("QELMAIL_ADDRESS_PROBE",
                       os.path.join(os.path.dirname(__file__), "..", "build", "tests", "address_probe"))
REGISTRY = HeaderRegistry()
UTF8_LOCAL = "NonASCIILocalPartDefect"


def mailboxes(*pairs):
    """Ungrouped mailboxes, each (display name, addr-spec)."""
    return [(None, [pair]) for pair in pairs]


# text, expected [(group name or None, [(display name, addr-spec), ...]), ...], note.
# Notes for accepted texts:
#   ""          Python reads the text alike, without a defect.
#   "comment"   qelmail takes the trailing comment as the display name; Python drops comments.
#   "obsolete"  Python reads it alike but flags the obsolete syntax (a period in a phrase).
#   "utf8"      a UTF-8 local part (RFC 6532): Python reads it alike and flags it.
#   "idn"       qelmail's addr-spec carries the A-label; Python keeps the U-label.
#   "encoded"   an RFC 2047 word in the name: qelmail keeps it as written, Python decodes it.
ACCEPTED = [
    ("bob@example.org", mailboxes(("", "bob@example.org")), ""),
    ("O'Brien+tag@Example.COM", mailboxes(("", "O'Brien+tag@Example.COM")), ""),
    ("Bob Smith <bob@example.org>", mailboxes(("Bob Smith", "bob@example.org")), ""),
    ('"Smith, Bob" <bob@example.org>', mailboxes(("Smith, Bob", "bob@example.org")), ""),
    ('"Bob" <bob@example.org>', mailboxes(("Bob", "bob@example.org")), ""),
    ('"Bob \\"the\\" B\\\\" <b@example.org>', mailboxes(('Bob "the" B\\', "b@example.org")), ""),
    ('"Bob  Smith" <b@example.org>', mailboxes(("Bob  Smith", "b@example.org")), ""),
    ("  Bob \t Smith   <bob@example.org>  ", mailboxes(("Bob Smith", "bob@example.org")), ""),
    ("<bob@example.org>", mailboxes(("", "bob@example.org")), ""),
    ("Jörg Müller <j@example.com>", mailboxes(("Jörg Müller", "j@example.com")), ""),
    ('"a b"@example.com', mailboxes(("", '"a b"@example.com')), ""),
    ("a@[192.0.2.1]", mailboxes(("", "a@[192.0.2.1]")), ""),
    ("Ops <a@[IPv6:2001:db8::1]>", mailboxes(("Ops", "a@[IPv6:2001:db8::1]")), ""),
    ("a@example.com, Bob <b@example.org>,\"Smith, C\" <c@example.net>",
     mailboxes(("", "a@example.com"), ("Bob", "b@example.org"), ("Smith, C", "c@example.net")), ""),
    ("undisclosed-recipients:;", [("undisclosed-recipients", [])], ""),
    ("Team: a@x.test, Bob <b@y.test>;", [("Team", [("", "a@x.test"), ("Bob", "b@y.test")])], ""),
    ('"Team, A": a@x.test;, c@z.test', [("Team, A", [("", "a@x.test")]), (None, [("", "c@z.test")])], ""),
    ("bob@example.org (Bob)", mailboxes(("Bob", "bob@example.org")), "comment"),
    ("bob@example.org (Bob (the builder))", mailboxes(("Bob (the builder)", "bob@example.org")), "comment"),
    ("John Q. Public <jqp@example.com>", mailboxes(("John Q. Public", "jqp@example.com")), "obsolete"),
    ("jörg@example.com", mailboxes(("", "jörg@example.com")), "utf8"),
    ("用户 <用户@例子.广告>", mailboxes(("用户", "用户@xn--fsqu00a.xn--4rr70v")), "utf8 idn"),
    ("info@bücher.example", mailboxes(("", "info@xn--bcher-kva.example")), "idn"),
    ("Hans <h@straße.de>", mailboxes(("Hans", "h@xn--strae-oqa.de")), "idn"),
    ("=?utf-8?q?J=C3=B6rg?= <j@example.com>", mailboxes(("Jörg", "j@example.com")), "encoded"),
]

# text, what Python makes of it: "defect" (it raises, flags a defect or finds no such address) or
# "lenient: why qelmail refuses what Python accepts".
REFUSED = [
    ("bob", "defect"),
    ("Bob <bob@example.org", "defect"),
    ("<v@z.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;spy@evil.test X=<y>", "defect"),
    ("<a@x.test> RET=FULL ENVID=spy X=<y>", "defect"),
    ("a@b@c.test", "defect"),
    ("@example.com", "defect"),
    ("a.@x.test", "defect"),
    ("a..b@x.test", "defect"),
    ("a@x.test.", "defect"),
    ("a@[not an ip]", "defect"),
    ("a@x.test,,b@x.test", "defect"),
    ("Team: a@x.test", "defect"),
    ("", "lenient: an empty list would send the mail to nobody"),
    ("a@ex!ample.com", "lenient: SMTP carries only letters, digits and hyphens in a domain"),
    ("a@ex_ample.com", "lenient: SMTP carries only letters, digits and hyphens in a domain"),
    ("Bob <b@x.test> (work)", "lenient: a comment anywhere but after a bare address would be dropped"),
    ("(c) b@x.test", "lenient: a comment anywhere but after a bare address would be dropped"),
    ('"a\tb"@x.test', "lenient: SMTP cannot carry a tab in a local part"),
    ("a@\u2603.example", "lenient: IDNA 2008 disallows the character"),
]


def probe(text):
    """qelmail's reading: (parsed JSON, exit status). Bytes come back through Latin-1."""
    p = subprocess.run([PROBE, text.encode("utf-8")], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30)
    return json.loads(p.stdout.decode("ascii")), p.returncode


def text_of(latin1):
    return latin1.encode("latin-1").decode("utf-8")


def python_reading(value):
    """[(group name or None, [(display name, addr-spec)])] and the defect class names."""
    header = REGISTRY("To", value)
    groups = [(g.display_name, [(a.display_name, a.addr_spec) for a in g.addresses]) for g in header.groups]
    return groups, [type(d).__name__ for d in header.defects]


def qelmail_reading(result):
    return [(None if e["group"] is None else text_of(e["group"]),
             [(text_of(m["name"]), text_of(m["addr_spec"])) for m in e["mailboxes"]]) for e in result["entries"]]


def drop_names(groups):
    return [(g, [("", a) for _, a in members]) for g, members in groups]


class AddressOracle(unittest.TestCase):
    def test_accepted_texts_agree_with_python(self):
        for text, expected, note in ACCEPTED:
            with self.subTest(text=text):
                result, status = probe(text)
                self.assertEqual(status, 0, result)
                ours = qelmail_reading(result)
                if "encoded" in note:
                    # The name stays the encoded word; Python decodes the same word in our header.
                    self.assertEqual([[m[1] for m in g[1]] for g in ours], [[m[1] for m in g[1]] for g in expected])
                else:
                    self.assertEqual(ours, expected)

                theirs, defects = python_reading(text)
                if "idn" in note:
                    # Python keeps the domain as written; the local parts and names still agree.
                    written = [(g, [(n, text_of(m["local"]) + "@" + text_of(m["domain"]))
                                    for (n, _), m in zip(members, e["mailboxes"])])
                               for (g, members), e in zip(expected, result["entries"])]
                    self.assertEqual(theirs, written)
                elif "comment" in note:
                    self.assertEqual(theirs, drop_names(expected))
                else:
                    self.assertEqual(theirs, expected)
                allowed = {"ObsoleteHeaderDefect"} if "obsolete" in note else set()
                if "utf8" in note:
                    allowed.add(UTF8_LOCAL)
                self.assertTrue(set(defects) <= allowed, defects)

    def test_python_reads_our_header_form_back(self):
        for text, expected, note in ACCEPTED:
            with self.subTest(text=text):
                result, _ = probe(text)
                header = text_of(result["header"])
                theirs, defects = python_reading(header)
                self.assertEqual(theirs, expected, header)
                self.assertTrue(set(defects) <= ({UTF8_LOCAL} if "utf8" in note else set()), defects)
                # Header and envelope forms never carry anything but the one addr-spec.
                for e in result["entries"]:
                    for m in e["mailboxes"]:
                        self.assertEqual(m["envelope"], m["addr_spec"])
                        self.assertEqual(m["smtputf8"], "utf8" in note)

    def test_a_bare_addr_spec_comes_back_byte_for_byte(self):
        for text in ["bob@example.org", "O'Brien+tag@Example.COM", '"a b"@example.com', "a@[192.0.2.1]",
                     "rcpt0001@example.org", "x" * 186 + "@example.com"]:
            with self.subTest(text=text):
                result, _ = probe(text)
                self.assertEqual(text_of(result["header"]), text)

    def test_refused_texts(self):
        for text, python in REFUSED:
            with self.subTest(text=text):
                result, status = probe(text)
                self.assertEqual(status, 1, result)
                self.assertFalse(result["ok"])
                error = text_of(result["error"])
                self.assertTrue(error.startswith(json.dumps(text, ensure_ascii=False).replace("\\t", "\\x09")),
                                error)
                self.assertNotIn("\n", error)
                try:
                    theirs, defects = python_reading(text)
                except Exception:  # Python's parser gives up: that counts as a defect
                    theirs, defects = None, ["exception"]
                if python == "defect":
                    self.assertTrue(defects, theirs)
                else:
                    self.assertTrue(python.startswith("lenient: "))
                    self.assertEqual(defects, [], "Python flags it after all: make the row a defect row")


def delivery(name, args, rcpt, headers, mail_from=USER, smtputf8=False, tls="starttls", env=None, raw=(),
             absent=()):
    """One row. headers: field name -> [(display name, addr-spec)] as Python reads it; raw: byte
    strings the message must hold; absent: byte strings it must not hold; smtputf8: the server
    announces SMTPUTF8, and the row's addresses need it (so MAIL must carry the parameter)."""
    return dict(name=name, args=list(args), rcpt=rcpt, headers=headers, mail_from=mail_from,
                smtputf8=smtputf8, tls=tls, env=env or {}, raw=list(raw), absent=list(absent))


DELIVERIES = [
    delivery("display names in --from and --to",
             ["--from", "Alice Example <%s>" % USER, "--to", "Bob Smith <bob@example.org>"], ["bob@example.org"],
             {"From": [("Alice Example", USER)], "To": [("Bob Smith", "bob@example.org")]},
             raw=[b"From: Alice Example <alice@example.com>\r\nTo: Bob Smith <bob@example.org>\r\n"],
             absent=[b"Alice Example <alice@example.com> ", b"<Alice"]),
    delivery("--name beats the name in --from", ["--from", "Alice <%s>" % USER, "--name", "Boss", "--to", "b@example.org"],
             ["b@example.org"], {"From": [("Boss", USER)]}),
    delivery("lists in --to, --cc and --bcc",
             ["--to", "a@example.org, b@example.org", "--to", "c@example.org", "--cc", "d@example.org,e@example.org",
              "--bcc", "f@example.org, Gina <g@example.org>"],
             ["a@example.org", "b@example.org", "c@example.org", "d@example.org", "e@example.org", "f@example.org",
              "g@example.org"],
             {"To": [("", "a@example.org"), ("", "b@example.org"), ("", "c@example.org")],
              "Cc": [("", "d@example.org"), ("", "e@example.org")]},
             raw=[b"\r\nTo: a@example.org, b@example.org, c@example.org\r\nCc: d@example.org, e@example.org\r\n"],
             absent=[b"f@example.org", b"Gina", b"Bcc"]),
    delivery("a quoted comma and a comment as the name",
             ["--to", '"Smith, Bob" <bob@example.org>, carol@example.org (Carol)'],
             ["bob@example.org", "carol@example.org"],
             {"To": [("Smith, Bob", "bob@example.org"), ("Carol", "carol@example.org")]}),
    delivery("a list with a quoted comma in QELMAIL_TO", [], ["bob@example.org", "carol@example.org"],
             {"To": [("Smith, Bob", "bob@example.org"), ("", "carol@example.org")]},
             env={"QELMAIL_TO": '"Smith, Bob" <bob@example.org>, carol@example.org'}),
    delivery("an empty group and a Bcc recipient", ["--to", "undisclosed-recipients:;", "--bcc", "b@example.org"],
             ["b@example.org"], {"To": []}, raw=[b"\r\nTo: undisclosed-recipients:;\r\n"]),
    delivery("IDN domains as A-labels, to a server without SMTPUTF8",
             ["--from", "J\u00f6rg <jorg@b\u00fccher.example>", "--to", "Zo\u00eb <info@stra\u00dfe.de>"],
             ["info@xn--strae-oqa.de"],
             {"From": [("J\u00f6rg", "jorg@xn--bcher-kva.example")], "To": [("Zo\u00eb", "info@xn--strae-oqa.de")]},
             mail_from="jorg@xn--bcher-kva.example", tls="implicit"),
    delivery("UTF-8 local parts to a server with SMTPUTF8",
             ["--from", "j\u00f6rg@b\u00fccher.example", "--to", "Zo\u00eb <zo\u00eb@example.org>", "--cc", "bob@example.org"],
             ["zo\u00eb@example.org", "bob@example.org"],
             {"From": [("", "j\u00f6rg@xn--bcher-kva.example")], "To": [("Zo\u00eb", "zo\u00eb@example.org")],
              "Cc": [("", "bob@example.org")]},
             mail_from="j\u00f6rg@xn--bcher-kva.example", smtputf8=True,
             raw=["From: j\u00f6rg@xn--bcher-kva.example\r\n".encode()]),
    delivery("a UTF-8 local part in Bcc alone, implicit TLS", ["--to", "bob@example.org", "--bcc", "zo\u00eb@example.org"],
             ["bob@example.org", "zo\u00eb@example.org"], {"To": [("", "bob@example.org")]}, smtputf8=True,
             tls="implicit", absent=["zo\u00eb".encode()]),
]


def header_addresses(msg, field):
    """[(display name, addr-spec)] and the defects of one header field."""
    header = msg[field]
    return [(a.display_name, a.addr_spec) for a in header.addresses], [type(d).__name__ for d in header.defects]


class AddressDelivery(WorkDir):
    def test_each_form_is_delivered_and_read_back(self):
        for row in DELIVERIES:
            with self.subTest(row["name"]):
                with SmtpServer(certs(), tls=row["tls"], auth=AUTH, smtputf8=row["smtputf8"]) as srv:
                    args = self.account(srv, "--subject", row["name"], "--charset", "utf-8") + row["args"]
                    if row["tls"] == "implicit":
                        args += ["--tls", "implicit"]
                    rc, out, err = run(args, env=row["env"], cwd=self.dir)
                    self.assertEqual((rc, out, err), (0, b"", ""))
                    [(raw, envelope)] = srv.messages()
                    commands = srv.commands()
                # On the wire: the addr-specs alone; SMTPUTF8 (added by libcurl) only when needed.
                [mail] = [c for c in commands if c.startswith("MAIL ")]
                self.assertRegex(mail, r"\AMAIL FROM:<%s>( SIZE=\d+)?%s\Z"
                                 % (re.escape(row["mail_from"]), " SMTPUTF8" if row["smtputf8"] else ""))
                self.assertEqual([c for c in commands if c.startswith("RCPT ")], ["RCPT TO:<%s>" % r for r in row["rcpt"]])
                self.assertEqual(envelope["mail_from"], row["mail_from"])
                self.assertEqual(envelope["rcpt_tos"], row["rcpt"])
                self.assertEqual("SMTPUTF8" in envelope["mail_options"], row["smtputf8"], envelope)
                # RFC 6532: header fields of such a mail are UTF-8.
                msg = email.message_from_string(raw.decode("utf-8"), policy=policy.default)
                self.assertEqual(msg.defects, [])
                for field, expected in row["headers"].items():
                    addresses, defects = header_addresses(msg, field)
                    self.assertEqual(addresses, expected, field)
                    self.assertTrue(set(defects) <= ({UTF8_LOCAL} if row["smtputf8"] else set()), defects)
                self.assertIsNone(msg["Bcc"])
                for needle in row["raw"]:
                    self.assertIn(needle, raw)
                for needle in row["absent"]:
                    self.assertNotIn(needle, raw)


if __name__ == "__main__":
    unittest.main()
