"""The modern format, the program's form for mail with content: every mail of a table parses with
Python's email (policy.default) without defects and reads back to the same text, names and bytes;
header lines fold at 78 where the value allows; attachment names of every kind (ASCII, Latin-1,
CJK, emoji, long, path-like) are read right by Python, mutt (its attachment menu, driven in tmux),
ripmime (the file saved under the name) and munpack (ASCII names); inline images; threads and
Message-IDs, --print-message-id after a send."""
import email
import email.policy
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from qelmail_run import USER, WorkDir, certs, run
from smtp_fixture import SmtpServer
from test_send import AUTH

TO = "bob@example.org"
# Python's own note on the RFC 2047 name= form that readers older than RFC 2231 need: the one
# header defect the format accepts (the RFC 2231 filename*= beside it is what Python reads).
LEGACY_NAME_NOTES = {"encoded word inside quoted string", "missing trailing whitespace after encoded-word"}

NAMES = [
    "report.pdf",
    "caf\u00e9 r\u00e9sum\u00e9.txt",
    "\u5b63\u5ea6\u62a5\u544a.pdf",
    "\U0001f600 party.png",
    "\u00dcberl\u00e4nge-" * 8 + ".pdf",
    "long-ascii-name-" * 7 + ".txt",
    "with \"quotes\" and (parens); semi.bin",
]


def parse(test, raw):
    """The message as Python reads it; no defect on the message, a part or a header, but Python's
    note on the legacy name= form of a non-ASCII attachment name."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for part in msg.walk():
        test.assertEqual(list(part.defects), [], raw[:3000])
        for name, value in part.items():
            notes = {str(d) for d in getattr(value, "defects", ())}
            if name.lower() == "content-type" and part.get_filename() and not part.get_filename().isascii():
                notes -= LEGACY_NAME_NOTES
            test.assertEqual(notes, set(), (name, str(value)))
    return msg


def shape(part):
    if part.is_multipart():
        return (part.get_content_subtype(), [shape(p) for p in part.get_payload()])
    return part.get_content_type()


def header_lines(raw):
    """Every line of every header section (the message's and its parts')."""
    lines, in_header = [], True
    for line in raw.split(b"\r\n"):
        if in_header:
            if line == b"":
                in_header = False
            else:
                lines.append(line)
        elif line.startswith(b"--=_"):
            in_header = not line.endswith(b"--")
    return lines


class ModernFormat(WorkDir):
    def dry_run(self, args, status=0):
        rc, out, err = run(["--dry-run", "--host", "localhost", "--from", "Alice <%s>" % USER, "--to", TO] + args,
                           cwd=self.dir)
        self.assertEqual(rc, status, err)
        return out if status == 0 else err

    def test_round_trip_table(self):
        ascii_text = "Hello Bob,\n\nthe figures are attached.\n"
        prose = "Sch\u00f6ne Gr\u00fc\u00dfe aus K\u00f6ln, mostly ASCII prose that stays readable.\n" * 3
        cjk = "\u5b63\u5ea6\u62a5\u544a\uff0c\u7b2c\u4e09\u5b63\u5ea6\u3002\n" * 5
        patch = "diff --git a/x b/x\n+" + "long line " * 20 + "\n-caf\u00e9\n"
        pdf = self.write("report.pdf", bytes(range(256)) * 50)
        rows = [
            # name, options, MIME tree, {type: text}, the transfer encoding of the first text part
            ("lone ASCII text", ["--subject", "Quarterly report", "--text", ascii_text], "text/plain",
             {"text/plain": ascii_text}, "7bit"),
            ("text without a final line end", ["--subject", "s", "--text", "no line end"], "text/plain",
             {"text/plain": "no line end"}, "quoted-printable"),
            ("mostly ASCII prose", ["--subject", "Gr\u00fc\u00dfe", "--text", prose], "text/plain",
             {"text/plain": prose}, "quoted-printable"),
            ("a git patch with long lines", ["--subject", "[PATCH] x", "--text", patch], "text/plain",
             {"text/plain": patch}, "quoted-printable"),
            ("CJK text", ["--subject", "\u5b63\u5ea6\u62a5\u544a", "--text", cjk], "text/plain", {"text/plain": cjk},
             "base64"),
            ("lone HTML", ["--subject", "s", "--body", "<p>caf\u00e9</p>\n"], "text/html",
             {"text/html": "<p>caf\u00e9</p>\n"}, "quoted-printable"),
            ("text and HTML", ["--subject", "s", "--text", ascii_text, "--body", "<p>Hello</p>\n"],
             ("alternative", ["text/plain", "text/html"]), {"text/plain": ascii_text, "text/html": "<p>Hello</p>\n"},
             "7bit"),
            ("text and an attachment", ["--subject", "s", "--text", ascii_text, "--attach", pdf],
             ("mixed", ["text/plain", "application/pdf"]), {"text/plain": ascii_text}, "7bit"),
            ("attachment alone", ["--subject", "s", "--attach", pdf], ("mixed", ["application/pdf"]), {}, None),
            ("a line that looks like a boundary", ["--subject", "s", "--text", "x\n--=_0123\n", "--attach", pdf],
             ("mixed", ["text/plain", "application/pdf"]), {"text/plain": "x\n--=_0123\n"}, "7bit"),
        ]
        for name, args, tree, texts, encoding in rows:
            with self.subTest(name):
                raw = self.dry_run(args)
                msg = parse(self, raw)
                self.assertEqual(shape(msg), tree)
                got = {p.get_content_type(): p.get_content() for p in msg.walk()
                       if p.get_content_maintype() == "text" and p.get_content_disposition() != "attachment"}
                self.assertEqual({k: v.replace("\r\n", "\n") for k, v in got.items()}, texts)
                for part in msg.walk():
                    if part.get_content_type() == "application/pdf":
                        self.assertEqual(part.get_content(), bytes(range(256)) * 50)
                        self.assertEqual(part.get_filename(), "report.pdf")
                if encoding:
                    first = next(p for p in msg.walk() if p.get_content_maintype() == "text")
                    self.assertEqual(first["Content-Transfer-Encoding"], encoding)
                self.assertEqual(msg["Subject"], args[1])
                self.assertIsNone(msg["Reply-To"])
                self.assertIsNotNone(msg["Date"])
                self.assertRegex(msg["Message-ID"], r"\A<[0-9a-f]{32}@example\.com>\Z")
                self.assertEqual(msg["MIME-Version"], "1.0")
                self.assertIsNone(msg["X-Mailer"])
                self.assertTrue(msg["User-Agent"].startswith("qelmail/"))
                for line in raw.split(b"\r\n"):
                    self.assertLessEqual(len(line), 998)

    def test_header_values_plain_short_and_folded(self):
        to = ", ".join("user%d@example.org" % i for i in range(30))
        subject = "A long subject about the quarterly report " * 4 + "Gr\u00fc\u00dfe"
        long_name = "J\u00f6rg M\u00fcller-L\u00fcdenscheidt " * 3
        raw = self.dry_run(["--to", to, "--cc", "Carol <carol@example.org>, %s <jm@example.org>" % long_name.strip(),
                            "--subject", subject, "--text", "x",
                            "--name", "Alice Example", "--header", "X-Note: caf\u00e9 au lait"])
        msg = parse(self, raw)
        head = raw[:raw.index(b"\r\n\r\n")]
        self.assertIn(b"\r\nSubject: A long subject about the quarterly report", head)  # plain ASCII
        self.assertIn(b"From: Alice Example <alice@example.com>\r\n", head)
        self.assertIn(b"To: bob@example.org, user0@example.org, user1@example.org,", head)
        self.assertNotIn(b"Reply-To", head)
        for line in head.split(b"\r\n"):
            self.assertLessEqual(len(line), 78, line)
        for word in re.findall(rb"=\?[^?]+\?[BQ]\?[^?]*\?=", head):
            self.assertLessEqual(len(word), 75)
        self.assertEqual(msg["Subject"], subject)
        self.assertEqual(msg["X-Note"], "caf\u00e9 au lait")
        self.assertEqual(len(msg["To"].addresses), 31)
        # Python's address parser puts a space between two adjacent encoded words of a display name
        # (it reads its own folded form of this name the same way); RFC 2047 readers join them.
        self.assertEqual("".join(msg["Cc"].addresses[1].display_name.split()), "".join(long_name.split()))
        self.assertIn(b"\r\n =?utf-8?B?", raw)  # the name was split into short words
        # --reply-to adds the line; --reply-to '' gives none.
        self.assertEqual(parse(self, self.dry_run(["--text", "x", "--reply-to", "desk@example.com"]))["Reply-To"],
                         "desk@example.com")
        self.assertNotIn(b"Reply-To", self.dry_run(["--text", "x", "--reply-to", ""]))

    def test_display_name_is_one_name_whatever_it_holds(self):
        # Specials in a non-ASCII name would otherwise stand bare beside its encoded words: an
        # address in angle brackets there became the From a reader shows.
        for name in ("J\u00fcrgen <ceo@evil.test>", "J\u00fcrgen, \"x\" (CEO)", "M\u00fcller; Bcc: x@evil.test",
                     "Zo\u00eb @ home", "Alice <a@evil.test>", "J\u00fcrgen M\u00fcller"):
            with self.subTest(name=name):
                msg = parse(self, self.dry_run(["--text", "x", "--name", name]))
                [address] = msg["From"].addresses
                self.assertEqual((address.display_name, address.addr_spec), (name, USER))

    def test_boundaries_are_random_and_fixed_ids_give_the_same_bytes(self):
        pdf = self.write("a.pdf", b"%PDF")
        args = ["--subject", "s", "--text", "t", "--body", "<p>h</p>", "--attach", pdf]
        boundaries = set()
        for _ in range(3):
            found = re.findall(rb'boundary="(=_[0-9a-f]{32})"', self.dry_run(args))
            self.assertEqual(len(found), 2)
            self.assertNotEqual(found[0], found[1])
            boundaries.update(found)
        self.assertEqual(len(boundaries), 6)
        fixed = args + ["--message-id", "<fixed-1@example.com>", "--no-standard-headers"]
        self.assertEqual(self.dry_run(fixed), self.dry_run(fixed))

    def test_attachment_names_for_every_reader(self):
        os.makedirs(os.path.join(self.dir, "dir", "sub"))
        paths = []
        for name in NAMES:
            paths.append(self.write(name, ("data of %s\n" % name).encode()))
        paths.append(self.write(os.path.join("dir", "sub", "notes.txt"), b"path-like\n"))
        expected = NAMES + ["notes.txt"]
        args = ["--subject", "names", "--text", "see the files"]
        for path in paths:
            args += ["--attach", path]
        raw = self.dry_run(args)
        msg = parse(self, raw)
        parts = list(msg.iter_attachments())
        self.assertEqual([p.get_filename() for p in parts], expected)
        for part, name in zip(parts, expected):
            self.assertEqual(part.get_content() if part.get_content_maintype() != "text" else
                             part.get_content().encode(), ("data of %s\n" % name).encode() if name != "notes.txt"
                             else b"path-like\n")
        for line in header_lines(raw):
            if b"long-ascii-name" not in line:  # one quoted string: a value that cannot fold
                self.assertLessEqual(len(line), 78, line)
        self.check_ripmime(raw, expected)
        self.check_munpack(raw, [n for n in expected if n.isascii() and '"' not in n])
        self.check_mutt(raw, expected)

    def check_ripmime(self, raw, names):
        out = tempfile.mkdtemp(dir=self.dir)
        path = self.write("ripmime.eml", raw)
        subprocess.run(["ripmime", "-i", path, "-d", out, "--no-nameless"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=60)
        saved = set(os.listdir(out))
        for name in names:
            self.assertIn(name, saved, "ripmime")

    def check_munpack(self, raw, names):
        out = tempfile.mkdtemp(dir=self.dir)
        path = self.write("munpack.eml", raw)
        subprocess.run(["munpack", "-f", "-q", "-C", out, path], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        saved = set(os.listdir(out))
        for name in names:
            self.assertIn(name, saved, "munpack")

    def check_mutt(self, raw, names):
        """mutt -R -f on an mbox holding the message, its attachment menu ('v') captured from tmux."""
        home = tempfile.mkdtemp(dir=self.dir)
        mbox = os.path.join(home, "mbox")
        with open(mbox, "wb") as f:
            f.write(b"From alice@example.com Fri Dec 25 04:00:00 2026\n" + raw.replace(b"\r\n", b"\n") + b"\n")
        rc = os.path.join(home, "muttrc")
        with open(rc, "w") as f:
            f.write("set charset=utf-8\nset folder=%s\nset spoolfile=%s\nset attach_format=\"%%n <%%d>\"\n"
                    % (home, mbox))
        session = "qelmail-mutt-%d" % os.getpid()
        # The pane's terminal is mutt's input; the pane stays (remain-on-exit) if mutt ends early,
        # so that its last screen can be read.
        command = ("env HOME=%s LANG=C.UTF-8 TERM=screen mutt -n -F %s -R -f %s -e 'push <display-message>v'"
                   % (home, rc, mbox))
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "250", "-y", "40", "cat", ";",
                        "set-option", "-t", session, "remain-on-exit", "on", ";",
                        "respawn-pane", "-k", "-t", session, command], check=True, stdin=subprocess.DEVNULL, timeout=30)
        try:
            screen = ""
            deadline = time.monotonic() + 10  # for mutt to draw its attachment menu
            while "Attachments" not in screen or "notes.txt" not in screen:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.02)
                screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, timeout=30).stdout.decode("utf-8", "replace")
        finally:
            subprocess.run(["tmux", "kill-session", "-t", session], stdin=subprocess.DEVNULL, timeout=30)
        shown = re.findall(r"^\s*\d+ <(.*)>\s*$", screen, re.M)
        for name in names:
            self.assertIn(name, shown, screen)
        self.assertEqual(len(shown), len(names) + 1, screen)  # the text part and each attachment

    def test_inline_images(self):
        logo = self.write("logo.png", b"\x89PNG\r\n\x1a\nlogo")
        chart = self.write("chart.gif", b"GIF89a chart")
        pdf = self.write("r.pdf", b"%PDF-1.4")
        html = '<p><img src="cid:logo.png"> and <img src="cid:chart.gif"></p>\n'
        rows = [
            ("HTML with images", ["--body", html, "--inline", logo, "--inline", chart],
             ("related", ["text/html", "image/png", "image/gif"])),
            ("text, HTML and images", ["--text", "t", "--body", html, "--inline", logo, "--inline", chart],
             ("alternative", ["text/plain", ("related", ["text/html", "image/png", "image/gif"])])),
            ("everything", ["--text", "t", "--body", html, "--inline", logo, "--inline", chart, "--attach", pdf],
             ("mixed", [("alternative", ["text/plain", ("related", ["text/html", "image/png", "image/gif"])]),
                        "application/pdf"])),
        ]
        for name, args, tree in rows:
            with self.subTest(name):
                msg = parse(self, self.dry_run(["--subject", "s"] + args))
                self.assertEqual(shape(msg), tree)
                images = {p["Content-ID"]: p for p in msg.walk() if p.get_content_maintype() == "image"}
                self.assertEqual(set(images), {"<logo.png>", "<chart.gif>"})
                self.assertEqual(images["<logo.png>"].get_content(), b"\x89PNG\r\n\x1a\nlogo")
                self.assertEqual(images["<logo.png>"].get_content_disposition(), "inline")
        err = self.dry_run(["--subject", "s", "--body", html, "--inline", logo], status=65)
        self.assertIn("cid:chart.gif", err)
        self.assertEqual(len([line for line in err.splitlines() if line.startswith("qelmail: ")]), 1)


class Deliverability(WorkDir):
    def test_typical_mail_scores_no_higher_than_pythons(self):
        """bench/spam_score.py's typical mail (UTF-8 subject and name, text and HTML, a PDF, a PNG and
        a JPEG): SpamAssassin's local tests score qelmail's no higher than Python's email, and fire
        no rule for it that they do not fire for Python's."""
        if not shutil.which("spamassassin"):
            self.skipTest("spamassassin is not installed")
        import sys
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
        import spam_score
        from qelmail_run import BIN
        paths = spam_score.attachments(self.dir)
        python_total, python_rules = spam_score.score(spam_score.compose_python(paths), self.dir)
        ours = spam_score.compose_qelmail(BIN, self.dir, paths)
        parse(self, ours)
        total, rules = spam_score.score(ours, self.dir)
        self.assertLessEqual(total, python_total, (rules, python_rules))
        self.assertEqual({r for _, r in rules} - {r for _, r in python_rules}, set(), (rules, python_rules))


class Threads(WorkDir):
    def dry_run(self, args, status=0):
        rc, out, err = run(["--dry-run", "--host", "localhost", "--from", USER, "--to", TO, "--subject", "Re: s",
                            "--text", "x"] + args, cwd=self.dir)
        self.assertEqual(rc, status, err)
        return out if status == 0 else err

    def test_thread_headers(self):
        rows = [
            ("in-reply-to alone", ["--in-reply-to", "<a1@example.com>"], "<a1@example.com>", "<a1@example.com>"),
            ("without brackets", ["--in-reply-to", "a1@example.com"], "<a1@example.com>", "<a1@example.com>"),
            ("both", ["--in-reply-to", "<a2@example.com>", "--references", "<a1@example.com> a2@example.com"],
             "<a2@example.com>", "<a1@example.com> <a2@example.com>"),
            ("21 references", ["--references", " ".join("<id%d@example.com>" % i for i in range(21))], None,
             " ".join("<id%d@example.com>" % i for i in range(21))),
        ]
        for name, args, in_reply_to, references in rows:
            with self.subTest(name):
                raw = self.dry_run(args)
                msg = parse(self, raw)
                self.assertEqual(msg["In-Reply-To"], in_reply_to)
                self.assertEqual(" ".join(str(msg["References"]).split()), references)
                for line in raw[:raw.index(b"\r\n\r\n")].split(b"\r\n"):
                    self.assertLessEqual(len(line), 78)
        for args, words in ((["--in-reply-to", "not an id"], "In-Reply-To"),
                            (["--references", "<a@b.example> <bad"], "References"),
                            (["--message-id", "<a b@c>"], "Message-ID"),
                            (["--in-reply-to", "<a@b.example>\r\nBcc: x@y.example"], "In-Reply-To")):
            with self.subTest(args=args):
                self.assertIn(words, self.dry_run(args, status=65))

    def test_chosen_message_id_and_print_message_id(self):
        self.assertEqual(parse(self, self.dry_run(["--message-id", "mine-1@example.com"]))["Message-ID"],
                         "<mine-1@example.com>")
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, out, err = run(self.account(srv, "--to", TO, "--subject", "first", "--text", "x", "--print-message-id"))
            self.assertEqual(rc, 0, err)
            printed = out.decode().strip()
            self.assertRegex(printed, r"\A<[0-9a-f]{32}@example\.com>\Z")
            rc, out, err = run(self.account(srv, "--to", TO, "--subject", "Re: first", "--text", "y",
                                            "--in-reply-to", printed, "--print-message-id", "--message-id",
                                            "<second@example.com>"))
            self.assertEqual((rc, out), (0, b"<second@example.com>\n"), err)
            [(first, _), (second, _)] = srv.messages()
        self.assertEqual(parse(self, first)["Message-ID"], printed)
        reply = parse(self, second)
        self.assertEqual((reply["In-Reply-To"], str(reply["References"])), (printed, printed))
        # A failed send prints no Message-ID.
        rc, out, _ = run(["--host", "127.0.0.1", "--port", "1", "--to", TO, "--from", USER, "--subject", "s",
                          "--text", "x", "--print-message-id", "--quiet", "--timeout", "5"])
        self.assertNotEqual(rc, 0)
        self.assertEqual(out, b"")


if __name__ == "__main__":
    unittest.main()
