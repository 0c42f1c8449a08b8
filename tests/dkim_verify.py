"""Two independent DKIM verifiers for the tests: Debian's dkimpy (dkim.verify, the public key handed
to it in place of a DNS lookup) and OpenDKIM (opendkim -t, the key from a TestPublicKeys table).
Keys are made with openssl at test time."""
import base64
import os
import subprocess

import dkim

DOMAIN, SELECTOR = "example.com", "mail2026"


def make_key(directory, kind):
    """A private key file ("rsa": 2048 bits, or "ed25519") in `directory`, mode 0600, and the p= text
    of its DNS record (RFC 6376 section 3.6.1; RFC 8463 section 4 for the raw Ed25519 key)."""
    path = os.path.join(directory, kind + ".pem")
    algorithm = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if kind == "rsa" else ["-algorithm", "ed25519"]
    subprocess.run(["openssl", "genpkey"] + algorithm + ["-out", path], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    os.chmod(path, 0o600)
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"], check=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60).stdout
    public = der if kind == "rsa" else der[-32:]
    return path, "v=DKIM1; k=%s; p=%s" % (kind, base64.b64encode(public).decode())


class Verifiers:
    """Both verifiers for one key record."""

    def __init__(self, directory, record, domain=DOMAIN, selector=SELECTOR):
        self.record = record
        self.dir = directory
        keys = os.path.join(directory, "keys-%d" % id(self))
        with open(keys, "w") as f:
            f.write("%s._domainkey.%s %s\n" % (selector, domain, record))
        self.conf = os.path.join(directory, "opendkim-%d.conf" % id(self))
        with open(self.conf, "w") as f:
            f.write("Mode v\nSyslog no\nTestPublicKeys %s\n" % keys)

    def dkimpy(self, message):
        """True when dkimpy finds a valid signature."""
        record = self.record.encode()
        return dkim.verify(message, dnsfunc=lambda name, timeout=5: record)

    def opendkim(self, message):
        """(passed, opendkim's verdict line)."""
        path = os.path.join(self.dir, "message-%d.eml" % id(message))
        if not message.endswith(b"\r\n"):
            message += b"\r\n"  # as SMTP delivers it; opendkim -t takes no message without one
        with open(path, "wb") as f:
            f.write(message)
        p = subprocess.run(["opendkim", "-x", self.conf, "-t", path], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        out = p.stdout.decode("utf-8", "replace")
        verdicts = [line for line in out.splitlines() if "verification" in line]
        return (p.returncode == 0 and len(verdicts) == 1 and verdicts[0].endswith(" succeeded"),
                "\n".join(verdicts) or out)

    def check(self, test, message, valid=True):
        """Both verifiers agree that `message` is validly signed (or, valid=False, that it is not)."""
        test.assertEqual(self.dkimpy(message), valid, message[:3000])
        passed, verdict = self.opendkim(message)
        test.assertEqual(passed, valid, verdict + "\n" + message[:3000].decode("utf-8", "replace"))


def changed_body_byte(message):
    """The message with one byte of its body changed (the last letter or digit of the body)."""
    start = message.index(b"\r\n\r\n") + 4
    for i in range(len(message) - 1, start - 1, -1):
        c = message[i:i + 1]
        if c.isalnum():
            return message[:i] + (b"X" if c != b"X" else b"Y") + message[i + 1:]
    raise AssertionError("no body byte to change")
