#!/usr/bin/env python3
"""Writes the seed corpora of tests/fuzz/corpus/ and the regression inputs of tests/fuzz/repro/
(run from anywhere; the files are committed).

Compose inputs follow the layout described at the top of fuzz_compose.cpp. A repro input is one
that once broke a rule; scripts/fuzz runs every one of them before fuzzing.
"""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

CHARSET = {"gb2312": 0, "utf-8": 1, "us-ascii": 2, "gb18030": 3}
TO, CC, BCC = 0, 1, 2


def field(data):
    if isinstance(data, str):
        data = data.encode()
    assert len(data) < 65536
    return struct.pack("<H", len(data)) + data


def compose(charset="gb2312", token=None, standard=False, subject=b"LOVE", sender=b"s@example.com",
            name=None, recipients=((TO, b"r@example.com"),), body=b"Hello\r\n", attachments=(), modern=False):
    """attachments: (selector, content) or (selector, name, content) for selector 7 (+8: in sub/)."""
    flags = CHARSET[charset]
    if token is not None:
        flags |= 4
    if standard:
        flags |= 8
    if subject is None:
        flags |= 16
    if name is not None:
        flags |= 32
    if modern:
        flags |= 64
    assert len(recipients) <= 15 and len(attachments) <= 3
    out = bytes([flags, len(recipients) | len(attachments) << 4])
    if token is not None:
        out += field(token)
    if name is not None:
        out += field(name)
    out += field(sender)
    for kind, address in recipients:
        out += bytes([kind]) + field(address)
    out += field(subject or b"") + field(body)
    for att in attachments:
        out += bytes([att[0]])
        if att[0] & 7 == 7:
            out += field(att[1])
        out += field(att[-1])
    return out


def write(kind, name, data, where="corpus"):
    d = os.path.join(HERE, where, kind)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    rnd = random.Random(2047)
    blob = lambda n: bytes(rnd.randrange(256) for _ in range(n))

    for name, data in {
        "empty": b"",
        "one": b"f",
        "two": b"fo",
        "foobar": b"foobar",
        "encoded": b"Zm9vYmFy",
        "padded": b"Zm9vYg==",
        "pad_inside": b"Zm9=vYmFy",
        "line_breaks": b"Zm9v\r\nYmFy\r\n",
        "slice54": blob(54),
        "slice55": blob(55),
        "two_slices": blob(108),
        "binary": blob(301),
    }.items():
        write("base64", name, data)

    for name, text in {
        "bare": "bob@example.org",
        "names": 'Bob Smith <bob@example.org>, "Smith, Bob" <b@example.org>, c@example.org (Carol)',
        "groups": "Team: a@x.test, B <b@y.test>;, undisclosed-recipients:;",
        "quoted_local": '"a b\\"c"@example.org',
        "literals": "a@[192.0.2.1], Ops <a@[IPv6:2001:db8::1]>",
        "international": "J\u00f6rg <j\u00f6rg@b\u00fccher.example>, info@stra\u00dfe.de",
        "folded": "a@example.org,\r\n b@example.org",
        "smuggled": "<v@z.test> NOTIFY=SUCCESS ORCPT=rfc822;spy@evil.test",
        "obsolete_phrase": "John Q. Public <jqp@example.com>",
    }.items():
        write("address", name, text.encode())

    seeds = {
        "plain": compose(recipients=((TO, b"r1@example.com"), (CC, b"r2@example.com"), (BCC, b"b@example.com"))),
        "bare_line_ends": compose("utf-8", body=b"line1\nline2\rline3\r\n\nlast\r"),
        "eight_bit": compose(body="\u4f60\u597d\x00\r\n".encode("gb2312")),
        "delimiter_in_body": compose(body=b"before\r\n--simple boundary\r\n--simple boundary--\nafter"),
        "long_subject_utf8": compose("utf-8", subject=("\u4f60\u597d\u00e9a" * 120).encode()),
        "long_subject_gb18030": compose("gb18030", subject=(b"\x81\x30\x81\x30\xc4\xe3x" * 150)),
        "long_subject_ascii": compose("us-ascii", subject=b"S" * 900),
        "folded_recipients": compose(recipients=tuple((TO if i % 4 else CC, b"%02d" % i + b"x" * 148 + b"@example.com")
                                                      for i in range(12))),
        "attachments": compose(attachments=((1, b"0123456789"), (3, blob(54)), (15, "\u62a5\u544a.pdf".encode(), b""))),
        "attachment_names": compose(token=b"iso-8859-1", standard=True, name=b"Sender Name",
                                    attachments=((0, blob(10)), (6, blob(200)), (4, b"x"))),
        "long_body_line": compose(subject=None, recipients=(), body=b"a" * 998 + b"\r\n" + b"b" * 999),
        "address_forms": compose("utf-8", sender="J\u00f6rg <j@b\u00fccher.example>".encode(),
                                 recipients=((TO, b'"Smith, Bob" <bob@example.org>, carol@example.org (Carol)'),
                                             (TO, b"Team: a@x.test, B <b@y.test>;"),
                                             (CC, b"undisclosed-recipients:;"),
                                             (CC, "Zo\u00eb <zo\u00eb@example.org>".encode()),
                                             (BCC, b"<h@example.org>"))),
        "binary_body": compose("us-ascii", body=blob(108), attachments=((5, blob(1000)), (2, b""), (7, b"n.exe", b"MZ"))),
    }
    seeds.update({
        "modern_plain": compose("utf-8", modern=True, standard=True, subject=b"Quarterly report",
                                recipients=((TO, b"Bob <bob@example.org>"), (CC, b"c@example.org"))),
        "modern_eight_bit": compose("utf-8", modern=True, name="J\u00fcrgen M\u00fcller".encode(),
                                    subject="Gr\u00fc\u00dfe aus K\u00f6ln =?x?= ".encode() * 6,
                                    body="\u00e9t\u00e9\nline".encode()),
        "modern_attachments": compose("utf-8", modern=True, subject=b"Files", body=b"<p>see</p>",
                                      attachments=((1, "caf\u00e9".encode()), (5, blob(300)),
                                                   (7, "r\u00e9sum\u00e9.pdf".encode(), b"%PDF"))),
        "modern_name_specials": compose("utf-8", modern=True, name="J\u00fcrgen <ceo@evil.test>".encode()),
    })
    for name, data in seeds.items():
        assert len(data) <= 4096, name
        write("compose", name, data)

    repros = {
        # To: 5 addresses fill the line to exactly 998 octets; the comma before the sixth made 999.
        "to_line_999": compose(recipients=tuple((TO, b"x" * 186 + b"@example.com") for _ in range(6))),
        # UTF-8 subject of stray continuation bytes: taken as one character, so one encoded word
        # of 1000 characters on a 1009-octet line.
        "subject_utf8_continuation_run": compose("utf-8", subject=b"\x80" * 740),
        # The modern layout wrote a subject's and a display name's line breaks and control bytes
        # as they were: a header line of the sender's choosing, or ESC and BEL in the header.
        "modern_subject_line_break": compose("utf-8", modern=True,
                                             subject=b"Invoice\r\nReply-To: attacker@evil.example"),
        "modern_name_line_break": compose("utf-8", modern=True, name=b"Bob\r\nX-Inj: 1"),
        "modern_subject_escape": compose("utf-8", modern=True, subject=b"hi \x1b[31m\x07"),
    }
    for name, data in repros.items():
        write("compose", name, data, "repro")

    server = ('<outgoingServer type="smtp"><hostname>smtp.%EMAILDOMAIN%</hostname><port>465</port>'
              "<socketType>SSL</socketType><authentication>OAuth2</authentication>"
              "<authentication>password-cleartext</authentication><username>%EMAILLOCALPART%</username>"
              "</outgoingServer>")
    autoconfig = {
        "two_servers": '<?xml version="1.0" encoding="UTF-8"?>\n<clientConfig version="1.1">'
                       '<emailProvider id="example.org"><domain>example.org</domain>'
                       '<incomingServer type="imap"><hostname>imap.example.org</hostname></incomingServer>'
                       + server + server.replace("SSL", "STARTTLS").replace("465", "587")
                       + "</emailProvider></clientConfig>\n",
        "entities_and_cdata": "<clientConfig><emailProvider><outgoingServer type='smtp'>"
                              "<hostname>a&amp;b&#x41;<![CDATA[<x>]]></hostname></outgoingServer>"
                              "</emailProvider></clientConfig>",
        "doctype": '<!DOCTYPE clientConfig [<!ENTITY e "x">]><clientConfig>&e;</clientConfig>',
        "utf16": '<?xml version="1.0" encoding="UTF-16"?><clientConfig/>'.encode("utf-16"),
    }
    for name, data in autoconfig.items():
        write("autoconfig", name, data if isinstance(data, bytes) else data.encode())
    # An empty root element of another name: expat ended it after its start was refused, and the
    # reader left an element it had never entered.
    write("autoconfig", "empty_wrong_root", '<?xml version="1.0" encoding="UTF-16"?><clientConfi\u0267/>'
          .encode("utf-16-le").join([b"\xff\xfe", b""]), "repro")


if __name__ == "__main__":
    main()
