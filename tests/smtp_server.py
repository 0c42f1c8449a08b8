#!/usr/bin/python3
"""Loopback SMTP server for qelmail's tests.

Listens on the loopback only (127.0.0.1, or ::1 with --listen), or on a
Unix socket.  The SMTP session itself is aiosmtpd's
(RFC 5321 with ESMTP, STARTTLS per RFC 3207, AUTH per RFC 4954), extended
here with XOAUTH2/OAUTHBEARER (RFC 7628), message recording, a command log
and injected faults.  Faults that must break the session before any SMTP
dialogue exists (no greeting, 421 greeting, close after greeting) are
served by a small scripted asyncio server instead, since aiosmtpd always
greets with 220.

The process ends by itself: after --max-seconds, on SIGTERM/SIGINT, and,
with --stdin-watch, as soon as its standard input reaches EOF (the parent
test died or closed the pipe).  SIGALRM is armed as a last resort.
"""

import argparse
import asyncio
import base64
import binascii
import collections
import json
import logging
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

HOST = "127.0.0.1"
SERVER_NAME = "localhost"

SIMPLE_FAULTS = (
    "no-greeting", "close-after-greeting", "close-in-data", "greeting-421",
    "data-451", "data-554", "stall-in-data", "no-starttls", "pause-in-data",
    # A hostile or broken server:
    "greeting-control",     # a 554 greeting whose text holds terminal controls
    "reply-control",        # controls in the 220 greeting and the final 554
    "odd-334",              # every SASL challenge sent as "334x" + bare LF
    "huge-ehlo",            # an EHLO reply of HUGE_EHLO_LINES lines
    "foreign-auth",         # AUTH offers only a mechanism no client knows
    "data-250",             # 250 instead of 354 in answer to DATA
    "stall-after-data",     # no answer at all to DATA
    "stall-after-dot",      # the whole message read, then no final reply
    "close-after-dot",      # the whole message read, then the connection closed unanswered
    "endless-continuation", # "250-" lines without end in answer to MAIL
    "long-reply-line",      # MAIL answered with one line of LONG_REPLY_LINE octets
    "many-reply-lines",     # MAIL answered with MANY_REPLY_LINES lines, 250 octets in all
    "slow-dot",             # the end of data answered after SLOW_DOT_SECONDS
    "huge-dot-250",         # the mail taken, the end of data answered "250 ZZZ..." (1 MiB)
    "slow-reply",           # the answer to MAIL one byte every SLOW_REPLY_SECONDS
    "quit-continuation",    # "221-" lines every half second after QUIT
    "early-250",            # "250" right after the 354, before any data
    "rset-refused",         # RSET answered with 502
    "stray-line",           # an extra "250" after the reply to the end of data
    "pre-tls-extensions",   # PIPELINING, DSN and SIZE 100 announced before STARTTLS only
    "slow-reader",          # DATA content read SLOW_READ_BYTES every SLOW_READ_SECONDS
    "hold-after-dot",       # the whole message read, the answer held until the test says
    "etrn-458",             # ETRN answered 458: the queue cannot be run now
    "lmtp-close-after-first",  # --lmtp: the first recipient's reply after the data, then the
                               # connection closed (the others never got the mail)
    # Not an SMTP server at all:
    "imap-greeting",        # an IMAP server's greeting (RFC 9051 7.1.1)
    "http-408",             # an HTTP server that, given no request, answers 408
    "rcpt-not-smtp",        # an answer to RCPT without a reply code
)
ADDRESS_FAULTS = ("rcpt-550", "rcpt-452", "rcpt-550-lines", "rcpt-mixed",
                  "rcpt-550-then-354",
                  # --lmtp: these recipients' replies after the data
                  "lmtp-550", "lmtp-452")
# Also take ":N": the fault hits the first N messages of the server's life,
# later ones go through (a server that recovers).
COUNTED_FAULTS = ("data-451", "stray-line", "close-in-data")
# Served by the scripted server: the session never reaches SMTP commands.
GREETING_FAULTS = ("no-greeting", "close-after-greeting", "greeting-421",
                   "greeting-control", "imap-greeting", "http-408")
IMAP_GREETING = b"* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] Dovecot ready."
# What an HTTP server that waited in vain for a request sends before it
# closes (Apache's RequestReadTimeout), after HTTP_IDLE_SECONDS.
HTTP_408 = (b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
            b"Content-Type: text/html\r\nContent-Length: 0\r\n\r\n")
HTTP_IDLE_SECONDS = 1
# Postfix's refusal under reject_non_fqdn_helo_hostname.
NON_FQDN_HELO = "504 5.5.2 <%s>: Helo command rejected: need fully-qualified hostname"

# Terminal controls a hostile server puts into its text: an OSC that
# retitles the window (ESC ] ... BEL), a CSI that erases the line, a bare
# CR to overprint it with a fake success line, and a C1 CSI in UTF-8.
CONTROL_TEXT = (b"\x1b]0;owned\x07\x1b[2K\rqelmail: message sent"
                b"\x1b]8;;x\x1b\\\x7f")
C1_TEXT = b" \xc2\x9b2J \x9b2J"
GREETING_CONTROL = b"554 5.3.2 " + CONTROL_TEXT + C1_TEXT
REPLY_CONTROL = b"554 5.7.1 " + CONTROL_TEXT + C1_TEXT
# The offer under foreign-auth.
FOREIGN_AUTH = "250-AUTH X-QELMAIL-UNKNOWN"
# huge-ehlo: lines of HUGE_EHLO_WIDTH octets, some 10 MB in all.
HUGE_EHLO_LINES = 100000
HUGE_EHLO_WIDTH = 100

PASSWORD_MECHANISMS = ("PLAIN", "LOGIN")
MECHANISMS = PASSWORD_MECHANISMS + ("XOAUTH2", "OAUTHBEARER")

INVALID_CREDENTIALS = "535 5.7.8 Authentication credentials invalid"

# How much of the DATA content is read before the connection is dropped
# (close-in-data) or before reading stops (stall-in-data).
CLOSE_IN_DATA_BYTES = 1024
STALL_IN_DATA_BYTES = 64 * 1024
# Receive buffer of the listening socket under stall-in-data (and
# pause-in-data), so the sender's window fills after little more than
# STALL_IN_DATA_BYTES: a message larger than what the sender's kernel buffers
# take (some MiB) then stalls its writes.
STALL_RCVBUF = 32 * 1024
# pause-in-data: after this much DATA content the server stops reading,
# writes the file "paused" into the --record directory and goes on once a
# file "resume" appears there (or after PAUSE_SECONDS), so that a test can
# change what the client is sending at a known point of the upload.
PAUSE_IN_DATA_BYTES = 1 << 20
PAUSE_SECONDS = 30
# hold-after-dot: the end of data read, the server writes "holding" into the
# --record directory and answers once a file "release" appears there (or
# after PAUSE_SECONDS).  stall-in-data writes "stalled" there once it has
# stopped reading.
# Read size for DATA content.
DATA_CHUNK = 1 << 20
# slow-reply: the seconds between two bytes of the reply.
SLOW_REPLY_SECONDS = 2
# slow-reader: a steady reader, slower than the client writes.
SLOW_READ_BYTES = 64 * 1024
SLOW_READ_SECONDS = 1 / 64
# long-reply-line: one line longer than RFC 5321 4.5.3.1.5 allows (512 octets).
LONG_REPLY_LINE = 600
# many-reply-lines: more lines than any reply needs, though short: 30 of 6 octets, 10 of 7.
MANY_REPLY_LINES = b"250-\r\n" * 30 + b"250-a\r\n" * 9 + b"250 a\r\n"
# slow-dot: longer than the tests' --timeout, well within the wait for that answer (RFC 5321
# 4.5.3.2.6: 10 minutes).
SLOW_DOT_SECONDS = 4
# huge-dot-250: the octets of its one line.
HUGE_DOT_REPLY = 1 << 20
# endless-continuation and quit-continuation: how many lines at most (the
# lifetime ends them too).
ENDLESS_LINES = 2000000
QUIT_LINES = 240
# --await-quit: how long the answer to the end of data waits for a QUIT
# pipelined after it (RFC 2920); the command log then says whether one came.
QUIT_WAIT_SECONDS = 2
QUIT_WITH_DATA = "* QUIT came with the end of data"


def parse_fault(text):
    """Return (name, argument) for --fault: the addresses for rcpt-* (a
    comma-separated list, compared without case), the count (an int) for a
    counted fault given as NAME:N, else None."""
    if text is None:
        return None, None
    name, sep, arg = text.partition(":")
    if name in ADDRESS_FAULTS and sep and arg:
        return name, {a.lower() for a in arg.split(",") if a}
    if name in COUNTED_FAULTS and sep and arg.isdigit() and int(arg) > 0:
        return name, int(arg)
    if name in SIMPLE_FAULTS and not sep:
        return name, None
    raise argparse.ArgumentTypeError(
        "unknown fault %r (one of %s, or %s, or %s)" % (
            text, ", ".join(SIMPLE_FAULTS),
            ", ".join(f + ":ADDR[,ADDR...]" for f in ADDRESS_FAULTS),
            ", ".join(f + ":N" for f in COUNTED_FAULTS)))


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=0,
                   help="TCP port on 127.0.0.1 (0 picks a free one)")
    p.add_argument("--ready-file",
                   help="once listening, write the port number here "
                        "(atomically)")
    p.add_argument("--listen", default=HOST, metavar="ADDRESS",
                   help="loopback address to listen on (127.0.0.1 or ::1)")
    p.add_argument("--fd", type=int, metavar="N",
                   help="listen on the TCP socket inherited as descriptor N "
                        "(bound by the test, which holds it meanwhile: "
                        "connections are refused before and after, and "
                        "nobody else can take the port)")
    p.add_argument("--unix-socket", metavar="PATH",
                   help="listen on this Unix socket instead of TCP")
    p.add_argument("--tls", choices=("none", "implicit", "starttls"),
                   default="none")
    p.add_argument("--client-ca", metavar="FILE",
                   help="require a client certificate from this CA "
                        "(CERT_REQUIRED)")
    p.add_argument("--tls-max", choices=("1.2", "1.3"),
                   help="the highest TLS version to speak")
    p.add_argument("--ciphers", metavar="LIST",
                   help="the TLS 1.2 cipher list to offer (OpenSSL's form)")
    p.add_argument("--curve", metavar="NAME",
                   help="the one elliptic curve group to take for TLS 1.2")
    p.add_argument("--require-fqdn-helo", action="store_true",
                   help="refuse RCPT, as Postfix's "
                        "reject_non_fqdn_helo_hostname does, after an "
                        "EHLO/HELO name without a dot")
    p.add_argument("--cert", help="server certificate (PEM)")
    p.add_argument("--key", help="server private key (PEM)")
    p.add_argument("--require-tls", action="store_true",
                   help="starttls mode: refuse everything but EHLO, NOOP, "
                        "STARTTLS and QUIT with 530 before TLS")
    p.add_argument("--auth", metavar="USER:PASSWORD",
                   help="require AUTH (PLAIN, LOGIN) with these credentials")
    p.add_argument("--oauth2-token", metavar="TOKEN",
                   help="also accept XOAUTH2 and OAUTHBEARER for the --auth "
                        "user with this bearer token")
    p.add_argument("--oauth2-token-file", metavar="FILE",
                   help="like --oauth2-token, with the token that FILE (the "
                        "OAuth2 test provider's state, JSON) holds as current "
                        "at the time of each AUTH, while it has not expired")
    p.add_argument("--auth-mechanisms", metavar="LIST",
                   help="comma-separated SASL mechanisms to offer, of "
                        + ", ".join(MECHANISMS) + " (default PLAIN,LOGIN, "
                        "and with --oauth2-token also XOAUTH2,OAUTHBEARER)")
    p.add_argument("--record", metavar="DIR",
                   help="write each accepted message as DIR/NNN.eml and "
                        "its envelope as DIR/NNN.json")
    p.add_argument("--log", metavar="FILE",
                   help="append each received command line (AUTH reduced "
                        "to 'AUTH <MECH>', DATA content left out)")
    p.add_argument("--smtputf8", action="store_true",
                   help="offer SMTPUTF8 (RFC 6531), taking UTF-8 in "
                        "commands")
    p.add_argument("--dsn", action="store_true",
                   help="announce DSN (RFC 3461) and take RET and ENVID on "
                        "MAIL, NOTIFY and ORCPT on RCPT (recorded as sent)")
    p.add_argument("--size-limit", type=int, metavar="N",
                   help="advertise SIZE N and refuse larger messages (552)")
    p.add_argument("--no-8bitmime", action="store_true",
                   help="do not announce 8BITMIME (RFC 6152)")
    p.add_argument("--await-quit", action="store_true",
                   help="hold the answer to the end of data until a QUIT "
                   "pipelined after it has arrived (at most %g s) and note "
                   "in the command log when one did" % QUIT_WAIT_SECONDS)
    p.add_argument("--etrn", action="store_true",
                   help="offer ETRN (RFC 1985): the queue run is only said, none is kept")
    p.add_argument("--chunking", action="store_true",
                   help="offer CHUNKING (RFC 3030): BDAT in place of DATA")
    p.add_argument("--binarymime", action="store_true",
                   help="offer BINARYMIME (RFC 3030): BODY=BINARYMIME on MAIL, "
                        "its message in BDAT chunks only (give --chunking too)")
    p.add_argument("--lmtp", action="store_true",
                   help="speak LMTP (RFC 2033): LHLO in place of EHLO and HELO, "
                        "and after the data one reply per accepted recipient")
    p.add_argument("--pipelining", action="store_true",
                   help="announce PIPELINING (RFC 2920); aiosmtpd reads "
                        "commands one line at a time, so it takes a group")
    p.add_argument("--messages-per-connection", type=int, metavar="N",
                   help="close the connection after the reply to its Nth "
                        "message, as servers with such a limit do")
    p.add_argument("--fault", type=parse_fault, metavar="NAME",
                   help="inject a fault: " + ", ".join(SIMPLE_FAULTS) + ", "
                        + ", ".join(f + ":ADDR[,ADDR...]" for f in ADDRESS_FAULTS)
                        + ", " + ", ".join(f + ":N" for f in COUNTED_FAULTS)
                        + " (only the first N messages)")
    p.add_argument("--max-seconds", type=float, default=600,
                   help="lifetime in seconds (default 600)")
    p.add_argument("--stdin-watch", action="store_true",
                   help="exit when standard input reaches EOF")
    p.add_argument("--verbose", action="store_true",
                   help="aiosmtpd's session log on stderr")
    opts = p.parse_args(argv)
    opts.fault, opts.fault_addr = opts.fault or (None, None)
    opts.fault_count = None
    if opts.fault in COUNTED_FAULTS:
        opts.fault_count, opts.fault_addr = opts.fault_addr, None
    if opts.tls != "none" and not (opts.cert and opts.key):
        p.error("--tls %s needs --cert and --key" % opts.tls)
    if opts.auth is not None:
        user, sep, password = opts.auth.partition(":")
        if not sep or not user:
            p.error("--auth wants USER:PASSWORD")
        opts.auth = (user, password)
    if opts.oauth2_token_file is not None and opts.oauth2_token is None:
        opts.oauth2_token = ""      # never matches: the file's token does
    if opts.oauth2_token is not None and opts.auth is None:
        p.error("--oauth2-token needs --auth (it names the user)")
    if opts.auth_mechanisms is None:
        opts.auth_mechanisms = list(
            MECHANISMS if opts.oauth2_token is not None
            else PASSWORD_MECHANISMS)
    else:
        opts.auth_mechanisms = [m.strip().upper() for m in
                                opts.auth_mechanisms.split(",") if m.strip()]
        unknown = set(opts.auth_mechanisms) - set(MECHANISMS)
        if unknown or not opts.auth_mechanisms:
            p.error("--auth-mechanisms takes some of " + ",".join(MECHANISMS))
        if opts.oauth2_token is None and \
                set(opts.auth_mechanisms) - set(PASSWORD_MECHANISMS):
            p.error("XOAUTH2 and OAUTHBEARER need --oauth2-token")
    if opts.require_tls and opts.tls != "starttls":
        p.error("--require-tls only applies to --tls starttls")
    if opts.fault in ("pause-in-data", "hold-after-dot") and not opts.record:
        p.error("--fault %s needs --record" % opts.fault)
    if opts.fault == "no-starttls" and opts.tls != "starttls":
        p.error("--fault no-starttls only applies to --tls starttls")
    if opts.size_limit is not None and opts.size_limit <= 0:
        p.error("--size-limit must be positive")
    if opts.listen not in ("127.0.0.1", "::1"):
        p.error("--listen takes 127.0.0.1 or ::1 only")
    if opts.max_seconds <= 0:
        p.error("--max-seconds must be positive")
    if opts.messages_per_connection is not None and \
            opts.messages_per_connection <= 0:
        p.error("--messages-per-connection must be positive")
    return opts


def write_atomically(path, data):
    tmp = "%s.tmp%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class CommandLog:
    """Command lines as received, one per line; the file is flushed at once
    so a test may read it while the server runs."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None

    def add(self, line):
        if self._file is None:
            return
        if isinstance(line, bytes):
            line = line.decode("utf-8", "backslashreplace")
        line = line.rstrip("\r\n")
        verb, _, rest = line.partition(" ")
        if verb.upper() == "AUTH":
            # Only the mechanism: an initial response (RFC 4954) carries
            # the credentials.
            mech = rest.split(" ", 1)[0]
            line = ("%s %s" % (verb, mech)) if mech else verb
        self._file.write(line + "\n")
        self._file.flush()


class CommandCapture(logging.Handler):
    """aiosmtpd logs each command line it reads, already with the AUTH
    argument masked, as INFO '%r >> %r' (peer, line) before it acts on it
    (so also lines it then refuses, e.g. with 530).  Continuation lines of
    an AUTH exchange and DATA content are not logged there."""

    def __init__(self, cmdlog):
        super().__init__(logging.INFO)
        self.cmdlog = cmdlog

    def emit(self, record):
        if record.msg == "%r >> %r" and len(record.args) == 2:
            self.cmdlog.add(record.args[1])


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0
        if directory:
            os.makedirs(directory, exist_ok=True)

    def save(self, content, envelope):
        if not self.directory:
            return
        self.count += 1
        base = os.path.join(self.directory, "%03d" % self.count)
        # The message first: a test that sees NNN.json may read NNN.eml.
        write_atomically(base + ".eml", content)
        write_atomically(base + ".json",
                         json.dumps(envelope, indent=1).encode())


def decode_saslname(text):
    """RFC 5801 saslname: ',' and '=' are sent as '=2C' and '=3D'."""
    return text.replace("=2C", ",").replace("=3D", "=")


def parse_kvpairs(blob):
    """kvpairs of XOAUTH2 / RFC 7628: key=value fields, each ended by ^A,
    the last one followed by a further ^A.  None if malformed."""
    if not blob.endswith(b"\x01\x01"):
        return None
    pairs = {}
    for field in blob[:-2].split(b"\x01"):
        key, sep, value = field.partition(b"=")
        if not sep or not key:
            return None
        pairs[key.decode("ascii", "replace").lower()] = value
    return pairs


def peer_address(peer):
    """The client's address (None on a Unix socket)."""
    return peer[0] if isinstance(peer, tuple) and peer else None


def sni_name(server):
    """The server name the client asked for in its TLS hello (SNI), None without one."""
    ssl_object = server.transport.get_extra_info("ssl_object") if server.transport else None
    return getattr(ssl_object, "qelmail_sni", None)


def client_cert_name(server):
    """The commonName of the client's certificate, None without one."""
    cert = server.transport.get_extra_info("peercert") if server.transport else None
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class Handler:
    """aiosmtpd handler hooks: EHLO keywords, faults, recording."""

    def __init__(self, opts, recorder):
        self.opts = opts
        self.recorder = recorder
        self.faults_left = opts.fault_count   # None: every message

    def fault_hits(self):
        """Whether the fault applies to this message (counted faults stop
        after their count)."""
        if self.faults_left is None:
            return True
        if self.faults_left <= 0:
            return False
        self.faults_left -= 1
        return True

    async def handle_EHLO(self, server, session, envelope, hostname,
                          responses):
        session.host_name = hostname
        if self.opts.auth is None or self.opts.fault == "foreign-auth":
            # Without configured credentials the server offers no AUTH.
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        if self.opts.fault == "foreign-auth":
            responses.insert(-1, FOREIGN_AUTH)
        if self.opts.fault == "huge-ehlo":
            pad = "250-X-PAD-%06d "
            width = HUGE_EHLO_WIDTH - len(pad % 0)
            responses[1:1] = [pad % i + "x" * width
                              for i in range(HUGE_EHLO_LINES)]
        if self.opts.pipelining:
            responses.insert(1, "250-PIPELINING")
        if self.opts.dsn:
            responses.insert(1, "250-DSN")
        if self.opts.chunking:
            responses.insert(1, "250-CHUNKING")
        if self.opts.binarymime:
            responses.insert(1, "250-BINARYMIME")
        if self.opts.etrn:
            responses.insert(1, "250-ETRN")
        if self.opts.fault == "pre-tls-extensions" and not server.is_tls():
            # Extensions of the plain-text EHLO that TLS takes away (RFC
            # 3207 4.2: the client must forget them).
            responses[1:1] = ["250-PIPELINING", "250-DSN", "250-SIZE 100"]
        if self.opts.no_8bitmime:
            responses = [r for r in responses if r[4:] != "8BITMIME"]
        return responses

    async def handle_RCPT(self, server, session, envelope, address,
                          rcpt_options):
        helo = session.host_name or ""
        # An address literal passes, as Postfix lets it.
        if self.opts.require_fqdn_helo and "." not in helo and not helo.startswith("["):
            return NON_FQDN_HELO % helo
        if self.opts.fault == "rcpt-not-smtp":
            return "Recipient OK, go on"
        if self.opts.fault_addr and address.lower() in self.opts.fault_addr:
            if self.opts.fault in ("rcpt-550", "rcpt-550-then-354"):
                return "550 5.1.1 <%s>: Recipient address rejected" % address
            if self.opts.fault == "rcpt-550-lines":
                # A reply of two lines (RFC 5321 section 4.2.1).
                return ("550-5.1.1 <%s>: no such mailbox here\r\n"
                        "550 5.1.1 try another address" % address)
            if self.opts.fault == "rcpt-452":
                return "452 4.2.2 Mailbox full"
            if self.opts.fault == "rcpt-mixed":
                # Lines of one reply with different codes (RFC 5321 4.2.1
                # forbids it): neither a yes nor a no.
                return ("250-2.1.5 <%s>: OK\r\n"
                        "550 5.1.1 <%s>: no such user" % (address, address))
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        if not hasattr(envelope, "rcpt_dsn"):
            envelope.rcpt_dsn = []
        envelope.rcpt_dsn.append(list(server.dsn_taken))
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.opts.fault == "data-451" and self.fault_hits():
            return "451 4.3.0 Temporary failure"
        if self.opts.fault == "data-554":
            return "554 5.7.1 Message rejected"
        if self.opts.fault == "reply-control":
            return REPLY_CONTROL
        login = getattr(session.auth_data, "login", None)
        if isinstance(login, bytes):
            login = login.decode("utf-8", "backslashreplace")
        # decode_data=False: original_content holds the bytes as sent,
        # CRLF line ends kept, only the dot-stuffing (RFC 5321 4.5.2) undone.
        recorded = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "mail_options": list(envelope.mail_options),
            "auth_user": login if session.authenticated else None,
            "tls": server.is_tls(),
            "helo": session.host_name,
            "peer": peer_address(session.peer),
            "client_cert": client_cert_name(server),
        }
        if sni_name(server):
            recorded["sni"] = sni_name(server)
        if self.opts.dsn:
            # RFC 3461 parameters as sent (case kept): those of MAIL, and
            # one list for each recipient in rcpt_tos.
            recorded["mail_dsn"] = list(getattr(envelope, "mail_dsn", []))
            recorded["rcpt_options"] = list(getattr(envelope, "rcpt_dsn", []))
        self.recorder.save(envelope.original_content, recorded)
        return "250 2.0.0 OK: queued"

    # SASL mechanisms beyond aiosmtpd's PLAIN and LOGIN.  aiosmtpd calls
    # these as method(server, args) with args == [MECH] or [MECH, initial].

    async def _sasl_response(self, server, args):
        """The client's first message: the initial response of the AUTH
        line, or the answer to an empty 334 challenge.  MISSING if the
        client aborted or sent bad base64 (the reply is already sent)."""
        if len(args) == 1:
            return await server.challenge_auth("", encode_to_b64=False)
        if args[1] == "=":
            return b""
        try:
            return base64.b64decode(args[1].encode(), validate=True)
        except (binascii.Error, ValueError):
            await server.push("501 5.5.2 Can't decode base64")
            return MISSING

    def _current_token(self):
        if self.opts.oauth2_token_file is None:
            return self.opts.oauth2_token
        try:
            with open(self.opts.oauth2_token_file) as f:
                state = json.load(f)
        except (OSError, ValueError):
            return None
        if state.get("expires_at", 0) <= time.time():
            return None
        return state.get("access_token") or None

    def _token_ok(self, user, auth_value):
        token = self._current_token()
        return (bool(token) and user == self.opts.auth[0].encode()
                and auth_value == b"Bearer " + token.encode())

    async def auth_XOAUTH2(self, server, args):
        # user=USER ^A auth=Bearer TOKEN ^A ^A
        blob = await self._sasl_response(server, args)
        if blob is MISSING:
            return AuthResult(success=False, handled=True)
        pairs = parse_kvpairs(blob)
        if pairs is not None and self._token_ok(pairs.get("user"),
                                                pairs.get("auth")):
            return AuthResult(success=True,
                              auth_data=LoginPassword(pairs["user"], b""))
        return AuthResult(success=False, handled=False,
                          message=INVALID_CREDENTIALS)

    async def auth_OAUTHBEARER(self, server, args):
        # RFC 7628: gs2-header ("n,a=USER,") ^A kvpairs (host, port,
        # auth=Bearer TOKEN, ...) ^A ^A
        blob = await self._sasl_response(server, args)
        if blob is MISSING:
            return AuthResult(success=False, handled=True)
        gs2, sep, rest = blob.partition(b"\x01")
        pairs = parse_kvpairs(rest) if sep else None
        user = None
        gs2_fields = gs2.split(b",")
        if len(gs2_fields) == 3 and gs2_fields[0] in (b"n", b"y") \
                and gs2_fields[2] == b"":
            if gs2_fields[1].startswith(b"a="):
                user = decode_saslname(gs2_fields[1][2:].decode(
                    "utf-8", "replace")).encode()
            elif gs2_fields[1] == b"":
                user = self.opts.auth[0].encode()   # identity from the token
        else:
            pairs = None
        if pairs is not None and self._token_ok(user, pairs.get("auth")):
            return AuthResult(success=True,
                              auth_data=LoginPassword(user, b""))
        # RFC 7628 3.2.2: the failure comes as a 334 with an error status;
        # the client answers with a lone ^A, then the final 535.
        status = json.dumps({"status": "invalid_token",
                             "schemes": "bearer", "scope": "email"})
        answer = await server.challenge_auth(status)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False,
                          message=INVALID_CREDENTIALS)


class SessionSMTP(SMTP):
    """aiosmtpd's session with the faults that need the session itself."""

    # LHLO (--lmtp) is EHLO by another name (RFC 2033 4.1).
    async def smtp_LHLO(self, arg):
        if not self.opts.lmtp:
            await self.push('500 Error: command "LHLO" not recognized')
            return
        await SMTP.smtp_EHLO(self, arg)

    async def smtp_EHLO(self, arg):
        if self.opts.lmtp:
            await self.push('500 Error: command "EHLO" not recognized')
            return
        await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        if self.opts.lmtp:
            await self.push('500 Error: command "HELO" not recognized')
            return
        await super().smtp_HELO(arg)

    # RFC 4954 4: an AUTH command line, with its initial response, may be
    # 12288 octets long (real OAuth 2.0 tokens are long).  This also sizes
    # the stream buffer, which aiosmtpd otherwise keeps to one text line.
    line_length_limit = 12288 + 2

    def __init__(self, handler, *, opts, implicit_tls, connections,
                 stalled, **kwargs):
        self.opts = opts
        self.implicit_tls = implicit_tls
        self.connections = connections
        self.stalled = stalled
        self.messages_here = 0     # messages accepted on this connection
        self.dsn_taken = []        # the DSN parameters of the RCPT at hand
        super().__init__(handler, **kwargs)
        # Per session (aiosmtpd's is shared by all and grows on each EHLO).
        self.command_size_limits = collections.defaultdict(
            lambda: self.command_size_limit, {"AUTH": 12288})

    def is_tls(self):
        return bool(self.implicit_tls or self._tls_protocol is not None)

    def connection_made(self, transport):
        if self._original_transport is None:
            self.connections.add(self)
        super().connection_made(transport)

    def connection_lost(self, error):
        self.connections.discard(self)
        super().connection_lost(error)
        # For a test that waits until the server has seen a client go: one
        # line per connection ended, in the --record directory.
        if self.opts.record:
            try:
                with open(os.path.join(self.opts.record, "closed"), "a") as f:
                    f.write("closed\n")
            except OSError:
                pass

    async def push(self, status):
        start = status[:4]
        if self.opts.fault == "odd-334" and start in ("334 ", b"334 "):
            # libcurl takes any 5-octet line "334?" LF as a challenge.
            self._writer.write(b"334x\n")
            await self._writer.drain()
            return
        await super().push(status)

    async def smtp_STARTTLS(self, arg):
        if self.opts.fault == "no-starttls":
            await self.push("502 5.5.1 STARTTLS not supported")
            return
        await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        if self.opts.auth is None:
            await self.push("502 5.5.1 AUTH not available")
            return
        await super().smtp_AUTH(arg)

    # RFC 3461 parameters, taken off MAIL and RCPT before aiosmtpd reads
    # them (it refuses every parameter it does not know with 555), and
    # checked here: RET once, FULL or HDRS; ENVID and ORCPT once, as xtext;
    # NOTIFY once, NEVER alone or a list of SUCCESS, FAILURE, DELAY.
    DSN_PARAMETERS = {"MAIL": ("RET", "ENVID"), "RCPT": ("NOTIFY", "ORCPT")}
    XTEXT = re.compile(r"(?:[!-*,-<>-~]|\+[0-9A-F]{2})+\Z")

    def take_dsn(self, verb, arg):
        """(arg without its DSN parameters, those parameters as sent), or
        None when one of them is malformed or repeated."""
        path, bracket, rest = arg.partition(">")
        if not self.opts.dsn or not bracket:
            return arg, []
        kept, taken, seen = [], [], set()
        for token in rest.split():
            name, _, value = token.partition("=")
            name = name.upper()
            if name not in self.DSN_PARAMETERS[verb]:
                kept.append(token)
                continue
            if name in seen or not self.dsn_value_ok(name, value):
                return None
            seen.add(name)
            taken.append(token)
        return " ".join([path + bracket] + kept), taken

    def dsn_value_ok(self, name, value):
        if name == "RET":
            return value.upper() in ("FULL", "HDRS")
        if name == "NOTIFY":
            items = value.upper().split(",")
            return items == ["NEVER"] or (
                len(set(items)) == len(items)
                and set(items) <= {"SUCCESS", "FAILURE", "DELAY"})
        if name == "ORCPT":
            value = value.partition(";")[2]
        return bool(self.XTEXT.match(value))

    async def endless_continuation(self):
        for i in range(ENDLESS_LINES):
            if self.transport.is_closing():
                return
            self._writer.write(b"250-2.1.0 line %07d of a reply that never ends\r\n" % i)
            await self._writer.drain()

    async def slow_push(self, reply):
        for byte in reply:
            if self.transport.is_closing():
                return
            self._writer.write(bytes([byte]))
            await self._writer.drain()
            await asyncio.sleep(SLOW_REPLY_SECONDS)

    async def smtp_QUIT(self, arg):
        if self.opts.fault == "quit-continuation" and not arg:
            for _ in range(QUIT_LINES):
                if self.transport.is_closing():
                    return
                self._writer.write(b"221-2.0.0 still saying goodbye\r\n")
                await self._writer.drain()
                await asyncio.sleep(0.5)
        await super().smtp_QUIT(arg)

    async def smtp_RSET(self, arg):
        if self.opts.fault == "rset-refused":
            await self.push("502 5.5.1 RSET not here")
            return
        await super().smtp_RSET(arg)

    async def smtp_MAIL(self, arg):
        if self.opts.fault == "endless-continuation":
            await self.endless_continuation()
            return
        if self.opts.fault == "slow-reply":
            await self.slow_push(b"250 2.1.0 OK\r\n")
            return
        if self.opts.fault in ("long-reply-line", "many-reply-lines"):
            long_line = b"250 " + b"x" * (LONG_REPLY_LINE - 6) + b"\r\n"
            self._writer.write(long_line if self.opts.fault == "long-reply-line" else MANY_REPLY_LINES)
            await self._writer.drain()
            return
        taken = self.take_dsn("MAIL", arg or "")
        if taken is None:
            await self.push("501 5.5.4 Malformed DSN parameter")
            return
        rest, binary = taken[0] if arg else arg, False
        if self.opts.binarymime and rest and re.search(r" BODY=BINARYMIME\b", rest, re.IGNORECASE):
            # RFC 3030 section 3, which aiosmtpd does not know: taken here, recorded as sent.
            rest, binary = re.sub(r" BODY=BINARYMIME\b", "", rest, flags=re.IGNORECASE), True
        await super().smtp_MAIL(rest)
        if self.envelope.mail_from is not None:
            self.envelope.mail_dsn = taken[1]
            self.envelope.binary = binary
            if binary:
                self.envelope.mail_options.append("BODY=BINARYMIME")

    async def smtp_RCPT(self, arg):
        taken = self.take_dsn("RCPT", arg or "")
        if taken is None:
            await self.push("501 5.5.4 Malformed DSN parameter")
            return
        self.dsn_taken = taken[1]
        try:
            await super().smtp_RCPT(taken[0] if arg else arg)
        finally:
            self.dsn_taken = []

    async def smtp_DATA(self, arg):
        # aiosmtpd reads DATA a line at a time, some 10 s per 200 MiB; this
        # reads it in chunks and undoes the dot-stuffing in one pass, with
        # aiosmtpd's checks and replies otherwise.
        fault = self.opts.fault
        if fault == "close-in-data" and not self.event_handler.fault_hits():
            fault = None  # close-in-data:N closes in the first N messages only
        if await self.check_helo_needed():
            return
        if await self.check_auth_needed("DATA"):
            return
        if not self.envelope.rcpt_tos and fault != "rcpt-550-then-354":
            await self.push("503 Error: need RCPT command")
            return
        if getattr(self.envelope, "binary", False):
            # RFC 3030 section 3: a BINARYMIME body goes in BDAT chunks only.
            await self.push("503 5.5.1 Error: BODY=BINARYMIME needs BDAT")
            return
        if getattr(self.envelope, "chunks", None):
            # RFC 3030 section 2: no DATA in a transaction that has chunks.
            await self.push("503 5.5.1 Error: BDAT chunks already sent")
            return
        if arg:
            await self.push("501 Syntax: DATA")
            return
        if fault == "data-250":
            await self.push("250 2.0.0 OK")
            return
        if fault == "stall-after-data":
            await self.stalled
            return
        if fault == "early-250":
            # The final answer before the client can have sent the data.
            self._writer.write(b"354 End data with <CR><LF>.<CR><LF>\r\n"
                               b"250 2.0.0 OK\r\n")
            await self._writer.drain()
        else:
            await self.push("354 End data with <CR><LF>.<CR><LF>")
        cut = {"close-in-data": CLOSE_IN_DATA_BYTES,
               "stall-in-data": STALL_IN_DATA_BYTES}.get(fault)
        pause = self.pause if fault == "pause-in-data" else None
        outcome, content = await self.read_data(cut, pause)
        if outcome == "eof":
            return
        if outcome == "cut":
            if fault == "close-in-data":
                self.transport.abort()
                # End this session's command loop as a lost connection
                # does, so that no buffered content is taken for commands.
                raise asyncio.CancelledError()
            # Stop reading and never answer; the lifetime ends the process.
            self.transport.pause_reading()
            if self.opts.record:
                write_atomically(os.path.join(self.opts.record, "stalled"), b"")
            await self.stalled
            return
        if fault == "stall-after-dot":
            await self.stalled
            return
        if fault == "close-after-dot":
            self.transport.abort()
            raise asyncio.CancelledError()
        if outcome == "too long":
            await self.push("500 Line too long (see RFC5321 4.5.3.1.6)")
        elif outcome == "too much":
            await self.push("552 Error: Too much mail data")
        elif not self.envelope.rcpt_tos:
            # rcpt-550-then-354: the data is read and kept nowhere.
            await self.push("554 5.5.1 No valid recipients")
        else:
            await self.take_mail(content)
        self._set_post_data_state()

    async def take_mail(self, content):
        """The whole message is in (after DATA's end or the last BDAT
        chunk): the handler records it, and its status is the answer."""
        fault = self.opts.fault
        self.envelope.content = content
        self.envelope.original_content = content
        if self.opts.lmtp:
            await self.deliver_each()
            return
        status = await self._call_handler_hook("DATA")
        status = "250 OK" if status is MISSING else status
        if self.opts.await_quit:
            await self.await_pipelined_quit()
        if fault == "hold-after-dot":
            await self.pause("holding", "release")
        if fault == "slow-dot":
            await asyncio.sleep(SLOW_DOT_SECONDS)
        if fault == "huge-dot-250":
            status = "250 " + "Z" * (HUGE_DOT_REPLY - 6)
        if fault == "stray-line" and self.event_handler.fault_hits():
            # In the same write, so that the client has it before its
            # next command.
            status += "\r\n250 2.0.0 stray"
        await self.push(status)
        self.messages_here += 1
        limit = self.opts.messages_per_connection
        if limit and self.messages_here >= limit:
            self.transport.close()
            raise asyncio.CancelledError()

    LMTP_REFUSALS = {"lmtp-550": "550 5.2.1 <%s> Mailbox disabled",
                     "lmtp-452": "452 4.2.2 <%s> Mailbox full"}

    async def deliver_each(self):
        """--lmtp (RFC 2033 4.2): one reply for each accepted recipient,
        in order.  The handler records the mail once, for the recipients
        that have it (its status is theirs); lmtp-550 and lmtp-452 refuse
        theirs, lmtp-close-after-first delivers to the first alone, says
        so, and closes the connection."""
        fault, addrs = self.opts.fault, self.opts.fault_addr or set()
        everyone = list(self.envelope.rcpt_tos)
        refused = {a: self.LMTP_REFUSALS[fault] % a for a in everyone
                   if fault in self.LMTP_REFUSALS and a.lower() in addrs}
        delivered = [a for a in everyone if a not in refused]
        if fault == "lmtp-close-after-first":
            delivered, everyone = delivered[:1], everyone[:1]
        status = "250 OK"
        if delivered:
            self.envelope.rcpt_tos = delivered
            status = await self._call_handler_hook("DATA")
            status = "250 OK" if status is MISSING else status
            self.envelope.rcpt_tos = everyone
        for address in everyone:
            own = status.replace(" ", " <%s> " % address, 1) if status[:1] == "2" else status
            await self.push(refused.get(address, own))
        if fault == "lmtp-close-after-first":
            self.transport.abort()
            raise asyncio.CancelledError()

    ETRN_NODE = re.compile(r"(?:@?[A-Za-z0-9.-]+|#[A-Za-z0-9._-]+)\Z")

    async def smtp_ETRN(self, arg):
        """--etrn: RFC 1985's ETRN, after EHLO and the login (when one is
        configured); the queue has nothing in it, so 250 says it starts."""
        if not self.opts.etrn:
            await self.push('500 Error: command "ETRN" not recognized')
        elif not self.session.host_name:
            await self.push("503 5.5.1 Error: send HELO first")
        elif self.opts.auth is not None and not self.session.authenticated:
            await self.push("530 5.7.0 Authentication required")
        elif not self.ETRN_NODE.match(arg or ""):
            await self.push("501 5.5.4 Syntax: ETRN domain")
        elif self.opts.fault == "etrn-458":
            await self.push("458 Unable to queue messages for node %s" % arg)
        else:
            await self.push("250 Queuing for node %s started" % arg)

    BDAT_ARG = re.compile(r"([0-9]{1,19})(?: +(LAST))?\Z", re.IGNORECASE)

    async def smtp_BDAT(self, arg):
        """--chunking: RFC 3030's BDAT.  Every chunk is read whole, also
        one that is refused (its size says where the next command starts);
        a refused chunk ends the transaction, and the chunks so far are
        dropped.  The faults of the data phase hit it as they hit DATA:
        close-in-data after CLOSE_IN_DATA_BYTES of the chunk, data-451 and
        data-554 (the handler's) in answer to the last chunk."""
        match = self.BDAT_ARG.match(arg or "") if self.opts.chunking else None
        if match is None:
            await self.push("501 5.5.4 Syntax: BDAT size [LAST]" if self.opts.chunking
                            else "500 Error: command \"BDAT\" not recognized")
            return
        size, last = int(match.group(1)), match.group(2) is not None
        if self.opts.fault == "close-in-data" and size > CLOSE_IN_DATA_BYTES:
            await self._reader.readexactly(CLOSE_IN_DATA_BYTES)
            self.transport.abort()
            raise asyncio.CancelledError()
        try:
            chunk = await self._reader.readexactly(size)
        except asyncio.IncompleteReadError:
            return      # the client went in mid-chunk: nothing is kept
        chunks = getattr(self.envelope, "chunks", [])
        refusal = None
        if not self.session.host_name:
            refusal = "503 5.5.1 Error: send HELO first"
        elif self.envelope.mail_from is None:
            refusal = "503 5.5.1 Error: need MAIL command"
        elif not self.envelope.rcpt_tos:
            refusal = "554 5.5.1 Error: no valid recipients"
        elif self.data_size_limit and sum(map(len, chunks)) + size > self.data_size_limit:
            refusal = "552 5.3.4 Error: message too large"
        if refusal:
            self._set_post_data_state()
            await self.push(refusal)
            return
        chunks.append(chunk)
        self.envelope.chunks = chunks
        if not last:
            await self.push("250 2.0.0 %d octets received" % size)
            return
        await self.take_mail(b"".join(chunks))
        self._set_post_data_state()

    async def await_pipelined_quit(self):
        """--await-quit: wait, a bounded time, for the bytes of a QUIT sent
        with the end of data, and note in the command log when it came."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + QUIT_WAIT_SECONDS
        while loop.time() < deadline:
            if bytes(self._reader._buffer).upper().startswith(b"QUIT"):
                logging.getLogger("mail.log").info(
                    "%r >> %r", self.session.peer, QUIT_WITH_DATA)
                return
            await asyncio.sleep(0.01)

    async def pause(self, said="paused", word="resume"):
        """pause-in-data and hold-after-dot: tell the test, wait for its
        word, go on."""
        write_atomically(os.path.join(self.opts.record, said), b"")
        resume = os.path.join(self.opts.record, word)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + PAUSE_SECONDS
        while not os.path.exists(resume) and loop.time() < deadline:
            await asyncio.sleep(0.05)

    async def read_data(self, cut=None, pause=None):
        """Read the DATA content up to the line holding a lone dot.

        Returns (outcome, content): outcome "ok" with the content, CRLF line
        ends kept and the leading dot of each line removed (RFC 5321
        4.5.2); "too long" (a line over 1000 octets with CRLF, 4.5.3.1.6,
        plus one for the stuffing dot); "too much" (over the SIZE limit);
        "eof"; or, when `cut` is given, "cut" once that many octets (or the
        whole content) have been read.  `pause`, when given, is awaited once
        PAUSE_IN_DATA_BYTES octets have been read.
        """
        limit = self.data_size_limit
        chunks = []
        total = 0           # octets of content read so far, as on the wire
        # The last octets read, to find the terminator across chunks.  It
        # starts as the CRLF that ended the DATA line, so that a lone dot
        # as the very first line ends an empty message.
        tail = b"\r\n"
        line = 0            # length of the unfinished line so far
        too_long = too_much = False
        while True:
            want = DATA_CHUNK if cut is None else \
                max(1, min(DATA_CHUNK, cut - total))
            if self.opts.fault == "slow-reader":
                want = SLOW_READ_BYTES
                await asyncio.sleep(SLOW_READ_SECONDS)
            chunk = await self._reader.read(want)
            if not chunk:
                return "eof", None
            window = tail + chunk[:4]
            end = window.find(b"\r\n.\r\n")
            if end < 0:
                end = chunk.find(b"\r\n.\r\n")
                if end >= 0:
                    end += len(tail)
            if end >= 0:
                # Content ends after the CRLF that starts the terminator.
                stop = total - len(tail) + end + 2
                piece = chunk[:max(stop - total, 0)]
            else:
                piece = chunk
            # Each part but the last is a line with its CR: at most 1000.
            parts = piece.split(b"\n")
            if len(parts) == 1:
                line += len(piece)
            else:
                longest = max(line + len(parts[0]),
                              max(map(len, parts[1:-1]), default=0))
                line = len(parts[-1])
                too_long = too_long or longest > 1000
            too_long = too_long or line > 1000
            if end >= 0:
                break
            total += len(chunk)
            tail = (tail + chunk)[-4:]
            if pause is not None and total >= PAUSE_IN_DATA_BYTES:
                await pause()
                pause = None
            if cut is not None and total >= cut:
                return "cut", None
            if limit and total > limit:
                too_much = True     # read on to the end, keep nothing
                chunks.clear()
            else:
                chunks.append(chunk)
        if cut is not None:
            return "cut", None
        rest = chunk[end + 5 - len(tail):]
        if rest:
            # Commands pipelined after the terminator: back to the reader.
            self._reader._buffer[:0] = rest
        if too_long:
            return "too long", None
        if too_much or (limit and stop > limit):
            return "too much", None
        if stop >= total:
            chunks.append(chunk[:stop - total])
        else:
            # The terminator began in earlier chunks: drop the (at most
            # three) octets of it already kept.
            excess = total - stop
            while excess:
                last = chunks.pop()
                if len(last) > excess:
                    chunks.append(last[:-excess])
                    break
                excess -= len(last)
        content = b"".join(chunks)
        del chunks
        if content.startswith(b"."):
            content = content[1:]
        return "ok", content.replace(b"\r\n.", b"\r\n")


async def scripted_session(opts, cmdlog, connections, reader, writer):
    """The session for the greeting faults (see GREETING_FAULTS)."""
    connections.add(writer.transport)
    try:
        if opts.fault == "greeting-421":
            writer.write(b"421 4.3.2 Service not available\r\n")
            await writer.drain()
        elif opts.fault == "greeting-control":
            writer.write(GREETING_CONTROL + b"\r\n")
            await writer.drain()
            await reader.read(4096)     # until the client goes away
        elif opts.fault == "imap-greeting":
            writer.write(IMAP_GREETING + b"\r\n")
            await writer.drain()
            await reader.read(4096)
        elif opts.fault == "http-408":
            try:
                line = await asyncio.wait_for(reader.readline(),
                                              HTTP_IDLE_SECONDS)
                if line:
                    cmdlog.add(line)
            except asyncio.TimeoutError:
                pass
            writer.write(HTTP_408)
            await writer.drain()
        elif opts.fault == "close-after-greeting":
            writer.write(b"220 %s ESMTP qelmail test server\r\n"
                         % SERVER_NAME.encode())
            await writer.drain()
        else:
            # no-greeting: silent; log what the client sends until it
            # gives up (or the lifetime ends).
            while True:
                line = await reader.readline()
                if not line:
                    break
                cmdlog.add(line)
    except (OSError, ValueError, asyncio.IncompleteReadError,
            asyncio.LimitOverrunError):
        pass
    finally:
        connections.discard(writer.transport)
        writer.close()


def server_tls_context(opts):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts.cert, opts.key)
    if opts.client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(opts.client_ca)
    if opts.tls_max == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if opts.ciphers:
        ctx.set_ciphers(opts.ciphers)
    if opts.curve:
        ctx.set_ecdh_curve(opts.curve)

    def remember_name(ssl_object, name, _ctx):
        ssl_object.qelmail_sni = name  # read by sni_name

    ctx.sni_callback = remember_name
    return ctx


def listening_socket(opts):
    if opts.unix_socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(opts.unix_socket)
        sock.listen(64)
        sock.setblocking(False)
        return sock
    family = socket.AF_INET6 if ":" in opts.listen else socket.AF_INET
    if opts.fd is not None:
        # Bound already, and maybe listened on by an earlier server: its
        # receive buffer is set either way.
        sock = socket.socket(fileno=opts.fd)
        with socket.socket(family, socket.SOCK_STREAM) as fresh:
            rcvbuf = fresh.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    else:
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if opts.fault in ("stall-in-data", "slow-reader", "pause-in-data"):
        # Inherited by accepted sockets; set before listen() so the TCP
        # window is sized from it.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, STALL_RCVBUF)
    if opts.fd is None:
        sock.bind((opts.listen, opts.port))
    sock.listen(64)
    sock.setblocking(False)
    return sock


async def serve(opts):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    stalled = loop.create_future()
    connections = set()

    loop.call_later(opts.max_seconds, stop.set)
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if opts.stdin_watch:
        # A thread, since stdin may be anything (a pipe, /dev/null, closed)
        # and only some of those can be polled.
        def watch_stdin():
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            loop.call_soon_threadsafe(stop.set)
        threading.Thread(target=watch_stdin, daemon=True).start()

    cmdlog = CommandLog(opts.log)
    capture = CommandCapture(cmdlog)
    mail_log = logging.getLogger("mail.log")
    mail_log.setLevel(logging.DEBUG if opts.verbose else logging.INFO)
    mail_log.propagate = False
    mail_log.addHandler(capture)
    errors = logging.StreamHandler(sys.stderr)
    errors.setLevel(logging.DEBUG if opts.verbose else logging.WARNING)
    errors.setFormatter(logging.Formatter("smtp_server: %(message)s"))
    # aiosmtpd itself still sets Session.login_data on each AUTH, and warns
    # about it.
    errors.addFilter(lambda r: "login_data is deprecated" not in r.msg)
    mail_log.addHandler(errors)

    tls_ctx = server_tls_context(opts) if opts.tls != "none" else None
    implicit = opts.tls == "implicit"
    sock = listening_socket(opts)

    if opts.fault in GREETING_FAULTS:
        async def session(reader, writer):
            await scripted_session(opts, cmdlog, connections, reader, writer)
        server = await asyncio.start_server(
            session, sock=sock, ssl=tls_ctx if implicit else None)
    else:
        handler = Handler(opts, Recorder(opts.record))
        starttls_ctx = tls_ctx if (opts.tls == "starttls"
                                   and opts.fault != "no-starttls") else None
        excluded = [m for m in MECHANISMS if m not in opts.auth_mechanisms]

        def authenticator(server, session, envelope, mechanism, auth_data):
            # PLAIN and LOGIN (RFC 4616, draft-murchison-sasl-login)
            user, password = opts.auth
            if (isinstance(auth_data, LoginPassword)
                    and auth_data.login == user.encode()
                    and auth_data.password == password.encode()):
                return AuthResult(success=True, auth_data=auth_data)
            return AuthResult(success=False, handled=False)

        ident = "ESMTP qelmail test server"
        if opts.fault == "reply-control":
            ident += " " + CONTROL_TEXT.decode("ascii")

        def factory():
            return SessionSMTP(
                handler, opts=opts, implicit_tls=implicit,
                connections=connections, stalled=stalled, loop=loop,
                hostname=SERVER_NAME, ident=ident,
                data_size_limit=opts.size_limit, decode_data=False,
                enable_SMTPUTF8=opts.smtputf8,
                tls_context=starttls_ctx,
                require_starttls=opts.require_tls,
                auth_required=opts.auth is not None,
                # RFC 4954 4: with STARTTLS available, AUTH only after it.
                # Implicit TLS is encrypted from the start, and plain mode
                # deliberately lets a client authenticate in the clear.
                auth_require_tls=opts.tls == "starttls",
                auth_exclude_mechanism=excluded,
                authenticator=authenticator,
                # Idle timeout beyond the lifetime: a stalled session must
                # stay open until the process ends.
                timeout=opts.max_seconds + 60,
            )
        server = await loop.create_server(
            factory, sock=sock, ssl=tls_ctx if implicit else None)

    port = 0 if opts.unix_socket else server.sockets[0].getsockname()[1]
    if opts.ready_file:
        write_atomically(opts.ready_file, b"%d\n" % port)

    await stop.wait()
    server.close()
    for conn in list(connections):
        # For a session after STARTTLS, the TLS transport and the TCP one
        # beneath it.
        for transport in (getattr(conn, "transport", conn),
                          getattr(conn, "_original_transport", None)):
            if transport is not None and not transport.is_closing():
                try:
                    transport.abort()
                except Exception:   # already torn down
                    pass
    if not stalled.done():
        stalled.cancel()
    await asyncio.sleep(0)


def main(argv=None):
    opts = parse_args(argv)
    # aiosmtpd warns when AUTH is allowed without TLS, which plain mode does
    # on purpose.
    warnings.filterwarnings("ignore", module="aiosmtpd")
    # Last resort should the event loop ever wedge: SIGALRM ends the process.
    signal.alarm(int(opts.max_seconds) + 15)
    asyncio.run(serve(opts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
