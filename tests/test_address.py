"""The address parser against an independent one: Python's email.headerregistry (policy.default).

One table of address texts. For each accepted text, both parsers must find the same display names
and addr-specs, and Python must read qelmail's header form back to the same values without a
defect. For each refused text, qelmail must refuse with one line quoting the text; the last
column says what Python makes of it (a defect, or silent acceptance where qelmail is stricter on
purpose)."""
import json
import os
import subprocess
import unittest
from email import policy
from email.headerregistry import HeaderRegistry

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


if __name__ == "__main__":
    unittest.main()
