#!/usr/bin/python3
"""The mail that `qelmail --dry-run --attach FILE` composes (an HTML body and FILE as a Base64
application/octet-stream part, RFC 2045), built with Python's email package and written as bytes
with CR LF line ends (RFC 5322). A yardstick for scripts/bench, not part of qelmail.

    compose_email.py FILE [OUT]     OUT defaults to /dev/null
    compose_email.py --files FILE...  every FILE attached, its type guessed from its name as
                                      Python's mimetypes does (from /etc/mime.types), to /dev/null
"""
import mimetypes
import os
import sys
from email import policy
from email.message import EmailMessage


def many(paths):
    msg = EmailMessage(policy=policy.SMTP)
    msg["From"] = "a@example.com"
    msg["To"] = "b@example.com"
    msg.set_content("<p>hi</p>", subtype="html")
    for path in paths:
        kind = mimetypes.guess_type(path)[0] or "application/octet-stream"
        with open(path, "rb") as f:
            data = f.read()
        msg.add_attachment(data, maintype=kind.split("/")[0], subtype=kind.split("/")[1],
                           filename=os.path.basename(path))
    with open(os.devnull, "wb") as f:
        f.write(msg.as_bytes())
    return 0


def main(argv):
    if len(argv) > 2 and argv[1] == "--files":
        return many(argv[2:])
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: compose_email.py FILE [OUT]\n")
        return 2
    path = argv[1]
    out = argv[2] if len(argv) == 3 else os.devnull
    msg = EmailMessage(policy=policy.SMTP)
    msg["From"] = "a@example.com"
    msg["To"] = "b@example.com"
    msg.set_content("<p>hi</p>", subtype="html")
    with open(path, "rb") as f:
        data = f.read()
    msg.add_attachment(data, maintype="application", subtype="octet-stream",
                       filename=os.path.basename(path))
    with open(out, "wb") as f:
        f.write(msg.as_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
