"""The system trust store: without --cacert qelmail verifies the server against the system's
certificates, looked up in the hashed directory (/etc/ssl/certs) where it is hashed and in the
bundle file where it is not, and is exactly as strict either way. Each case runs qelmail in a
private mount namespace with a store of the test's own bind-mounted over /etc/ssl/certs, so the
machine's store is neither read for the verdict nor changed."""
import os
import shutil
import subprocess
import tempfile
import unittest

from qelmail_run import BIN, PASSWORD, USER, certs, clean_env
from smtp_fixture import SmtpServer

SYSTEM_STORE = "/etc/ssl/certs"


def can_unshare():
    if os.geteuid() != 0 or shutil.which("unshare") is None or not os.path.isdir(SYSTEM_STORE):
        return False
    probe = subprocess.run(["unshare", "-m", "true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
    return probe.returncode == 0


def subject_hash(pem):
    out = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", pem], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, check=True, timeout=10)
    return out.stdout.decode().strip()


@unittest.skipUnless(can_unshare(), "needs root and unshare -m (CI runs as root)")
class SystemTrustStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qelmail-store-")
        ca = os.path.join(certs(), "ca.pem")
        # A hashed directory holding the test CA under its subject hash, beside a bundle that does
        # not hold it: a success proves the directory was looked in.
        cls.hashed = os.path.join(cls._tmp.name, "hashed")
        os.mkdir(cls.hashed)
        shutil.copy(ca, os.path.join(cls.hashed, "qelmail-test-ca.pem"))
        os.symlink("qelmail-test-ca.pem", os.path.join(cls.hashed, subject_hash(ca) + ".0"))
        with open(os.path.join(cls.hashed, "ca-certificates.crt"), "w") as f:
            f.write("")
        # A directory without hash names whose bundle holds the test CA: the fallback.
        cls.bundle = os.path.join(cls._tmp.name, "bundle")
        os.mkdir(cls.bundle)
        shutil.copy(ca, os.path.join(cls.bundle, "ca-certificates.crt"))
        cls.pw = os.path.join(cls._tmp.name, "pw")
        with open(os.open(cls.pw, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(PASSWORD + "\n")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def send(self, store, srv):
        args = ["--host", "localhost", "--port", str(srv.port), "--tls", "starttls", "--user", USER,
                "--password-file", self.pw, "--from", USER, "--to", "bob@example.org", "--subject", "s",
                "--text", "t", "--quiet"]
        script = 'mount --bind "$1" %s && shift && exec "$@"' % SYSTEM_STORE
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", store, BIN] + args, env=clean_env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def test_verdicts(self):
        cases = [
            # store, server certificate, exit status
            ("hashed", "server", 0),
            ("hashed", "wronghost", 69),
            ("hashed", "expired", 69),
            ("hashed", "selfsigned", 69),
            ("bundle", "server", 0),
            ("bundle", "wronghost", 69),
            ("bundle", "selfsigned", 69),
        ]
        for store, cert, status in cases:
            with self.subTest(store=store, cert=cert):
                with SmtpServer(certs(), tls="starttls", auth=(USER, PASSWORD), cert=cert) as srv:
                    rc, err = self.send(getattr(self, store), srv)
                    self.assertEqual(rc, status, err)
                    if status == 0:
                        self.assertEqual(len(srv.messages()), 1)
                    else:
                        self.assertIn("certificate", err)
                        self.assertFalse([c for c in srv.commands() if c.startswith(("AUTH", "MAIL"))])


if __name__ == "__main__":
    unittest.main()
