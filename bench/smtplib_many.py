#!/usr/bin/python3
"""Python's smtplib sending COUNT copies of MESSAGE over one connection, STARTTLS first unless
CAFILE is "-": the anchor for many mails from one process.

    smtplib_many.py HOST PORT CAFILE COUNT MESSAGE
"""
import smtplib
import ssl
import sys


def main(argv):
    host, port, ca, count, path = argv[1], int(argv[2]), argv[3], int(argv[4]), argv[5]
    with open(path, "rb") as f:
        message = f.read()
    with smtplib.SMTP(host, port, timeout=60) as s:
        if ca != "-":
            s.starttls(context=ssl.create_default_context(cafile=ca))
        for _ in range(count):
            s.sendmail("a@example.com", ["b@example.com"], message)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
