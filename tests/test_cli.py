"""The command line: input qelmail must refuse before it connects, inputs at the edges that must go
through whole, and the accounts file."""
import base64
import datetime
import email
import email.header
import email.policy
import email.utils
import errno
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from qelmail_run import (BIN, PASSWORD, USER, WorkDir, as_user, certs, clean_env, dead_port, on_terminal, only_line,
                         run, secret_file, without)
from smtp_fixture import HOST, SmtpServer
from test_send import AUTH

TO = "bob@example.org"

# name, options taken out of a good command line, options added, environment, exit status,
# fragment of the "qelmail: " line. Files named here are made by BadInput.setUp.
BAD_INPUT = [
    ("unknown option", (), ["--frobnicate"], {}, 64, "unknown option --frobnicate"),
    ("--verbose without --version", (), ["--verbose"], {}, 64, "--verbose goes with --version only"),
    ("missing host", ("--host",), [], {}, 64, "no SMTP server"),
    ("port 0", (), ["--port", "0"], {}, 64, 'port "0" is not a number from 1 to 65535'),
    ("port 65536", (), ["--port", "65536"], {}, 64, 'port "65536" is not a number from 1 to 65535'),
    ("port abc", (), ["--port", "abc"], {}, 64, 'port "abc" is not a number from 1 to 65535'),
    ("port from QELMAIL_PORT", ("--port",), [], {"QELMAIL_PORT": "99999"}, 64, 'port "99999"'),
    ("timeout 0", (), ["--timeout", "0"], {}, 64, 'timeout "0" is not a whole number'),
    ("timeout x", (), ["--timeout", "x"], {}, 64, 'timeout "x" is not a whole number'),
    ("timeout -5", (), ["--timeout", "-5"], {}, 64, 'timeout "-5" is not a whole number'),
    ("timeout offf", (), ["--timeout", "offf"], {}, 64, 'timeout "offf" is not a whole number of seconds from 1 to 86400, or off'),
    ("dsn-notify", (), ["--dsn-notify", "sometimes"], {}, 64, 'DSN notify "sometimes" is not NEVER'),
    ("dsn-notify NEVER with others", (), ["--dsn-notify", "never,success"], {}, 64, 'DSN notify "never,success"'),
    ("dsn-return", (), ["--dsn-return", "all"], {}, 64, 'DSN return "all" is not FULL or HDRS'),
    ("log time format with a line end", (), ["--log-time-format", "%F\nX"], {}, 64, 'log time format "%F\\nX"'),
    ("log time format too long", (), ["--log-time-format", "%Y" * 60], {}, 64,
     "is not a strftime format giving at most 200 characters"),
    ("syslog facility", (), ["--syslog-facility", "local8"], {}, 64,
     'syslog facility "local8" is not one of mail, user, daemon, local0'),
    ("TLS mode", (), ["--tls", "tunnel"], {}, 64, 'TLS mode "tunnel"'),
    ("a sendmail-mode header setting", (), ["--set-date-header", "off"], {}, 64,
     "--set-date-header is for a message that comes whole (sendmail mode)"),
    ("undisclosed recipients", (), ["--undisclosed-recipients", "yes"], {}, 64, 'header setting "yes" is not on or off'),
    ("TLS fingerprint", (), ["--tls-fingerprint", "sha256:AB:CD"], {}, 64, 'TLS fingerprint "sha256:AB:CD" is not'),
    ("TLS priorities", (), ["--tls-priorities", "HIGH:NO-SUCH"], {}, 64, '"NO-SUCH" is no OpenSSL cipher'),
    ("TLS host override", (), ["--tls-host-override", "a b"], {}, 64, 'TLS host override "a b" is not a host name'),
    ("LF in --from", (), ["--from", "a@example.com\nBcc: x@example.org"], {}, 65, "sender address"),
    ("CR in --to", (), ["--to", "c@example.org\rRCPT TO:<x@example.org>"], {}, 65, "recipient address"),
    ("CRLF in --cc", (), ["--cc", "c@example.org\r\nX-Injected: 1"], {}, 65, "Cc recipient address"),
    ("empty --to", (), ["--to", ""], {}, 65, 'recipient address "" is empty'),
    ("empty --cc list element", (), ["--cc", "c@example.org,,d@example.org"], {}, 65, "Cc recipient address"),
    ("no @ in --bcc", (), ["--bcc", "bob"], {}, 67,
     'local name "bob" has no alias and no domain: set "maildomain" (--maildomain DOMAIN)'),
    ("--maildomain not a domain", (), ["--maildomain", "exa mple.org", "--to", "bob"], {}, 64,
     'mail domain "exa mple.org" is not a domain name'),
    ("name without angle brackets", (), ["--to", "Bob Smith bob@example.org"], {}, 65, "without angle brackets"),
    ("RCPT parameters after --to", (), ["--to", "<v@z.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;spy@evil.test X=<y>"],
     {}, 65, 'has text after an address: "NOTIFY=SUCCESS,FAILURE'),
    ("MAIL parameters after --from", (), ["--from", "<a@x.test> RET=FULL ENVID=spy X=<y>"], {}, 65,
     'sender address "<a@x.test> RET=FULL'),
    ("parameters inside the brackets", (), ["--to", "<v@z.test NOTIFY=NEVER>"], {}, 65, "inside the angle brackets"),
    ("two authors in --from", (), ["--from", "a@x.test, boss@corp.test"], {}, 64, "holds more than one address"),
    ("a group in --from", (), ["--from", "undisclosed-recipients:;"], {}, 64, "is a group"),
    ("two authors in QELMAIL_FROM", ("--from",), [], {"QELMAIL_FROM": "a@x.test, boss@corp.test"}, 64,
     "holds more than one address"),
    ("two authors in the accounts file", ("--from",), ["--config", "two-authors.conf"], {}, 64,
     "holds more than one address"),
    ("bad list in QELMAIL_TO", ("--to",), [], {"QELMAIL_TO": "a@x.test,,b@x.test"}, 65, "empty address before"),
    ("domain IDNA 2008 refuses", (), ["--to", "a@\u2603.example"], {}, 65, "IDNA 2008 refuses"),
    ("LF in --charset", (), ["--charset", "utf-8\nX-Injected: 1"], {}, 65, "charset label"),
    ("space in --charset", (), ["--charset", "utf 8"], {}, 65, "charset label"),
    ("quote in --charset", (), ["--charset", 'utf-8"; x="'], {}, 65, "charset label"),
    ("missing attachment", (), ["--attach", "./missing.bin"], {}, 66,
     'attachment "./missing.bin" could not be read, so the mail is not sent'),
    ("directory as attachment", (), ["--attach", "folder"], {}, 66, 'attachment "folder" could not be read'),
    ("unreadable attachment", (), ["--attach", "locked.bin"], {}, 66, 'attachment "locked.bin" could not be read'),
    ("missing body file", (), ["--body-file", "missing.html"], {}, 66, "cannot read body file missing.html"),
    ("missing password file", (), ["--password-file", "missing.pw"], {}, 66, "cannot read password file missing.pw"),
    ("empty password file", (), ["--password-file", "empty.pw"], {}, 65, "password file empty.pw is empty"),
    ("password file others can read", (), ["--password-file", "shared.pw"], {}, 66,
     "password file shared.pw can be read by others"),
    ("password command fails", ("--password-file",), ["--password-cmd", "exit 3"], {}, 66,
     "the password command failed with exit status 3"),
    ("password command prints nothing", ("--password-file",), ["--password-cmd", "true"], {}, 66,
     "the password command printed no password"),
    ("token command fails", ("--password-file",), ["--oauth2-token-cmd", "exit 4"], {}, 66,
     "the OAuth2 token command failed with exit status 4"),
    ("token command prints nothing", ("--password-file",), ["--oauth2-token-cmd", "true"], {}, 66,
     "the OAuth2 token command printed no OAuth2 token"),
    # A command that hangs is bounded by --timeout (its whole process group is stopped).
    ("password command that hangs", ("--password-file",), ["--password-cmd", "sleep 600", "--timeout", "1"], {}, 75,
     "the password command (--password-cmd) did not finish within the time limit of 1 s (--timeout)"),
    ("token command that hangs", ("--password-file",), ["--oauth2-token-cmd", "sleep 600 & wait", "--timeout", "1"],
     {}, 75, "the OAuth2 token command (--oauth2-token-cmd) did not finish within the time limit of 1 s"),
    ("token command and password file", (), ["--oauth2-token-cmd", "echo x"], {}, 64,
     "give --password-file or --oauth2-token-cmd, not both"),
    ("--body and --body-file", (), ["--body", "x", "--body-file", "body.html"], {}, 64,
     "give --body or --body-file, not both"),
    ("positional argument", (), ["stray"], {}, 64, 'unexpected argument "stray"'),
    ("EHLO name with a space", (), ["--ehlo-name", "my host"], {}, 64, 'EHLO name "my host" is neither a domain'),
    ("EHLO name with CR LF", (), ["--ehlo-name", "a.example\r\nMAIL FROM:<x@y.z>"], {}, 64,
     'EHLO name "a.example\\r\\nMAIL FROM:<x@y.z>" is neither'),
    ("EHLO address literal not an address", (), ["--ehlo-name", "[300.1.1.1]"], {}, 64, "nor an address literal"),
    ("TLS pin of another hash", (), ["--tls-pin", "sha1//AAAA"], {}, 64, 'TLS pin "sha1//AAAA" is not sha256//'),
    ("TLS pin of the wrong length", (), ["--tls-pin", "sha256//AAAA"], {}, 64, "44 characters"),
    ("TLS 1.1", (), ["--tls-min", "1.1"], {}, 64, 'lowest TLS version "1.1" is not 1.2 or 1.3'),
    ("source address not an address", (), ["--source-ip", "eth0"], {}, 64,
     'source address "eth0" is not an IPv4 or IPv6 address'),
    ("SASL mechanism unknown", (), ["--auth", "digest-md5"], {}, 64, 'SASL mechanism "digest-md5" is not one of'),
    ("proxy scheme", (), ["--proxy", "ftp://u:hunter2@127.0.0.1:1"], {}, 64, "proxy URL is not socks5h://"),
    ("proxy with a path", (), ["--proxy", "http://u:hunter2@127.0.0.1:1/x"], {}, 64, "proxy URL is not"),
    ("proxy and Unix socket", (), ["--proxy", "socks5h://127.0.0.1:1", "--unix-socket", "/tmp/x"], {}, 64,
     "give --proxy or --unix-socket, not both"),
    ("client certificate without its key", (), ["--tls-cert", "body.html"], {}, 64,
     "give --tls-cert and --tls-key together"),
    ("client key others can read", (), ["--tls-cert", "body.html", "--tls-key", "shared.pw"], {}, 66,
     "TLS key file shared.pw can be read by others"),
    ("--tls none with a login", (), ["--tls", "none"], {}, 64,
     'refusing to send the login for "alice@example.com" without TLS'),
    ("sender longer than a path may be", (), ["--from", "a" * 100000 + "@example.com"], {}, 65,
     "is longer than 254 octets"),
    ("two password sources on the command line", (), ["--password-cmd", "echo x"], {}, 64,
     "give --password-file or --password-cmd, not both"),
    ("password and token in the environment", ("--password-file",), [],
     {"QELMAIL_PASSWORD": "x", "QELMAIL_OAUTH2_TOKEN": "y"}, 64,
     "give QELMAIL_PASSWORD or QELMAIL_OAUTH2_TOKEN, not both"),
    ("--sendmail after other options", (), ["--sendmail"], {}, 64, "--sendmail must be the first argument"),
    ("--text and --text-file", (), ["--text", "x", "--text-file", "body.html"], {}, 64,
     "give --text or --text-file, not both"),
    ("standard input twice", (), ["--body-file", "-", "--text-file", "-"], {}, 64,
     "standard input can be read once"),
    ("missing text file", (), ["--text-file", "missing.txt"], {}, 66, "cannot read text file missing.txt"),
    ("missing media types file", (), ["--media-types", "missing.types"], {}, 66,
     "cannot read media types file missing.types"),
    # Opened without waiting and read within a bound: a FIFO must not hang, /dev/zero must not grow.
    ("media types file is a FIFO", (), ["--media-types", "types.fifo", "--attach", "body.html"], {}, 66,
     "cannot read media types file types.fifo: it is not a regular file"),
    ("media types file is /dev/zero", (), ["--media-types", "/dev/zero", "--attach", "body.html"], {}, 66,
     "cannot read media types file /dev/zero: it is not a regular file"),
    ("media types file over 4 MiB", (), ["--media-types", "huge.types", "--attach", "body.html"], {}, 66,
     "cannot read media types file huge.types: it is larger than 4 MiB"),
    ("Latin-1 subject in UTF-8", (), ["--subject", b"caf\xe9"], {}, 65, 'subject is not valid in charset "utf-8"'),
    ("UTF-8 name in us-ascii", (), ["--charset", "us-ascii", "--name", "Jörg"], {}, 65,
     'display name is not valid in charset "us-ascii"'),
    ("--header without a colon", (), ["--header", "X-Ticket 42"], {}, 64, 'header "X-Ticket 42" is not "Name: value"'),
    ("--header From", (), ["--header", "From: boss@example.org"], {}, 65, 'header "From" is one the mail writes'),
    ("--header Content-Type", (), ["--header", "content-type: text/plain"], {}, 65, 'header "content-type" is one'),
    ("--header Bcc", (), ["--header", "Bcc: hidden@example.org"], {}, 65, 'header "Bcc" is one'),
    ("--header name with a space", (), ["--header", "X Ticket: 1"], {}, 65, 'header name "X Ticket"'),
    ("--header value with CR LF", (), ["--header", "X-A: 1\r\nBcc: x@example.org"], {}, 65,
     'header X-A value "1\\r\\nBcc'),
    ("LF in --reply-to", (), ["--reply-to", "a@example.com\nBcc: x@example.org"], {}, 65, "Reply-To address"),
    ("LF in --subject", (), ["--subject", "Invoice\nReply-To: attacker@evil.example\nContent-Type: text/html\n\n<h1>x"],
     {}, 65, 'subject "Invoice\\nReply-To: attacker@evil.example'),
    ("ESC and BEL in --subject", (), ["--subject", "\x1b]0;title\x07"], {}, 65, 'subject "\\x1B]0;title\\x07"'),
    ("LF in --name", (), ["--name", "Bob\nX-Inj: 1"], {}, 65, 'display name "Bob\\nX-Inj: 1" contains a control'),
    ("CR in an 8-bit --name", (), ["--name", "J\u00f6rg\rBcc: x@example.org"], {}, 65, "display name"),
    ("LF in --x-mailer", (), ["--x-mailer", "tool\nBcc: x@example.org"], {}, 65, "X-Mailer text"),
    ("retry count x", (), ["--retry", "x"], {}, 64, 'retry count "x" is not a whole number from 0 to 100'),
    ("retry count 101", (), ["--retry", "101"], {}, 64, 'retry count "101"'),
    ("queue directory others can write", (), ["--queue", "open-queue"], {}, 73,
     'queue directory "open-queue" can be written by group or others (mode 0777)'),
    ("queue directory of another user", (), ["--queue", "their-queue"], {}, 73,
     'queue directory "their-queue" belongs to uid 65534'),
    ("queue path is a file", (), ["--queue", "body.html"], {}, 73, 'queue directory "body.html" is not a directory'),
    ("--due without --flush-queue", (), ["--due"], {}, 64, "--due applies only to --flush-queue"),
    ("--flush-queue without a queue", (), ["--flush-queue"], {}, 64, "--flush-queue needs --queue DIR"),
    ("--flush-queue with a new mail's options", (), ["--flush-queue", "--queue", "queue"], {}, 64,
     "has no use with --flush-queue"),
    ("--list-queue and --flush-queue", ("--from", "--to", "--subject"),
     ["--list-queue", "--flush-queue", "--queue", "queue"], {}, 64, "give only one of --flush-queue, --list-queue"),
    # Hosts that would change the SMTP URL's port, credentials, path, query or fragment.
    ("host with ':'", (), ["--host", "127.0.0.1:25"], {}, 65, 'server host "127.0.0.1:25" is not a host name'),
    ("host with '@'", (), ["--host", "me@127.0.0.1"], {}, 65, 'server host "me@127.0.0.1" is not a host name'),
    ("host with '/'", (), ["--host", "127.0.0.1/x"], {}, 65, 'server host "127.0.0.1/x" is not a host name'),
    ("host with '?'", (), ["--host", "127.0.0.1?x"], {}, 65, 'server host "127.0.0.1?x" is not a host name'),
    ("host with '#'", (), ["--host", "127.0.0.1#x"], {}, 65, 'server host "127.0.0.1#x" is not a host name'),
    # Secret files: nobody but their owner may do anything with them; only regular files.
] + [
    ("%s file mode %04o" % (what, mode), dropped, [option, "m%04o.%s" % (mode, ext)], {}, 66,
     "%s file m%04o.%s %s (mode %04o); chmod 600 it" % (label, mode, ext, reason, mode))
    for what, label, option, ext, dropped in [
        ("password", "password", "--password-file", "pw", ()),
        ("token", "OAuth2 token", "--oauth2-token-file", "tok", ("--password-file",))]
    for mode, reason in [(0o640, "can be read by its group"), (0o604, "can be read by others"),
                         (0o660, "can be written by its group"), (0o620, "can be written by its group"),
                         (0o644, "can be read by others"), (0o610, "gives its group or others access")]
] + [
    ("password file is a FIFO", (), ["--password-file", "pw.fifo"], {}, 66,
     "password file pw.fifo is a FIFO, not a regular file"),
    ("token file is a directory", ("--password-file",), ["--oauth2-token-file", "folder"], {}, 66,
     "OAuth2 token file folder is a directory, not a regular file"),
    ("password file is a device", (), ["--password-file", "/dev/null"], {}, 66,
     "password file /dev/null is a device, not a regular file"),
    ("password file in a directory others can write", (), ["--password-file", "open/pw"], {}, 66,
     "open, which others can write (mode 0777)"),
    ("password file of another user", (), ["--password-file", "nobody.pw"], {}, 66,
     "password file nobody.pw is owned by user 65534, not by you or root"),
    ("NUL in the password file", (), ["--password-file", "nul.pw"], {}, 65, "password file nul.pw holds a NUL byte"),
    ("NUL in the token file", ("--password-file",), ["--oauth2-token-file", "nul.tok"], {}, 65,
     "OAuth2 token file nul.tok holds a NUL byte"),
    ("password of 100 KB in a file", (), ["--password-file", "long.pw"], {}, 65,
     "the first line of password file long.pw is longer than 8192 octets"),
    ("password of 100 KB from QELMAIL_PASSWORD", ("--password-file",), [], {"QELMAIL_PASSWORD": "p" * 100000}, 65,
     "the password (QELMAIL_PASSWORD or the accounts file) is longer than 8192 octets"),
    ("password of 100 KB from the command", ("--password-file",), ["--password-cmd", "head -c 100000 long.pw"], {},
     65, "the password the command printed is longer than 8192 octets"),
    # The message size limit: measured before anything is read, counted while streams are read.
    ("--max-size 0", (), ["--max-size", "0"], {}, 64, 'message size limit "0" is not a size such as 25M'),
    ("--max-size 2T", (), ["--max-size", "2T"], {}, 64, 'message size limit "2T" is not a size'),
    ("attachment over --max-size", (), ["--max-size", "4K", "--attach", "five.bin"], {}, 65,
     'attachment "five.bin" (5 KiB) makes the message larger than the size limit of 4 KiB, so it is not sent'),
    ("sparse 50 GiB attachment", (), ["--attach", "sparse.bin"], {}, 65,
     'attachment "sparse.bin" (50 GiB) makes the message larger than the size limit of 1 GiB'),
    ("/dev/zero attached", (), ["--max-size", "1M", "--attach", "/dev/zero"], {}, 65,
     'attachment "/dev/zero" makes the message larger than the size limit of 1 MiB'),
    ("/dev/zero as body file", (), ["--max-size", "1M", "--body-file", "/dev/zero"], {}, 65,
     "body file /dev/zero is larger than the size limit of 1 MiB, so no mail is sent"),
    ("--dry-run over --max-size", (), ["--dry-run", "--max-size", "4K", "--attach", "five.bin"], {}, 65,
     "makes the message larger than the size limit of 4 KiB"),
]


class BadInput(WorkDir):
    def setUp(self):
        super().setUp()
        os.mkdir(os.path.join(self.dir, "folder"))
        os.chmod(self.write("locked.bin", b"secret"), 0)
        self.write("body.html", b"<p>x</p>")
        secret_file(self.dir, "", name="empty.pw")
        secret_file(self.dir, PASSWORD + "\n", mode=0o644, name="shared.pw")
        os.mkdir(os.path.join(self.dir, "open-queue"))
        os.chmod(os.path.join(self.dir, "open-queue"), 0o777)
        os.mkdir(os.path.join(self.dir, "their-queue"), 0o700)
        if os.geteuid() == 0:
            os.chown(os.path.join(self.dir, "their-queue"), 65534, 65534)
        for mode in (0o640, 0o604, 0o660, 0o620, 0o644, 0o610):
            for ext in ("pw", "tok"):
                secret_file(self.dir, PASSWORD + "\n", mode=mode, name="m%04o.%s" % (mode, ext))
        os.mkfifo(os.path.join(self.dir, "pw.fifo"), 0o600)
        os.mkfifo(os.path.join(self.dir, "types.fifo"), 0o600)
        with open(os.path.join(self.dir, "huge.types"), "wb") as f:
            f.truncate((4 << 20) + 1)
        os.mkdir(os.path.join(self.dir, "open"))
        os.chmod(os.path.join(self.dir, "open"), 0o777)
        secret_file(self.dir, PASSWORD + "\n", name="open/pw")
        nobody = secret_file(self.dir, PASSWORD + "\n", name="nobody.pw")
        if os.geteuid() == 0:
            os.chown(nobody, 65534, 65534)
        secret_file(self.dir, PASSWORD + "\0tail\n", name="nul.pw")
        secret_file(self.dir, "ya29.x\0y\n", name="nul.tok")
        secret_file(self.dir, "p" * 100000 + "\n", name="long.pw")
        self.write("five.bin", os.urandom(5 * 1024))
        with open(os.path.join(self.dir, "sparse.bin"), "wb") as f:
            f.truncate(50 << 30)
        self.write("two-authors.conf", b"[default]\nfrom = a@x.test, boss@corp.test\n")

    def test_refused_before_anything_is_sent(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            good = self.account(srv, "--from", USER, "--to", TO, "--subject", "x", "--timeout", "5")
            for name, dropped, added, env, status, fragment in BAD_INPUT:
                with self.subTest(name):
                    if name == "unreadable attachment" and os.geteuid() == 0:
                        self.skipTest("root reads a file of mode 000 all the same")
                    if name == "queue directory of another user" and os.geteuid() != 0:
                        self.skipTest("only root can give a directory away")
                    if name == "password file of another user" and os.geteuid() != 0:
                        self.skipTest("only root can give a file to another user")
                    args = good
                    for option in dropped:
                        args = without(args, option)
                    before = len(srv.commands())
                    for quiet in ([], ["--quiet"]):
                        rc, out, err = run(quiet + args + added, env=env, cwd=self.dir)
                        self.assertEqual(rc, status, err)
                        self.assertIn(fragment, only_line(self, err))
                        self.assertEqual(out, b"")
                        if quiet:  # the one line and nothing else
                            self.assertEqual(err, only_line(self, err) + "\n")
                    self.assertEqual(srv.commands()[before:], [])
            self.assertEqual(srv.messages(), [])


def received_message(test, srv):
    [(raw, envelope)] = srv.messages()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = list(msg.defects) + [d for part in msg.walk() for d in part.defects]
    test.assertEqual(defects, [])
    return raw, envelope, msg


def feed_fifo(path, data, deadline):
    """Writes `data` into the FIFO once a reader has opened it (ENXIO until then), then closes it."""
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                return
            time.sleep(0.01)
    try:
        os.set_blocking(fd, True)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    except OSError:  # the reader went away
        pass
    finally:
        os.close(fd)


class Edges(WorkDir):
    def send(self, srv, *args):
        rc, out, err = run(self.account(srv, "--to", TO, *args), cwd=self.dir, timeout=120)
        self.assertEqual((rc, out), (0, b""), err)

    def test_fifo_as_attachment(self):
        data = os.urandom(3 * 1024 * 1024 + 5)  # many times a pipe's buffer
        fifo = os.path.join(self.dir, "stream.bin")
        os.mkfifo(fifo)
        writer = threading.Thread(target=feed_fifo, args=(fifo, data, time.monotonic() + 60), daemon=True)
        writer.start()
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.send(srv, "--subject", "fifo", "--attach", fifo)
            writer.join(30)
            _, _, msg = received_message(self, srv)
        [part] = [p for p in msg.walk() if p.get_content_disposition() == "attachment"]
        self.assertEqual(part.get_payload(decode=True), data)

    def test_the_delivery_log_gives_a_composed_mails_size(self):
        # The mail streams as it is composed, so its size is the one the send declared; the line's
        # time is written as --log-time-format says.
        log = os.path.join(self.dir, "delivery.log")
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.send(srv, "--subject", "sized", "--text", "body", "--attach", self.pw, "--log", log,
                      "--log-time-format", "[%s]")
            raw, _, _ = received_message(self, srv)
        with open(log) as f:
            line = f.read()
        self.assertIn(" size=%d " % len(raw), line)
        self.assertRegex(line, r"^\[\d{10}\] send ")

    def test_undisclosed_recipients_of_a_composed_mail(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            self.send(srv, "--cc", "carol@example.net", "--bcc", "eve@example.net", "--subject", "s", "--text", "b",
                      "--undisclosed-recipients", "on")
            raw, envelope, msg = received_message(self, srv)
        self.assertEqual((msg.get_all("To"), msg.get_all("Cc"), msg.get_all("Bcc")),
                         (["undisclosed-recipients:;"], None, None))
        self.assertEqual(sorted(envelope["rcpt_tos"]), sorted([TO, "carol@example.net", "eve@example.net"]))

    def test_dsn_requests_of_a_composed_mail(self):
        # label, options, accounts-file keys, the MAIL FROM and RCPT TO parameters (SIZE= left out)
        rows = [
            ("options", ["--dsn-notify", "success,Failure", "--dsn-return", "hdrs", "--timeout", "off"], "",
             " RET=HDRS", " NOTIFY=SUCCESS,FAILURE"),
            ("accounts-file keys", [], "dsn-notify = never\ndsn-return = FULL\ntimeout = off\n", " RET=FULL",
             " NOTIFY=NEVER"),
            ("an option beats a key", ["--dsn-notify", "delay"], "dsn-notify = never\n", "", " NOTIFY=DELAY"),
        ]
        for label, options, keys, mail_params, rcpt_params in rows:
            with self.subTest(label), SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=["--dsn"]) as srv:
                config = secret_file(self.dir, "[default]\n" + keys, name="dsn.conf")
                self.send(srv, "--config", config, "--subject", "s", "--text", "body", *options)
                envelope = [re.sub(r" SIZE=\d+", "", c) for c in srv.commands() if c.startswith(("MAIL ", "RCPT "))]
                self.assertEqual(envelope, ["MAIL FROM:<%s>%s" % (USER, mail_params), "RCPT TO:<%s>%s" % (TO, rcpt_params)])

    def test_more_attachments_than_open_files_allowed(self):
        # 300 attachments under a limit of 64 open files: each is opened only while it is read, so
        # the mail goes out whole, sent and in --dry-run alike.
        names = []
        for i in range(300):
            names += ["--attach", self.write("a%03d.bin" % i, b"attachment %d\n" % i)]

        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for label, extra in (("sent", []), ("dry run", ["--dry-run"])):
                with self.subTest(label):
                    p = subprocess.run([BIN] + self.account(srv, "--to", TO, "--subject", "many", *extra) + names,
                                       cwd=self.dir, env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=120, preexec_fn=few_files)
                    self.assertEqual((p.returncode, p.stderr), (0, b""), p.stderr.decode("utf-8", "replace"))
            _, _, msg = received_message(self, srv)
        parts = [p.get_payload(decode=True) for p in msg.walk() if p.get_content_disposition() == "attachment"]
        self.assertEqual(parts, [b"attachment %d\n" % i for i in range(300)])

    def test_two_thousand_recipients(self):
        to = ["rcpt%04d@example.org" % i for i in range(2000)]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            args = ["--subject", "many"]
            for a in to[1:]:
                args += ["--to", a]
            rc, _, err = run(self.account(srv, "--to", to[0], *args), timeout=120)
            self.assertEqual(rc, 0, err)
            raw, envelope, msg = received_message(self, srv)
        self.assertEqual(envelope["rcpt_tos"], to)
        self.assertEqual([a.addr_spec for a in msg["To"].addresses], to)
        self.assertRegex(raw, rb"\r\nTo: [^\r\n]+\r\n [^\r\n]+")  # folded
        self.assertLessEqual(max(len(line) for line in raw.split(b"\r\n")), 998)

    def test_long_subject_is_folded_into_short_encoded_words(self):
        # The modern format: ASCII words plain, the others as encoded words of at most 75
        # characters that each decode on their own, every line of the field within 78.
        cases = [
            ("utf-8", "季度报告 Grüße, quarterly report; "),
            ("gb2312", "季度报告，第三季度 quarterly "),
        ]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for charset, unit in cases:
                with self.subTest(charset):
                    subject = unit * (2000 // len(unit.encode(charset)))
                    subject += "x" * (2000 - len(subject.encode(charset)))
                    rc, _, err = run(self.account(srv, "--to", TO, "--charset", charset, "--subject",
                                                  subject.encode(charset)))
                    self.assertEqual(rc, 0, err)
                    raw, _ = srv.messages()[-1]
                    msg = email.message_from_bytes(raw, policy=email.policy.default)
                    self.assertEqual(str(msg["Subject"]), subject)
                    field = re.search(rb"\r\n(Subject: .*?)\r\n(?! )", raw, re.S).group(1)
                    lines = field.split(b"\r\n ")
                    self.assertGreater(len(lines), 1)
                    self.assertLessEqual(max(len(line) for line in lines), 78)
                    self.assertIn(b"quarterly", field)  # ASCII words stay plain
                    words = re.findall(rb"=\?[^?]+\?[BQ]\?[^?]*\?=", field)
                    self.assertGreater(len(words), 1)
                    for word in words:
                        self.assertLessEqual(len(word), 75)
                        # Each word holds whole characters: it decodes on its own.
                        [(text, cs)] = email.header.decode_header(word.decode("ascii"))
                        self.assertEqual(cs, charset)
                        text.decode(charset)

    def test_eight_bit_and_nul_bytes_in_the_body(self):
        # Bytes that are not UTF-8 go in a charset where every byte is text (UTF-8 would refuse them).
        cases = [
            ("NUL", b"before\x00after\n", "utf-8"),
            ("UTF-8 text", "<p>Grüße, 数据</p>\n".encode(), "utf-8"),
            ("every byte value", bytes(range(256)) * 4, "iso-8859-1"),
            ("bare CR and LF", b"a\rb\nc\r\nd\x00\xff", "iso-8859-1"),
        ]
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for name, body, charset in cases:
                with self.subTest(name):
                    path = self.write("body.bin", body)
                    self.send(srv, "--subject", name, "--charset", charset, "--body-file", path)
                    raw, _ = srv.messages()[-1]
                    msg = email.message_from_bytes(raw, policy=email.policy.default)
                    [text] = [p for p in msg.walk() if p.get_content_type() == "text/html"]
                    # Quoted-printable or Base64, whichever is smaller; either way the bytes arrive.
                    self.assertIn(text["Content-Transfer-Encoding"], ("base64", "quoted-printable"))
                    self.assertEqual(text.get_payload(decode=True), re.sub(rb"\r\n|\r|\n", b"\r\n", body))

    def test_too_little_memory_is_one_clear_line(self):
        # A message under the size limit that does not fit in the memory the process may have: no
        # uncaught exception (exit 134), no failure. A dry run and a send both stream the
        # attachment, so they need no more memory than a small mail: the dry run writes the whole
        # message (here to /dev/null), the send gets as far as the server (a port where nothing
        # listens).
        with open(BIN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("AddressSanitizer needs more address space than the limit allows")
        with open(os.path.join(self.dir, "sparse.bin"), "wb") as f:
            f.truncate(300 << 20)

        def small_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))

        with dead_port() as sock:
            port = str(sock.getsockname()[1])
            rows = [("--dry-run", ["--dry-run"], 0, r"\A\Z"),
                    ("send", ["--host", HOST, "--port", port, "--quiet"], 75,
                     r"\Aqelmail: [^\n]*connect to 127\.0\.0\.1 port %s[^\n]*\n\Z" % port)]
            for name, args, status, shown in rows:
                with self.subTest(name):
                    p = subprocess.run([BIN, "--from", USER, "--to", TO, "--attach", "sparse.bin"] + args,
                                       cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, timeout=60, preexec_fn=small_address_space,
                                       env={"HOME": self.dir, "PATH": "/usr/bin:/bin"})
                    self.assertEqual(p.returncode, status, p.stderr)
                    self.assertRegex(p.stderr.decode(), shown)

    def test_two_hundred_mebibyte_attachment(self):
        path = os.path.join(self.dir, "big.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            for _ in range(200):
                chunk = os.urandom(1 << 20)
                digest.update(chunk)
                f.write(chunk)
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, out, err = run(self.account(srv, "--to", TO, "--attach", path, "--quiet"), timeout=300)
            self.assertEqual((rc, out), (0, b""), err)
            [(raw, _)] = srv.messages()
        head = b"Content-Transfer-Encoding: base64\r\n\r\n"
        start = raw.index(head, raw.index(b"filename=big.bin")) + len(head)
        end = raw.index(b"\r\n\r\n--=_", start)
        received = hashlib.sha256()
        at = start
        while at < end:
            # Whole lines at a time: each holds a multiple of four Base64 characters.
            stop = raw.find(b"\r\n", min(at + (4 << 20), end))
            stop = end if stop < 0 or stop > end else stop
            received.update(base64.b64decode(raw[at:stop].replace(b"\r\n", b""), validate=True))
            at = stop + 2
        self.assertEqual(received.hexdigest(), digest.hexdigest())


class AccountsFile(WorkDir):
    def config(self, text, mode=0o600, name="config"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_sections(self):
        work_pw = secret_file(self.dir, "w0rk-pw\n", name="work.pw")
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as home, \
                SmtpServer(certs(), tls="implicit", auth="desk@example.net:w0rk-pw") as work:
            path = self.config(
                "# two accounts\n"
                "[default]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\nuser = %s\nfrom = %s\n"
                "password-file = %s\ntimeout = 20\n\n"
                "; the office: implicit TLS on a port other than 465 works only if tls is read\n"
                "[work]\nhost = %s\nport = %d\ntls = implicit\ncacert = %s\nuser = desk@example.net\n"
                "from = boss@example.net\npassword-file = %s\ntimeout = 20\n"
                % (HOST, home.port, home.ca, USER, USER, self.pw, HOST, work.port, work.ca, work_pw))
            rows = [
                ("none named", [], home, USER, USER),
                ("--account work", ["--account", "work"], work, "boss@example.net", "desk@example.net"),
                ("--account default", ["--account", "default"], home, USER, USER),
            ]
            for name, args, srv, sender, login in rows:
                with self.subTest(name):
                    counts = len(home.messages()), len(work.messages())
                    rc, _, err = run(["--config", path, "--to", TO, "--subject", name] + args)
                    self.assertEqual(rc, 0, err)
                    other = work if srv is home else home
                    self.assertEqual(len(other.messages()), counts[srv is home])
                    _, envelope = srv.messages()[-1]
                    self.assertEqual((envelope["mail_from"], envelope["auth_user"], envelope["tls"]),
                                     (sender, login, True))

    def test_inherited_sections(self):
        # [defaults] gives the server to every section; a chain of inherit keys gives the login, and
        # a section naming another source of the password replaces the one it inherits.
        chain = "".join("[c%d]\ninherit = c%d\n" % (i, i + 1) for i in range(15)) + "[c15]\nfrom = deep@example.com\n"
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            path = self.config(
                "[defaults]\nhost = %s\nport = %d\ntls = starttls\ncacert = %s\ntimeout = 20\n"
                "[default]\nuser = %s\npassword-file = %s\nfrom = %s\n"
                "[lists]\ninherit = default\nfrom = lists@example.com\n"
                "[deep]\ninherit = lists\npassword-cmd = echo %s\n"
                "[plain]\nuser = %s\npassword = %s\nfrom = plain@example.com\n"
                "%s" % (HOST, srv.port, srv.ca, USER, self.pw, USER, PASSWORD, USER, PASSWORD, chain))
            with open(path, "a") as f:
                f.write("[sixteen]\ninherit = c0\nuser = %s\npassword = %s\n" % (USER, PASSWORD))
            rows = [
                # name, options, envelope sender
                ("[default] with the server of [defaults]", [], USER),
                ("inherit = default", ["--account", "lists"], "lists@example.com"),
                ("two levels, the password-cmd replacing the password-file", ["--account", "deep"],
                 "lists@example.com"),
                ("no inherit: [defaults] alone", ["--account", "plain"], "plain@example.com"),
                ("sixteen sections deep", ["--account", "sixteen"], "deep@example.com"),
                ("an option beats every level", ["--account", "deep", "--from", "opt@example.com"],
                 "opt@example.com"),
            ]
            for name, args, sender in rows:
                with self.subTest(name):
                    before = len(srv.messages())
                    rc, _, err = run(["--config", path, "--to", TO, "--subject", name] + args)
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(len(srv.messages()), before + 1)
                    envelope = srv.messages()[-1][1]
                    self.assertEqual((envelope["mail_from"], envelope["auth_user"]), (sender, USER))

    def test_print_settings(self):
        # Every option of --help is a line; each value names where it came from; no secret's value
        # is ever printed, from the file, the environment or a proxy URL.
        file_secret, env_secret, proxy_secret, token = "f1le-Secret", "3nv-Secret", "pr0xy-Secret", "t0ken-Secret"
        path = self.config("[defaults]\nport = 587\nproxy = socks5h://u:%s@127.0.0.1:1080\n"
                           "[default]\nhost = smtp.example.org\nuser = %s\npassword = %s\n"
                           "[lists]\ninherit = default\nfrom = lists@example.com\nmaildomain = lists.example.com\n"
                           % (proxy_secret, USER, file_secret))
        rc, out, _ = run(["--help"])
        options = sorted(set(re.findall(r"^  --([a-z0-9-]+)", out.decode(), re.M)))
        self.assertGreater(len(options), 40)
        rows = [
            # name, arguments, environment, lines expected
            ("the file", ["--print-settings"], {},
             ["host = smtp.example.org  (%s:5)" % path, "port = 587  (%s:2)" % path,
              "password = <secret>  (%s:7)" % path, "proxy = <secret>  (%s:3)" % path, "tls = auto  (default)",
              "to  (not set)", "print-settings = 1  (option --print-settings)"]),
            ("options and the environment", ["--print-settings", "--account", "lists", "--host", "h.example"],
             {"QELMAIL_PASSWORD": env_secret, "QELMAIL_TIMEOUT": "9"},
             ["host = h.example  (option --host)", "timeout = 9  (environment QELMAIL_TIMEOUT)",
              "from = lists@example.com  (%s:10)" % path, "user = %s  (%s:6)" % (USER, path),
              "password = <secret>  (environment QELMAIL_PASSWORD)", "password-file  (not set)"]),
            ("a token in the environment", ["--print-settings"], {"QELMAIL_OAUTH2_TOKEN": token},
             ["oauth2-token = <secret>  (environment QELMAIL_OAUTH2_TOKEN)", "password  (not set)"]),
            ("sendmail -P, the account chosen by -f", ["-P", "-f", "lists@example.com"], {},
             ["from = lists@example.com  (option --from)", "maildomain = lists.example.com  (%s:11)" % path,
              "account = lists  (chosen by the sender)",
              "password = <secret>  (%s:7)" % path]),
        ]
        for name, args, env, expected in rows:
            with self.subTest(name):
                mode = ["--sendmail"] if args[0] == "-P" else []
                rc, out, err = run(mode + ["--config", path] + args, env=env)
                text = out.decode()
                self.assertEqual((rc, err), (0, ""))
                lines = text.splitlines()
                for line in expected:
                    self.assertIn(line, lines)
                keys = [re.split(r" = |  \(", line)[0] for line in lines]
                self.assertEqual(sorted(set(options) - set(keys)), [])
                for secret in (file_secret, env_secret, proxy_secret, token):
                    self.assertNotIn(secret, text + err)

    def test_default_path_that_cannot_be_reached_is_no_file(self):
        # The default accounts file is only a place to look: a HOME that is a file, or one this user
        # may not enter, holds no settings, and options that carry them all still send. A --config
        # under it stays an error.
        home_file = self.write("home-file", b"")
        rows = [("HOME is a file", {"HOME": home_file}, [], None, 0, None),
                ("--config under a HOME that is a file", {"HOME": home_file},
                 ["--config", home_file + "/.config/qelmail/config"], None, 66, "cannot read accounts file"),
                ("--config /dev/null: an empty configuration", {}, ["--config", "/dev/null"], None, 0, None),
                ("--config /dev/null has no sections", {}, ["--config", "/dev/null", "--account", "work"], None, 64,
                 'no account [work] in /dev/null')]
        if os.geteuid() == 0:  # a directory of root's, mode 0700, and qelmail run as nobody
            closed = os.path.join(self.dir, "closed")
            os.mkdir(closed, 0o700)
            rows += [("HOME nobody may enter", {"HOME": closed}, [], 65534, 0, None),
                     ("--config in that HOME", {"HOME": closed}, ["--config", closed + "/config"], 65534, 66,
                      "cannot read accounts file")]
        with SmtpServer(None) as srv:
            for name, env, args, uid, status, fragment in rows:
                with self.subTest(name):
                    before = len(srv.messages())
                    rc, _, err = run(["--host", HOST, "--port", str(srv.port), "--tls", "none", "--from", USER,
                                      "--to", TO, "--subject", name, "--timeout", "10"] + args, env=env, uid=uid)
                    self.assertEqual(rc, status, err)
                    self.assertEqual(len(srv.messages()), before + (status == 0))
                    if fragment:
                        self.assertIn(fragment, only_line(self, err))

    def test_timeout_from_the_file(self):
        with SmtpServer(certs(), tls="starttls", fault="no-greeting") as srv:
            path = self.config("[default]\nhost = %s\nport = %d\nfrom = %s\ntimeout = 2\n" % (HOST, srv.port, USER))
            start = time.monotonic()
            rc, _, err = run(["--config", path, "--subject", "x"])
            elapsed = time.monotonic() - start
        self.assertEqual(rc, 75, err)
        self.assertIn("within 2 seconds", only_line(self, err))
        self.assertLess(elapsed, 2 + 5)

    def test_options_beat_environment_beats_file(self):
        # For each setting, the layer that should win holds the good value and every lower layer a
        # bad one (a port where nothing listens, the wrong TLS mode, a login the server refuses),
        # so only the right choice delivers. Settings not under test come from the file alone.
        token = "tok-0123456789"
        with SmtpServer(certs(), tls="starttls", auth=AUTH, oauth2_token=token) as srv, dead_port() as sock:
            good = {"host": HOST, "port": str(srv.port), "tls": "starttls", "user": USER, "password-file": self.pw}
            bad = {"host": "127.0.0.2", "port": str(sock.getsockname()[1]), "tls": "implicit",
                   "user": "mallory@example.com"}
            variables = {"host": "QELMAIL_HOST", "port": "QELMAIL_PORT", "tls": "QELMAIL_TLS", "user": "QELMAIL_USER"}
            rows = []  # name, options, environment, file settings, expected sender
            for key in variables:
                others = {k: v for k, v in good.items() if k != key}
                rows += [
                    ("%s: file alone" % key, [], {}, dict(others, **{key: good[key]}), "file@example.com"),
                    ("%s: environment over file" % key, [], {variables[key]: good[key]}, dict(others, **{key: bad[key]}),
                     "file@example.com"),
                    ("%s: option over environment and file" % key, ["--" + key, good[key]],
                     {variables[key]: bad[key]}, dict(others, **{key: bad[key]}), "file@example.com"),
                    ("%s: option over file" % key, ["--" + key, good[key]], {}, dict(others, **{key: bad[key]}),
                     "file@example.com"),
                ]
            rows += [
                ("from: environment over file", [], {"QELMAIL_FROM": "env@example.com"}, dict(good), "env@example.com"),
                ("from: option over environment and file", ["--from", "opt@example.com"],
                 {"QELMAIL_FROM": "env@example.com"}, dict(good), "opt@example.com"),
            ]
            wrong_pw = secret_file(self.dir, "wrong\n", name="wrong.pw")
            token_file = secret_file(self.dir, token + "\n", name="token")
            secrets = [
                # name, options, environment, file secret settings
                ("--password-file over QELMAIL_OAUTH2_TOKEN", ["--password-file", self.pw],
                 {"QELMAIL_OAUTH2_TOKEN": "wrong-token"}, {"password-cmd": "echo wrong"}),
                ("--password-cmd over QELMAIL_PASSWORD and the file", ["--password-cmd", "echo " + PASSWORD],
                 {"QELMAIL_PASSWORD": "wrong"}, {"password": "wrong"}),
                ("--oauth2-token-file over QELMAIL_PASSWORD", ["--oauth2-token-file", token_file],
                 {"QELMAIL_PASSWORD": "wrong"}, {"password-file": wrong_pw}),
                ("QELMAIL_PASSWORD over the file", [], {"QELMAIL_PASSWORD": PASSWORD}, {"password-file": wrong_pw}),
                ("QELMAIL_OAUTH2_TOKEN over the file", [], {"QELMAIL_OAUTH2_TOKEN": token}, {"password": "wrong"}),
                ("file password-cmd alone", [], {}, {"password-cmd": "echo " + PASSWORD}),
                ("file password-file alone", [], {}, {"password-file": self.pw}),
                ("file password alone", [], {}, {"password": PASSWORD}),
                ("file oauth2-token-file alone", [], {}, {"oauth2-token-file": token_file}),
                ("--oauth2-token-cmd over QELMAIL_PASSWORD and the file", ["--oauth2-token-cmd", "echo " + token],
                 {"QELMAIL_PASSWORD": "wrong"}, {"password": "wrong"}),
                ("file oauth2-token-cmd alone", [], {}, {"oauth2-token-cmd": "echo " + token}),
            ]
            no_secret = {k: v for k, v in good.items() if k != "password-file"}
            rows += [("secret: " + name, args, env, dict(no_secret, **extra), "file@example.com")
                     for name, args, env, extra in secrets]
            for name, args, env, settings, sender in rows:
                with self.subTest(name):
                    text = "".join("%s = %s\n" % kv for kv in settings.items())
                    path = self.config("[default]\n%scacert = %s\nfrom = file@example.com\n" % (text, srv.ca))
                    before = len(srv.messages())
                    rc, _, err = run(["--config", path, "--to", TO, "--subject", name, "--timeout", "10"] + args,
                                     env=env)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(len(srv.messages()), before + 1)
                    envelope = srv.messages()[-1][1]
                    self.assertEqual((envelope["mail_from"], envelope["auth_user"]), (sender, USER))

    def test_refusals(self):
        def good(srv):
            return "host = %s\nport = %d\ncacert = %s\nuser = %s\nfrom = %s\n" % (HOST, srv.port, srv.ca, USER, USER)

        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rows = [
                # name, file text, mode, extra options, exit status, fragment of the line
                ("line without '='", "[default]\n%sthis is not a setting\n", 0o600, [], 64, "config:7: "),
                ("setting before any section", "# accounts\n\nhost = %s\n" % HOST, 0o600, [], 64, "config:3: "),
                ("broken section header", "[default]\n%s[work\n", 0o600, [], 64, "config:7: "),
                ("unknown key", "[default]\n%shots = x\n", 0o600, [], 64, "config:7: "),
                ("unknown --account", "[default]\n%s", 0o600, ["--account", "nope"], 64, "no account [nope]"),
                ("inherit of no section", "[default]\n%sinherit = nope\n", 0o600, [], 64,
                 "config:7: inherit names no section [nope]"),
                ("inherit in a circle", "[default]\n%sinherit = b\n[b]\ninherit = default\n", 0o600, [], 64,
                 "config:9: inherit goes round in a circle: [default] -> [b] -> [default]"),
                ("inherit seventeen sections deep", "[default]\n%sinherit = s0\n" + "".join(
                    "[s%d]\ninherit = s%d\n" % (i, i + 1) for i in range(17)) + "[s17]\n", 0o600, [], 64,
                 "config:39: inherit goes through more than 16 sections"),
                ("inherit without a name", "[default]\n%sinherit =\n", 0o600, [], 64,
                 "config:7: inherit needs a section's name"),
                ("[defaults] that inherits", "[defaults]\ninherit = default\n[default]\n%s", 0o600, [], 64,
                 "config:2: [defaults] cannot inherit"),
                ("[defaults] as the account", "[defaults]\n%s[default]\n", 0o600, ["--account", "defaults"], 64,
                 "[defaults] is no account"),
                ("a password in [defaults] others can read", "[defaults]\npassword = " + PASSWORD + "\n[default]\n%s",
                 0o644, [], 66, "holds a password and others can read it"),
                ("password others can read", "[default]\n%spassword = " + PASSWORD + "\n", 0o644, [], 66,
                 "holds a password and others can read it"),
                ("password in another section others can read",
                 "[default]\n%s[old]\npassword = " + PASSWORD + "\n", 0o644, [], 66,
                 "holds a password and others can read it"),
                ("proxy password others can read", "[default]\n%sproxy = socks5h://u:pr0xy@127.0.0.1:1080\n", 0o644,
                 [], 66, "holds a password and others can read it"),
                # Nobody but its owner may have written a file that names commands, servers and CAs.
                ("file others can write", "[default]\n%spassword-cmd = touch ran; echo x\n", 0o666, [], 66,
                 "can be written by others (mode 0666); chmod 600 it"),
                ("file its group can write", "[default]\n%spassword-cmd = touch ran; echo x\n", 0o664, [], 66,
                 "can be written by its group (mode 0664)"),
                ("file of mode 0620", "[default]\n%s", 0o620, [], 66, "can be written by its group (mode 0620)"),
                ("file of mode 0602", "[default]\n%s", 0o602, [], 66, "can be written by others (mode 0602)"),
                ("max-size from the file", "[default]\n%smax-size = 4K\n", 0o600,
                 ["--attach", "five.bin", "--password-file", self.pw], 65,
                 "makes the message larger than the size limit of 4 KiB"),
                ("max-size that is no size", "[default]\n%smax-size = lots\n", 0o600, [], 64,
                 'message size limit "lots" is not a size'),
            ]
            self.write("five.bin", os.urandom(5 * 1024))
            for name, text, mode, args, status, fragment in rows:
                with self.subTest(name):
                    path = self.config(text.replace("%s", good(srv), 1), mode)
                    before = len(srv.commands())
                    rc, out, err = run(["--config", path, "--subject", name] + args, cwd=self.dir)
                    self.assertEqual(rc, status, err)
                    self.assertIn(fragment, only_line(self, err))
                    self.assertEqual(srv.commands()[before:], [])
            self.assertFalse(os.path.exists(os.path.join(self.dir, "ran")), "a command of an untrusted file ran")
            # Owner, directory and kind of file.
            others = os.path.join(self.dir, "others")
            os.mkdir(others)
            os.chmod(others, 0o777)
            fifo = os.path.join(self.dir, "fifo")
            os.mkfifo(fifo, 0o600)
            cases = [("in a directory others can write", self.config("[default]\n" + good(srv), name="others/config"),
                      "is in directory %s, which others can write (mode 0777)" % others),
                     ("a FIFO", fifo, "accounts file %s is a FIFO, not a regular file" % fifo)]
            if os.geteuid() == 0:
                stranger = self.config("[default]\n" + good(srv), name="stranger")
                os.chown(stranger, 65534, 65534)
                cases.append(("owned by another user", stranger, "is owned by user 65534, not by you or root"))
            for name, path, fragment in cases:
                with self.subTest(name):
                    rc, _, err = run(["--config", path, "--subject", name], cwd=self.dir, timeout=20)
                    self.assertEqual(rc, 66, err)
                    self.assertIn(fragment, only_line(self, err))
            # The same password in a file only its owner can read is used.
            path = self.config("[default]\n%spassword = %s\n" % (good(srv), PASSWORD))
            rc, _, err = run(["--config", path, "--subject", "mode 600"])
            self.assertEqual(rc, 0, err)
            self.assertEqual(srv.messages()[-1][1]["auth_user"], USER)


def group_alive(pgid):
    """Whether any process of group `pgid` is alive (a zombie waiting for its parent is not)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


class SecretCommand(WorkDir):
    """--password-cmd runs in a process group of its own, with standard input /dev/null, every signal
    at its default and none blocked, and the terminal while it runs (when qelmail has it)."""

    def test_a_command_over_time_is_stopped_with_its_whole_group(self):
        # The shell and its children ignore SIGTERM: SIGKILL ends them, after the grace.
        command = "echo $$ > pgid; trap '' TERM; sleep 600 & sleep 600; wait"
        rc, _, err = run(["--host", HOST, "--port", "1", "--user", USER, "--password-cmd", command, "--timeout", "1",
                          "--from", USER, "--to", TO, "--subject", "x"], cwd=self.dir, timeout=30)
        self.assertEqual(rc, 75, err)
        self.assertIn("(--password-cmd) did not finish within the time limit of 1 s", only_line(self, err))
        with open(os.path.join(self.dir, "pgid")) as f:
            pgid = int(f.read())
        self.assertNotEqual(pgid, os.getpgrp())
        deadline = time.monotonic() + 10  # SIGKILL is sent; the members end as the kernel gets to them
        while group_alive(pgid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(group_alive(pgid))

    def test_standard_input_and_signals_are_the_commands_own(self):
        def hostile_parent():
            for sig in (signal.SIGPIPE, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1):
                signal.signal(sig, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGUSR2})
        # The shell's own state, read by builtins: while it forks a command it blocks every signal.
        command = ("readlink /proc/$$/fd/0 > state; while read -r key value; do case $key in SigBlk:|SigIgn:) "
                   "echo $key $value;; esac; done < /proc/$$/status >> state; cat; echo " + PASSWORD)
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            args = without(self.account(srv, "--from", USER, "--to", TO, "--subject", "x", "--password-cmd", command),
                           "--password-file")
            p = subprocess.run([BIN] + args, env=clean_env(), cwd=self.dir, timeout=60,
                               input=b"the body\n", capture_output=True, preexec_fn=hostile_parent)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(len(srv.messages()), 1)
        with open(os.path.join(self.dir, "state")) as f:
            self.assertEqual(f.read().split(), ["/dev/null", "SigBlk:", "0" * 16, "SigIgn:", "0" * 16])

    def test_a_command_that_asks_on_the_terminal_gets_it(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            args = without(self.account(srv, "--from", USER, "--to", TO, "--subject", "x", "--body", "b",
                                        "--password-cmd", 'read -r p < /dev/tty; echo "$p"'), "--password-file")
            status, output = on_terminal(args, clean_env(), [(None, PASSWORD.encode())])
            self.assertEqual(status, 0, output)
            self.assertEqual(len(srv.messages()), 1)


# The number of read(2) on this machine, as /proc/PID/syscall shows it.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63, "riscv64": 63, "i686": 3, "armv7l": 3}.get(os.uname().machine)


def wait_reading_stdin(proc, seconds=20):
    """True once the process is blocked in a read of its standard input (/proc/PID/syscall: the
    read system call on descriptor 0); False when it ends first or does not get there in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open("/proc/%d/syscall" % proc.pid) as f:
                fields = f.read().split()
        except OSError:
            fields = []
        if len(fields) > 1 and fields[0] == str(READ_SYSCALL) and int(fields[1], 16) == 0:
            return True
        time.sleep(0.01)
    return False


class NotDumpable(unittest.TestCase):
    """The process is non-dumpable before it reads a file that holds a secret: an accounts file with
    a password, read by --dry-run or sendmail mode while they wait for standard input. Seen from
    outside: the /proc entry of a non-dumpable process belongs to root, not to the user it runs as."""

    def test_no_core_and_no_ptrace_while_an_accounts_password_is_in_memory(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run qelmail as another user")
        nobody = 65534
        home = tempfile.mkdtemp(prefix="qelmail-nobody-")
        try:
            os.chown(home, nobody, nobody)
            config = os.path.join(home, "config")
            with open(config, "w") as f:
                f.write("[default]\nhost = %s\nuser = %s\nfrom = %s\npassword = %s\n" % (HOST, USER, USER, PASSWORD))
            os.chmod(config, 0o600)
            os.chown(config, nobody, nobody)
            rows = [("--dry-run", ["--config", config, "--dry-run", "--to", TO]),
                    ("sendmail mode", ["--sendmail", "--config", config, "-i", TO])]
            for name, args in rows:
                with self.subTest(name):
                    r, w = os.pipe()  # the writer stays open: qelmail waits in its read
                    proc = subprocess.Popen([BIN] + args, env=clean_env({"HOME": home}), cwd=home, stdin=r,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                            preexec_fn=as_user(nobody))
                    os.close(r)
                    try:
                        self.assertTrue(wait_reading_stdin(proc), "qelmail did not come to read standard input")
                        self.assertEqual(os.stat("/proc/%d/status" % proc.pid).st_uid, 0)
                    finally:
                        os.close(w)
                        proc.kill()
                        proc.wait(10)
                        proc.stderr.close()
        finally:
            shutil.rmtree(home, ignore_errors=True)


class StandardHeaders(unittest.TestCase):
    def dry_run(self, env=None):
        rc, out, err = run(["--dry-run", "--from", USER, "--to", TO, "--subject", "x"], env=env)
        self.assertEqual(rc, 0, err)
        return email.message_from_bytes(out, policy=email.policy.default)

    def test_date_is_now_in_the_local_zone(self):
        # The zone's sign and size matter: a Date off by the zone's offset is hours off.
        rows = [("UTC", {"+0000"}), ("Asia/Kolkata", {"+0530"}), ("America/New_York", {"-0500", "-0400"}),
                ("Pacific/Chatham", {"+1245", "+1345"})]
        for zone, offsets in rows:
            with self.subTest(zone):
                msg = self.dry_run({"TZ": zone})
                date = str(msg["Date"])
                self.assertIn(date[-5:], offsets, date)
                sent = email.utils.parsedate_to_datetime(date)
                now = datetime.datetime.now(datetime.timezone.utc)
                self.assertLess(abs((sent - now).total_seconds()), 120, date)

    def test_two_hundred_message_ids_are_distinct(self):
        ids = [str(self.dry_run()["Message-ID"]) for _ in range(200)]
        self.assertEqual(len(set(ids)), 200)
        for mid in ids:
            self.assertRegex(mid, r"\A<[0-9a-f]{32}@example\.com>\Z")


class Information(unittest.TestCase):
    def test_help_and_version_go_to_standard_output(self):
        rows = [
            (["--help"], "Usage: qelmail [OPTION]..."),
            (["-h"], "Usage: qelmail [OPTION]..."),
            (["--version"], "qelmail "),
            (["-V"], " (built with libcurl/"),
            (["--version", "--verbose"], ")\nlibcurl/"),
        ]
        for args, fragment in rows:
            with self.subTest(" ".join(args)):
                rc, out, err = run(args)
                self.assertEqual((rc, err), (0, ""))
                self.assertIn(fragment, out.decode())

    def test_version_starts_no_library_a_dry_run_does_not(self):
        """The dynamic linker's own account (LD_DEBUG=files) of the libraries whose initializers ran:
        --version runs no more of them than a --dry-run, so it never loads libcurl (whose version
        line starts OpenLDAP and the SASL plugins); --version --verbose does load it."""
        def started(args):
            rc, out, err = run(args, env={"LD_DEBUG": "files"})
            self.assertEqual(rc, 0, err)
            return out.decode(), set(re.findall(r"calling init: (\S+)", err))

        _, dry = started(["--dry-run", "--from", "a@example.com", "--to", TO, "--subject", "x"])
        out, plain = started(["--version"])
        self.assertTrue(plain, "LD_DEBUG=files reported nothing")
        self.assertEqual(sorted(plain - dry), [], out)
        self.assertFalse([f for f in plain if "libcurl" in f])
        out, verbose = started(["--version", "--verbose"])
        self.assertTrue([f for f in verbose if "libcurl" in f], out)


if __name__ == "__main__":
    unittest.main()
