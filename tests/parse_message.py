"""Reads a composed message with Python's email package, an independent MIME parser, and reports
what a mail reader would see: the decoded subject, parser defects, and each leaf part's type,
decoded size and file name. Decoded bytes go to subject.bin and partN.bin in the working directory."""
import email
import email.header
import email.policy
import sys


def decode_words(text):
    return str(email.header.make_header(email.header.decode_header(text)))


with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)

subject = str(msg["Subject"]).encode("utf-8")
with open("subject.bin", "wb") as f:
    f.write(subject)
print("subject", len(subject))
defects = list(msg.defects)
parts = []
for part in msg.walk():
    defects += part.defects
    if not part.is_multipart():
        parts.append(part)
print("defects", len(defects))
for i, part in enumerate(parts):
    payload = part.get_payload(decode=True)
    with open("part%d.bin" % i, "wb") as f:
        f.write(payload)
    line = "part %s %d" % (part.get_content_type(), len(payload))
    name = part.get_filename()
    if name:
        line += " " + (decode_words(name) if name.startswith("=?") else name)
    print(line)
