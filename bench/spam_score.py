#!/usr/bin/python3
"""Scores one typical mail with SpamAssassin's local tests, composed twice: by Python's email
package and by qelmail --dry-run. Same sender, recipient, UTF-8 subject, plain-text and HTML
bodies, and a PDF, a PNG and a JPEG made here at run time. Prints both scores side by side with
the rules each hit. A measurement, not a test: it asserts nothing about rules.

    /usr/bin/python3 bench/spam_score.py [--qelmail build/qelmail] [--keep DIR]

Needs spamassassin (Debian package spamassassin). Each scoring takes a second or two.
"""
import argparse
import email
import email.policy
import email.utils
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from email.message import EmailMessage

SENDER_NAME = "Alice Example"
SENDER = "alice@example.com"
RECIPIENT = "bob@example.org"
SUBJECT = "Quartalsbericht März – 季度报告"
TEXT = """Hello Bob,

here is the report for the third quarter, as we discussed on Monday.
The summary is in the PDF; the chart and the photo of the whiteboard
are attached as well.

Sales grew by four percent; costs stayed flat. Grüße aus Zürich.

Best regards,
Alice
"""
HTML = """<html><body>
<p>Hello Bob,</p>
<p>here is the report for the third quarter, as we discussed on Monday.
The summary is in the PDF; the chart and the photo of the whiteboard
are attached as well.</p>
<p>Sales grew by four percent; costs stayed flat. Grüße aus Zürich.</p>
<p>Best regards,<br>Alice</p>
</body></html>
"""


def make_pdf():
    """A one-page PDF showing a line of text, with a correct cross-reference table."""
    content = b"BT /F1 18 Tf 72 720 Td (Quarterly report Q3) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def make_png(width=64, height=48):
    """An RGB gradient."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(v for x in range(width) for v in (x * 4, y * 5, 128))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_jpeg(blocks_wide=4, blocks_high=4):
    """A baseline grey JPEG of mid-grey 8x8 blocks: one quantisation table, and Huffman tables
    with a single one-bit code each (DC difference 0, AC end of block)."""
    def segment(marker, data):
        return b"\xff" + marker + struct.pack(">H", len(data) + 2) + data
    dqt = segment(b"\xdb", b"\x00" + bytes([1] * 64))
    sof = segment(b"\xc0", struct.pack(">BHHB", 8, blocks_high * 8, blocks_wide * 8, 1) + b"\x01\x11\x00")
    one_code = bytes([1] + [0] * 15) + b"\x00"
    dht = segment(b"\xc4", b"\x00" + one_code + b"\x10" + one_code)
    sos = segment(b"\xda", b"\x01\x01\x00\x00\x3f\x00")
    # Two bits per block ("0" DC, "0" EOB), padded with ones to a whole byte.
    bits = "00" * (blocks_wide * blocks_high)
    bits += "1" * (-len(bits) % 8)
    data = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    return b"\xff\xd8" + dqt + sof + dht + sos + data + b"\xff\xd9"


def attachments(directory):
    files = [("report.pdf", make_pdf()), ("chart.png", make_png()), ("whiteboard.jpg", make_jpeg())]
    paths = []
    for name, data in files:
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


def compose_python(paths):
    msg = EmailMessage()
    msg["From"] = email.utils.formataddr((SENDER_NAME, SENDER))
    msg["To"] = RECIPIENT
    msg["Subject"] = SUBJECT
    msg["Date"] = email.utils.formatdate(localtime=True)
    msg["Message-ID"] = email.utils.make_msgid(domain=SENDER.split("@")[1])
    msg.set_content(TEXT)
    msg.add_alternative(HTML, subtype="html")
    types = {".pdf": ("application", "pdf"), ".png": ("image", "png"), ".jpg": ("image", "jpeg")}
    for path in paths:
        maintype, subtype = types[os.path.splitext(path)[1]]
        with open(path, "rb") as f:
            msg.add_attachment(f.read(), maintype=maintype, subtype=subtype, filename=os.path.basename(path))
    return msg.as_bytes(policy=email.policy.SMTP)


def compose_qelmail(binary, directory, paths):
    text = os.path.join(directory, "text.txt")
    html = os.path.join(directory, "body.html")
    for path, content in ((text, TEXT), (html, HTML)):
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    args = [binary, "--dry-run", "--from", SENDER, "--name", SENDER_NAME, "--to", RECIPIENT,
            "--subject", SUBJECT, "--text-file", text, "--body-file", html]
    for path in paths:
        args += ["--attach", path]
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELMAIL_")}
    env["HOME"] = directory  # no accounts file of the user's
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
    if p.returncode != 0:
        sys.exit("qelmail --dry-run failed with exit status %d: %s" % (p.returncode, p.stderr.decode(errors="replace")))
    return p.stdout


def score(message, directory):
    """(score, [(points, rule)]) from spamassassin -t -L (local tests only, report appended)."""
    prefs = os.path.join(directory, "user_prefs")
    open(prefs, "a").close()
    p = subprocess.run(["spamassassin", "-t", "-L", "-p", prefs], input=message, capture_output=True,
                       timeout=300, env=dict(os.environ, HOME=directory))
    if p.returncode != 0:
        sys.exit("spamassassin failed with exit status %d: %s" % (p.returncode, p.stderr.decode(errors="replace")))
    out = p.stdout.decode("utf-8", "replace")
    msg = email.message_from_string(out)
    status = re.sub(r"\s+", " ", str(msg["X-Spam-Status"]))
    total = float(re.search(r"score=(-?[\d.]+)", status).group(1))
    # The report's table: " pts rule name  description" and a dashed line, then one line per rule.
    table = out[out.index("---- ----------------------"):].splitlines()[1:]
    rules = []
    for line in table:
        m = re.match(r"\s*(-?\d+\.\d+)\s+([A-Z0-9_]+)\s", line)
        if m:
            rules.append((float(m.group(1)), m.group(2)))
        elif line.strip() and not line.startswith(" "):
            break
    return total, rules


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qelmail", default=os.path.join(here, "..", "build", "qelmail"))
    parser.add_argument("--keep", help="also write the two messages into this directory")
    opts = parser.parse_args()
    if not shutil.which("spamassassin"):
        sys.exit("spamassassin is not installed (Debian package spamassassin)")
    with tempfile.TemporaryDirectory(prefix="qelmail-spam-") as directory:
        paths = attachments(directory)
        messages = [("Python email", compose_python(paths)),
                    ("qelmail", compose_qelmail(opts.qelmail, directory, paths))]
        results = [(name, message, score(message, directory)) for name, message in messages]
        if opts.keep:
            os.makedirs(opts.keep, exist_ok=True)
            for name, message, _ in results:
                with open(os.path.join(opts.keep, name.split()[0].lower() + ".eml"), "wb") as f:
                    f.write(message)
    width = 34
    print("".join(("%s: %.1f" % (name, total)).ljust(width) for name, _, (total, _) in results))
    longest = max(len(rules) for _, _, (_, rules) in results)
    for i in range(longest):
        cells = []
        for _, _, (_, rules) in results:
            cells.append(("%5.1f %s" % rules[i]) if i < len(rules) else "")
        print("".join(cell.ljust(width) for cell in cells).rstrip())


if __name__ == "__main__":
    main()
