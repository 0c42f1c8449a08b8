"""Mail whose content the user gives: plain-text and HTML bodies, standard input in each of its
states, attachment names and media types, charsets, and the header lines users set. Messages are
read back with Python's email package, which must find no defects."""
import email
import email.header
import email.policy
import os
import pty
import socket
import subprocess
import unittest

from qelmail_run import BIN, USER, WorkDir, certs, run
from smtp_fixture import SmtpServer
from test_send import AUTH

TO = "bob@example.org"
MIXED, ALT = "multipart/mixed", "multipart/alternative"

# The demonstration mail with ./love.txt holding "hello", as --dry-run --no-standard-headers shows it.
DEMO = (b"From: " + USER.encode() + b"\r\nReply-To: " + USER.encode() + b"\r\nTo: " + TO.encode() + b"\r\n"
        b"Subject: =?gb2312?B?TE9WRQ==?=\r\n"
        b"X-Mailer: Skorvan (v3.02) Professional\r\n"
        b"Mime-Version: 1.0\r\n"
        b"Content-Type: multipart/mixed;boundary=\"simple boundary\"\r\n"
        b"\r\n"
        b"\r\n"
        b"This is a multi-part message in MIME format.\r\n"
        b"--simple boundary\r\n"
        b"Content-Type: text/html;charset=\"gb2312\"\r\n"
        b"Content-Transfer-Encoding: 7BIT\r\n"
        b"\r\n"
        b"Life is dear, but love is dear\r\n"
        b"\r\n"
        b"\r\n"
        b"--simple boundary\r\n"
        b"Content-Type: text/plain;\tname=\"=?gb2312?B?bG92ZS50eHQ=?=\"\r\n"
        b"Content-Disposition:attachment;filename=\"=?gb2312?B?bG92ZS50eHQ=?=\"\r\n"
        b"Content-Transfer-Encoding:base64\r\n"
        b"\r\n"
        b"aGVsbG8=\r\n"
        b"\r\n"
        b"--simple boundary--\r\n")


def parse(test, raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = list(msg.defects) + [d for part in msg.walk() for d in part.defects]
    test.assertEqual(defects, [], raw[:2000])
    return msg


def shape(part):
    """The MIME tree as nested (multipart type, [children]) tuples and leaf types."""
    if part.is_multipart():
        return (part.get_content_type(), [shape(p) for p in part.get_payload()])
    return part.get_content_type()


def bodies(msg):
    """Decoded payloads of the parts that are not attachments, by type."""
    return {p.get_content_type(): p.get_payload(decode=True) for p in msg.walk()
            if not p.is_multipart() and p.get_content_disposition() != "attachment"}


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def html(data):
    """A 7-bit HTML part as the reader gets it: the classic part ends in two more line ends."""
    return data + b"\r\n\r\n"


class Stdin:
    """Standard input for a child: a pipe holding `data` (writer closed), /dev/null, a terminal,
    a pipe whose writer stays open and never writes, or no descriptor 0 at all."""

    def __init__(self, kind, data=b""):
        self.kind, self.data = kind, data
        self.fds = []

    def __enter__(self):
        if self.kind == "pipe":
            r, w = os.pipe()
            os.write(w, self.data)  # small: fits the pipe's buffer
            os.close(w)
            self.fds = [r]
            return r
        if self.kind == "open pipe":
            r, w = os.pipe()
            self.fds = [r, w]
            return r
        if self.kind == "terminal":
            master, slave = pty.openpty()
            self.fds = [master, slave]
            return slave
        return subprocess.DEVNULL

    def __exit__(self, *exc):
        for fd in self.fds:
            os.close(fd)


def run_with(args, stdin, cwd=None, timeout=30):
    if stdin.kind == "closed":
        base = {k: v for k, v in os.environ.items() if not k.startswith("QELMAIL_")}
        p = subprocess.run([BIN] + args, stdin=subprocess.DEVNULL, preexec_fn=lambda: os.close(0),
                           capture_output=True, cwd=cwd, env=base, timeout=timeout)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")
    with stdin as fd:
        return run(args, cwd=cwd, stdin=fd, timeout=timeout)


class Content(WorkDir):
    def dry_run(self, args, stdin=None, status=0):
        rc, out, err = run_with(["--dry-run", "--from", USER, "--to", TO, "--no-standard-headers"] + args,
                                stdin or Stdin("devnull"), cwd=self.dir)
        self.assertEqual(rc, status, err)
        if status:
            self.assertEqual(out, b"")
            return err
        return out

    def test_bodies_and_standard_input(self):
        text = self.write("text.txt", b"plain from a file\n")
        page = self.write("page.html", b"<p>html from a file</p>\n")
        notes = self.write("notes.txt", b"attached notes\n")
        df = b"Filesystem      Size  Used Avail Use% Mounted on\n/dev/sda1        20G   19G  1.0G  95% /\n"
        utf8 = "Größe 数据 ok\n".encode()
        rows = [
            # name, options, standard input, MIME tree, decoded bodies by type (the modern format:
            # no multipart around a lone body, each body read back exactly)
            ("--text", ["--text", "plain words"], Stdin("devnull"), "text/plain",
             {"text/plain": b"plain words"}),
            ("--body", ["--body", "<p>x</p>"], Stdin("devnull"), "text/html",
             {"text/html": b"<p>x</p>"}),
            ("--text and --body", ["--text", "t", "--body", "<p>h</p>"], Stdin("devnull"),
             (ALT, ["text/plain", "text/html"]), {"text/plain": b"t", "text/html": b"<p>h</p>"}),
            ("--text-file and --body-file", ["--text-file", text, "--body-file", page], Stdin("devnull"),
             (ALT, ["text/plain", "text/html"]),
             {"text/plain": b"plain from a file\r\n", "text/html": b"<p>html from a file</p>\r\n"}),
            ("--text and an attachment", ["--text", "see attached", "--attach", notes], Stdin("devnull"),
             (MIXED, ["text/plain", "text/plain"]), {"text/plain": b"see attached"}),
            ("--text-file - from a pipe", ["--text-file", "-", "--subject", "s"], Stdin("pipe", df),
             "text/plain", {"text/plain": crlf(df)}),
            ("--body-file - from a pipe", ["--body-file", "-"], Stdin("pipe", b"<p>piped</p>"),
             "text/html", {"text/html": b"<p>piped</p>"}),
            ("--text-file - and --body", ["--text-file", "-", "--body", "<p>h</p>"], Stdin("pipe", b"t\n"),
             (ALT, ["text/plain", "text/html"]), {"text/plain": b"t\r\n", "text/html": b"<p>h</p>"}),
            ("piped, no body option", ["--subject", "disk"], Stdin("pipe", df), "text/plain",
             {"text/plain": crlf(df)}),
            ("piped and no option at all", [], Stdin("pipe", b"disk full\n"), "text/plain",
             {"text/plain": b"disk full\r\n"}),
            ("one piped byte", [], Stdin("pipe", b"x"), "text/plain", {"text/plain": b"x"}),
            ("piped 8-bit UTF-8", [], Stdin("pipe", utf8), "text/plain", {"text/plain": crlf(utf8)}),
            ("piped with --body given", ["--body", "<p>b</p>"], Stdin("pipe", b"not read\n"),
             "text/html", {"text/html": b"<p>b</p>"}),
            ("piped with --text given", ["--text", "t"], Stdin("pipe", b"not read\n"),
             "text/plain", {"text/plain": b"t"}),
            ("empty pipe and --subject", ["--subject", "s"], Stdin("pipe"), "text/plain",
             {"text/plain": b""}),
            ("--text-file - from an empty pipe", ["--text-file", "-"], Stdin("pipe"), "text/plain",
             {"text/plain": b""}),
            ("/dev/null and --subject", ["--subject", "s"], Stdin("devnull"), "text/plain",
             {"text/plain": b""}),
            ("terminal and --subject", ["--subject", "s"], Stdin("terminal"), "text/plain",
             {"text/plain": b""}),
        ]
        for name, args, stdin, tree, expected in rows:
            with self.subTest(name):
                raw = self.dry_run(args, stdin)
                msg = parse(self, raw)
                self.assertEqual(shape(msg), tree)
                got = bodies(msg)
                self.assertEqual(got, expected)
                self.assertNotIn(b"not read", raw)
                if got.get("text/plain") and "--charset" not in args:
                    [part] = [p for p in msg.walk() if p.get_content_type() == "text/plain"][:1]
                    self.assertEqual(part.get_content_charset(), "utf-8")
                if name.startswith("piped and no option"):
                    self.assertNotIn(b"love", raw.lower())

    def test_no_input_leaves_the_demonstration_mail(self):
        self.write("love.txt", b"hello")
        for kind in ("devnull", "terminal", "closed"):
            with self.subTest(kind):
                self.assertEqual(self.dry_run([], Stdin(kind)), DEMO)

    def test_empty_input_is_an_empty_body_never_the_demonstration_mail(self):
        # `check | qelmail --to admin` when check prints nothing: a pipe, a socket or a file given
        # as standard input is the body even when empty; one warning line says so.
        self.write("love.txt", b"hello")
        empty = self.write("empty", b"")
        for kind in ("empty pipe", "empty file", "socket"):
            for extra in ([], ["--quiet"]):
                with self.subTest(kind, quiet=bool(extra)):
                    if kind == "empty file":
                        stdin = open(empty, "rb")
                    elif kind == "socket":
                        stdin, other = socket.socketpair()
                        other.shutdown(socket.SHUT_WR)
                    else:
                        stdin = Stdin("pipe")
                    with stdin as fd:
                        rc, raw, err = run(["--dry-run", "--from", USER, "--to", TO] + extra,
                                           stdin=fd if kind == "empty pipe" else fd.fileno(), cwd=self.dir)
                    if kind == "socket":
                        other.close()
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(err, "" if extra else
                                     "qelmail: standard input is empty: the mail goes out with an empty text body\n")
                    self.assertNotIn(b"love", raw.lower())
                    msg = parse(self, raw)
                    self.assertEqual(shape(msg), "text/plain")
                    self.assertEqual(bodies(msg), {"text/plain": b""})

    def test_modes_that_compose_nothing_never_read_standard_input(self):
        # The writer stays open: a read would wait until the time bound.
        queue = os.path.join(self.dir, "queue")
        os.mkdir(queue, 0o700)
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for name, args in [("--check", ["--check"]), ("--help", ["--help"]), ("--version", ["--version"]),
                               ("--list-queue", ["--list-queue", "--queue", queue]),
                               ("--flush-queue", ["--flush-queue", "--queue", queue])]:
                with self.subTest(name):
                    rc, _, err = run_with(self.account(srv, *args), Stdin("open pipe"), timeout=20)
                    self.assertEqual(rc, 0, err)
            self.assertEqual(srv.messages(), [])

    def test_piped_body_is_sent(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, out, err = run_with(self.account(srv, "--to", TO, "--subject", "disk"), Stdin("pipe", b"disk full\n"))
            self.assertEqual((rc, out), (0, b""), err)
            [(raw, _)] = srv.messages()
        self.assertEqual(bodies(parse(self, raw)), {"text/plain": b"disk full\r\n"})

    def test_attachment_names_and_media_types(self):
        os.mkdir(os.path.join(self.dir, "sub"))
        types = self.write("types", b"# media types for the test\n"
                                    b"application/pdf\t\tpdf\n"
                                    b"image/jpeg\t\tjpeg jpg jpe\n"
                                    b"application/gzip\tgz\n"
                                    b"text/html\t\thtml htm\n"
                                    b"image/png\t\tpng\n")
        octet = "application/octet-stream"
        rows = [
            # path, name, type from the seven built-in entries alone, type with the media-types file
            ("report.pdf", "report.pdf", octet, "application/pdf"),
            ("./report.pdf", "report.pdf", octet, "application/pdf"),
            ("photo.png", "photo.png", "image/png", "image/png"),
            ("NOTES", "NOTES", octet, octet),
            ("sub/photo.JPG", "photo.JPG", octet, "image/jpeg"),
            ("sub/x.PNG", "x.PNG", octet, "image/png"),
            ("archive.tar.gz", "archive.tar.gz", octet, "application/gzip"),
            ("notes.txt", "notes.txt", "text/plain", "text/plain"),
            ("sub/page.htm", "page.htm", octet, "text/html"),
            ("sub/.profile", ".profile", octet, octet),
            ("sub/README", "README", octet, octet),
        ]
        args = []
        for path, _, _, _ in rows:
            self.write(path, b"content of " + path.encode() + b"\n")
            args += ["--attach", path]
        settings = [("no media-types file", ["--media-types", ""], 2),
                    ("--media-types FILE", ["--media-types", types], 3)]
        if os.path.exists("/etc/mime.types"):
            settings.append(("/etc/mime.types by default", [], 3))
        for setting, extra, column in settings:
            with self.subTest(setting):
                msg = parse(self, self.dry_run(["--subject", "files"] + extra + args))
                parts = [p for p in msg.walk() if p.get_content_disposition() == "attachment"]
                got = [(p.get_filename(), p.get_content_type()) for p in parts]
                self.assertEqual(got, [(row[1], row[column]) for row in rows])
                for part, (path, _, _, _) in zip(parts, rows):
                    with open(os.path.join(self.dir, path), "rb") as f:
                        self.assertEqual(part.get_payload(decode=True), f.read())

    def test_text_attachments_name_their_charset(self):
        rows = [
            # name, file bytes, options, charset parameter (None: no parameter)
            ("ASCII .txt", "plain.txt", b"ascii only\n", [], None),
            ("UTF-8 .txt", "chinese.txt", "季度报告\n".encode(), [], "utf-8"),
            ("UTF-8 .txt in a gb2312 mail", "chinese.txt", "季度报告\n".encode(), ["--charset", "gb2312"], "utf-8"),
            ("GB2312 .txt in a gb2312 mail", "gb.txt", "季度报告\n".encode("gb2312"), ["--charset", "gb2312"],
             "gb2312"),
            ("Latin-1 .html in a latin-1 mail", "page.html", b"<p>caf\xe9</p>\n", ["--charset", "iso-8859-1"],
             "iso-8859-1"),
            ("UTF-8 .xml", "feed.xml", "<a>é</a>\n".encode(), [], "utf-8"),
        ]
        for name, file_name, data, extra, charset in rows:
            with self.subTest(name):
                path = self.write(file_name, data)
                raw = self.dry_run(["--subject", "t"] + extra + ["--attach", path])
                msg = parse(self, raw)
                [part] = [p for p in msg.walk() if p.get_content_disposition() == "attachment"]
                self.assertEqual(part.get_payload(decode=True), data)
                self.assertEqual(part.get_param("charset"), charset)
                if charset is None:  # a 7-bit text part names no charset; its ASCII name is plain
                    self.assertIn(b"\r\nContent-Type: text/plain; name=plain.txt\r\n", raw)

    def test_charsets_and_text_that_does_not_fit_them(self):
        latin1_name = self.write(b"r\xe9sum\xe9.txt".decode("utf-8", "surrogateescape"), b"cv\n")
        rows = [
            # name, options, standard input, exit status, fragment of the "qelmail: " line
            ("UTF-8 subject", ["--subject", "Grüße 季度"], b"", 0, None),
            ("Latin-1 subject", ["--subject", b"Gr\xfc\xdfe"], b"", 65, 'subject is not valid in charset "utf-8"'),
            ("GB2312 subject in gb2312", ["--charset", "gb2312", "--subject", "季度报告".encode("gb2312")], b"", 0,
             None),
            ("Latin-1 subject in gb2312", ["--charset", "gb2312", "--subject", b"caf\xe9 au lait"], b"", 65,
             'subject is not valid in charset "gb2312"'),
            ("8-bit bytes in us-ascii", ["--charset", "us-ascii", "--subject", b"caf\xe9"], b"", 65,
             'charset "us-ascii"'),
            ("every high byte in iso-8859-1", ["--charset", "iso-8859-1", "--subject", bytes(range(0xA0, 0x100))],
             b"", 0, None),
            ("label iconv does not know", ["--charset", "x-qelmail-test", "--subject", b"\xff\xfe"], b"", 0, None),
            ("display name", ["--name", b"J\xf6rg"], b"", 65, 'display name is not valid in charset "utf-8"'),
            ("HTML body", ["--body", b"<p>\xff</p>"], b"", 65, 'HTML body is not valid in charset "utf-8"'),
            ("text body", ["--text", b"ok \xc3"], b"", 65, 'text body is not valid in charset "utf-8"'),
            ("piped body", [], b"\xff\xfe\n", 65, 'text body is not valid in charset "utf-8"'),
            ("attachment name", ["--attach", latin1_name], b"", 65,
             'attachment name "r'),
            ("attachment name in iso-8859-1", ["--charset", "iso-8859-1", "--attach", latin1_name], b"", 0, None),
            ("header value", ["--subject", "s", "--header", b"X-Note: \xff"], b"", 65, 'header X-Note is not valid in charset "utf-8"'),
        ]
        for name, args, data, status, fragment in rows:
            with self.subTest(name):
                stdin = Stdin("pipe", data) if data else Stdin("devnull")
                result = self.dry_run(args, stdin, status)
                if fragment:
                    lines = [line for line in result.splitlines() if line.startswith("qelmail: ")]
                    self.assertEqual(len(lines), 1, result)
                    self.assertIn(fragment, lines[0])
                else:
                    msg = parse(self, result)
                    label = args[args.index("--charset") + 1] if "--charset" in args else "utf-8"
                    self.assertIn(b"=?" + label.encode() + b"?B?", result)
                    if "--subject" in args:
                        want = args[args.index("--subject") + 1]
                        want = want.encode() if isinstance(want, str) else want
                        if label != "x-qelmail-test":
                            self.assertEqual(str(msg["Subject"]), want.decode(label))

    def test_charset_from_the_accounts_file(self):
        path = os.path.join(self.dir, "config")
        with open(path, "w") as f:
            f.write("[default]\nfrom = %s\ncharset = iso-8859-1\n" % USER)
        os.chmod(path, 0o600)
        rows = [("user content", ["--subject", b"caf\xe9"], b"=?iso-8859-1?B?"),
                ("--charset wins", ["--charset", "utf-8", "--subject", "café"], b"=?utf-8?B?"),
                ("demonstration mail keeps gb2312", [], b"=?gb2312?B?TE9WRQ==?=")]
        self.write("love.txt", b"hello")
        for name, args, fragment in rows:
            with self.subTest(name):
                rc, out, err = run(["--config", path, "--dry-run", "--to", TO] + args, cwd=self.dir)
                self.assertEqual(rc, 0, err)
                parse(self, out)
                self.assertIn(b"\r\nSubject: " + fragment, out)

    def test_header_lines(self):
        _, version, _ = run(["--version"])
        version = version.split()[1]
        rows = [
            # name, options, expected header values (None: no such line)
            ("defaults for user content", ["--subject", "s"],
             {"Reply-To": None, "X-Mailer": None, "User-Agent": "qelmail/" + version.decode()}),
            ("--reply-to", ["--subject", "s", "--reply-to", "desk@example.net"], {"Reply-To": "desk@example.net"}),
            ("--reply-to empty", ["--subject", "s", "--reply-to", ""], {"Reply-To": None}),
            ("--x-mailer", ["--subject", "s", "--x-mailer", "Report Robot 2"],
             {"X-Mailer": "Report Robot 2", "User-Agent": None}),
            ("--x-mailer empty", ["--subject", "s", "--x-mailer", ""], {"X-Mailer": None, "User-Agent": None}),
            ("own User-Agent", ["--subject", "s", "--header", "user-agent: Report Robot/3"],
             {"X-Mailer": None, "User-Agent": "Report Robot/3"}),
            ("--header twice", ["--subject", "s", "--header", "X-Ticket: 42", "--header",
                                "List-Unsubscribe: <mailto:leave@example.com>"],
             {"X-Ticket": "42", "List-Unsubscribe": "<mailto:leave@example.com>"}),
            ("--header with UTF-8", ["--subject", "s", "--header", "X-Note: Grüße"], {"X-Note": "Grüße"}),
            ("demonstration mail with --reply-to", ["--reply-to", "desk@example.net"],
             {"Reply-To": "desk@example.net", "X-Mailer": "Skorvan (v3.02) Professional", "User-Agent": None}),
        ]
        self.write("love.txt", b"hello")
        for name, args, expected in rows:
            with self.subTest(name):
                raw = self.dry_run(args)
                msg = parse(self, raw)
                for field, value in expected.items():
                    self.assertEqual(msg.get_all(field), None if value is None else [value], field)
                self.assertLessEqual(len(msg.get_all("Reply-To") or []), 1)
                head = raw[:raw.index(b"\r\n\r\n")]
                self.assertLessEqual(max(len(line) for line in head.split(b"\r\n")), 998)


    def test_no_line_over_998_octets(self):
        """Long names, values and display names through the CLI: every line of the message and of
        its parts within 998 octets (folded, encoded words split), read back without defects."""
        name = "\u00e9t\u00e9" * 40 + ".txt"  # 244 octets, about as long as a file name may be
        self.write(name, b"notes")
        rows = [
            # name, options, the attachment name a reader sees (None: not checked)
            ("long subject", ["--subject", "word " * 3000], None),
            ("long UTF-8 --name", ["--subject", "s", "--name", "\u00e9t\u00e9 " * 600], None),
            ("long display name in --to", ["--subject", "s", "--to", "Name " * 400 + "<c@example.org>"], None),
            ("long --header value", ["--subject", "s", "--header", "X-Long: " + "value " * 2000], None),
            ("long --x-mailer", ["--subject", "s", "--x-mailer", "Robot " * 1000], None),
            ("long attachment name", ["--subject", "s", "--attach", name], name),
        ]
        for label, args, shown in rows:
            with self.subTest(label):
                raw = self.dry_run(args)
                self.assertLessEqual(max(len(line) for line in raw.split(b"\r\n")), 998)
                msg = parse(self, raw)
                if shown:
                    names = [p.get_filename() for p in msg.walk() if p.get_filename()]
                    self.assertEqual([str(email.header.make_header(email.header.decode_header(n))) for n in names],
                                     [shown])

if __name__ == "__main__":
    unittest.main()
