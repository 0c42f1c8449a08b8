"""qelmail --configure ADDRESS against real servers on loopback: dnsmasq serving the domain's SRV
and address records, and an HTTPS server serving its autoconfig file, both in a private network
namespace whose resolv.conf (bound over in a private mount namespace) names 127.0.0.1. The test
CA is trusted through --cacert; certificate checks stay on."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from qelmail_run import certs, run

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESS = "alice@example.test"


def autoconfig(*servers, pad=0):
    """A config-v1.1.xml with these outgoing servers: (hostname, port, socketType, auth, username)."""
    items = "".join(
        '<outgoingServer type="smtp"><hostname>%s</hostname><port>%s</port><socketType>%s</socketType>'
        "<authentication>%s</authentication><username>%s</username></outgoingServer>\n" % s for s in servers)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<clientConfig version="1.1">\n'
            '<emailProvider id="example.test"><domain>example.test</domain>\n'
            '<incomingServer type="imap"><hostname>imap.example.test</hostname><port>993</port>'
            "<socketType>SSL</socketType><username>%%EMAILADDRESS%%</username></incomingServer>\n"
            "%s<!-- %s --></emailProvider></clientConfig>\n" % (items, "x" * pad))


SUBMISSIONS, SUBMISSION = "_submissions._tcp.example.test", "_submission._tcp.example.test"
AUTOCONFIG_PATH = "/mail/config-v1.1.xml"
WELL_KNOWN_PATH = "/.well-known/autoconfig/mail/config-v1.1.xml"
HOSTS = ["--host-record=autoconfig.example.test,127.0.0.1", "--host-record=example.test,127.0.0.1"]
STARTTLS_THEN_SSL = autoconfig(("smtp.example.test", "587", "STARTTLS", "password-cleartext", "%EMAILLOCALPART%"),
                               ("smtp.example.test", "465", "SSL", "password-cleartext", "%EMAILLOCALPART%"),
                               ("plain.example.test", "25", "plain", "password-cleartext", "%EMAILADDRESS%"))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("dnsmasq"),
                     "needs root, unshare and dnsmasq (scripts/test installs dnsmasq-base)")
class Configure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qelmail-discover-")
        cls.certs = certs()
        # The sites' certificate, from the test CA, for the names the configuration is asked at.
        cls.cert, cls.key = os.path.join(cls.dir, "site.pem"), os.path.join(cls.dir, "site.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=autoconfig.example.test", "-days", "30",
                        "-addext", "subjectAltName=DNS:autoconfig.example.test,DNS:example.test",
                        "-CA", os.path.join(cls.certs, "ca.pem"), "-CAkey", os.path.join(cls.certs, "ca.key"),
                        "-keyout", cls.key, "-out", cls.cert], check=True, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def in_namespace(self, *server):
        """A wrapper that runs qelmail under `server` (a Python script and its arguments) in a private
        network and mount namespace whose resolv.conf names 127.0.0.1."""
        resolv = self.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
        return ["unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv, sys.executable, "-B"] + list(server)

    def configure(self, dns, files=None, cert=None, address=ADDRESS):
        """(status, standard output, standard error, the HTTPS requests) of one --configure."""
        files = files or {}
        log = self.write("https.log", "")
        spec = {"dns": ["--local=/example.test/", "--local=/gmail.com/"] + dns,
                "dns_log": os.path.join(self.dir, "dns.log")}
        if files:
            cert, key = cert or (self.cert, self.key)
            spec["https"] = {"cert": cert, "key": key, "log": log,
                             "files": {path: text if text.startswith("redirect:") else self.write("served%d.xml" % i, text)
                                       for i, (path, text) in enumerate(files.items())}}
        wrapper = self.in_namespace(os.path.join(HERE, "discovery_net.py"), self.write("spec.json", json.dumps(spec)))
        rc, out, err = run(["--configure", address, "--cacert", os.path.join(self.certs, "ca.pem"), "--timeout", "10"],
                           wrapper=wrapper, timeout=120)
        with open(log) as f:
            return rc, out.decode(), err, f.read().splitlines()

    def assertSection(self, out, **keys):
        """The section's key = value lines hold `keys` (None: the key is absent), and qelmail takes it."""
        lines = dict(line.split(" = ", 1) for line in out.splitlines() if " = " in line and not line.startswith("#"))
        for key, value in keys.items():
            self.assertEqual(lines.get(key.replace("_", "-")), value, out)
        config = self.write("config", out)
        os.chmod(config, 0o600)
        rc, _, err = run(["--config", config, "--account", out.split("\n[", 1)[1].split("]")[0], "--dry-run",
                          "--subject", "configured"])
        self.assertEqual(rc, 64 if "oauth2-provider" in lines else 0, err)
        if "oauth2-provider" in lines:
            self.assertIn('needs "oauth2-client-id"', err) # the one thing left for the user

    def assertNothing(self, rc, out, err, status, *fragments):
        self.assertEqual(rc, status, err)
        self.assertEqual(out, "")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        for fragment in fragments:
            self.assertIn(fragment, lines[0])

    def test_srv_records(self):
        # RFC 6186 with RFC 8314: a _submissions record wins over any _submission one, whatever
        # their priorities; within a service the lowest priority; a lone "." says "not here".
        rows = [
            ("submissions before submission",
             ["--srv-host=%s,plain.example.test,587,0" % SUBMISSION, "--srv-host=%s,tls.example.test,465,10" % SUBMISSIONS],
             dict(host="tls.example.test", port="465", tls="implicit")),
            ("lowest priority first",
             ["--srv-host=%s,far.example.test,465,20" % SUBMISSIONS, "--srv-host=%s,near.example.test,1465,5" % SUBMISSIONS],
             dict(host="near.example.test", port="1465", tls="implicit")),
            ('"." for submissions, so submission',
             ["--srv-host=%s" % SUBMISSIONS, "--srv-host=%s,mail.example.test,587,0" % SUBMISSION],
             dict(host="mail.example.test", port="587", tls="starttls")),
        ]
        for name, dns, keys in rows:
            with self.subTest(name):
                rc, out, err, requests = self.configure(dns + HOSTS, {AUTOCONFIG_PATH: STARTTLS_THEN_SSL})
                self.assertEqual(rc, 0, err)
                self.assertSection(out, user=ADDRESS, **{"from": ADDRESS}, **keys)
                self.assertEqual(requests, [], "autoconfig asked though DNS answered")

    def test_dot_for_both_services_is_no_submission(self):
        rc, out, err, requests = self.configure(["--srv-host=%s" % SUBMISSIONS, "--srv-host=%s" % SUBMISSION] + HOSTS,
                                                {AUTOCONFIG_PATH: STARTTLS_THEN_SSL})
        self.assertNothing(rc, out, err, 69, "example.test offers no mail submission")
        self.assertEqual(requests, [])

    def test_autoconfig_after_no_srv(self):
        # The first place asked is autoconfig.DOMAIN with the address; a domain with no such host
        # is asked at its .well-known path. SSL beats STARTTLS, plain is never offered, and the
        # username's %EMAILLOCALPART% is the address's.
        query = "?emailaddress=alice%40example.test"
        rows = [("autoconfig.example.test", HOSTS, ["autoconfig.example.test" + AUTOCONFIG_PATH + query]),
                ("example.test/.well-known", HOSTS[1:],
                 ["example.test" + WELL_KNOWN_PATH])]
        for name, hosts, asked in rows:
            with self.subTest(name):
                rc, out, err, requests = self.configure(hosts, {AUTOCONFIG_PATH: STARTTLS_THEN_SSL,
                                                                WELL_KNOWN_PATH: STARTTLS_THEN_SSL})
                self.assertEqual(rc, 0, err)
                self.assertSection(out, host="smtp.example.test", port="465", tls="implicit", user="alice")
                self.assertEqual(requests, asked)

    def test_autoconfig_redirects_only_to_https(self):
        moved = "/moved/config-v1.1.xml"
        rc, out, err, requests = self.configure(HOSTS, {AUTOCONFIG_PATH: "redirect:https://example.test" + moved,
                                                        moved: STARTTLS_THEN_SSL})
        self.assertEqual(rc, 0, err)
        self.assertSection(out, host="smtp.example.test", port="465")
        self.assertEqual(requests[1:], ["example.test" + moved])
        rc, out, err, requests = self.configure(HOSTS, {AUTOCONFIG_PATH: "redirect:http://example.test" + moved})
        self.assertNothing(rc, out, err, 69, "autoconfig.example.test" + AUTOCONFIG_PATH, "not https://, not followed")
        self.assertEqual([r for r in requests if moved in r], [])

    def test_autoconfig_refused(self):
        # A certificate that does not verify (another name; a CA nobody trusts), or a file larger
        # than any configuration, is never used; nothing found is one line and status 69.
        other = certs()
        rows = [("certificate for another name", (os.path.join(other, "wronghost.pem"), os.path.join(other, "wronghost.key")),
                 STARTTLS_THEN_SSL, "certificate"),
                ("self-signed certificate", (os.path.join(other, "selfsigned.pem"), os.path.join(other, "selfsigned.key")),
                 STARTTLS_THEN_SSL, "certificate"),
                ("oversized file", None, autoconfig(("smtp.example.test", "465", "SSL", "OAuth2", "x"), pad=100000),
                 "larger than 64 KiB")]
        for name, cert, xml, fragment in rows:
            with self.subTest(name):
                rc, out, err, _ = self.configure(HOSTS, {AUTOCONFIG_PATH: xml, WELL_KNOWN_PATH: xml}, cert=cert)
                self.assertNothing(rc, out, err, 69, "no submission server found for example.test",
                                   "autoconfig.example.test" + AUTOCONFIG_PATH, fragment)

    def test_nothing_found(self):
        for mx, said in [([], "example.test MX: none"),
                         (["--mx-host=example.test,mx.example.test,10"], "mx.example.test, no provider known here")]:
            with self.subTest(said):
                rc, out, err, _ = self.configure(mx)
                self.assertNothing(rc, out, err, 69, "no submission server found for example.test",
                                   SUBMISSIONS + " SRV: none", SUBMISSION + " SRV: none",
                                   "example.test" + WELL_KNOWN_PATH, said)

    def test_failing_dns_server_is_temporary(self):
        # Every query answered SERVFAIL (dns_stub.py in place of dnsmasq): nothing is found for
        # now, which is worth trying later (75), and the line says why.
        wrapper = self.in_namespace(os.path.join(HERE, "dns_stub.py"), "2", os.path.join(self.dir, "queries"))
        rc, out, err = run(["--configure", ADDRESS, "--timeout", "10"], wrapper=wrapper, timeout=120)
        self.assertNothing(rc, out.decode(), err, 75, SUBMISSIONS + " SRV: the DNS server failed or did not answer in time")

    def test_oauth2_presets(self):
        # A server of Google's or Microsoft's, found in DNS or in the file, the providers' own
        # domain with nothing published, or a domain whose lowest MX is theirs (Google Workspace,
        # Microsoft 365) gets the provider's OAuth2 preset.
        microsoft = autoconfig(("smtp.office365.com", "587", "STARTTLS", "OAuth2", "%EMAILADDRESS%"))
        rows = [("google in SRV", ADDRESS, ["--srv-host=%s,smtp.gmail.com,465,0" % SUBMISSIONS], {},
                 dict(host="smtp.gmail.com", oauth2_provider="google", user=ADDRESS)),
                ("microsoft in autoconfig", ADDRESS, HOSTS, {AUTOCONFIG_PATH: microsoft},
                 dict(host="smtp.office365.com", tls="starttls", oauth2_provider="microsoft")),
                ("gmail.com, nothing published", "bob@gmail.com", [], {},
                 dict(host="smtp.gmail.com", port="465", tls="implicit", oauth2_provider="google", user="bob@gmail.com")),
                ("Google Workspace by MX", ADDRESS,
                 ["--mx-host=example.test,alt1.aspmx.l.google.com,5", "--mx-host=example.test,aspmx.l.google.com,1"], {},
                 dict(host="smtp.gmail.com", port="465", tls="implicit", oauth2_provider="google")),
                ("Microsoft 365 by MX", ADDRESS, ["--mx-host=example.test,example-test.mail.protection.outlook.com,0",
                                                 "--mx-host=example.test,backup.google.com,10"], {},
                 dict(host="smtp.office365.com", port="587", tls="starttls", oauth2_provider="microsoft"))]
        for name, address, dns, files, keys in rows:
            with self.subTest(name):
                rc, out, err, _ = self.configure(dns, files, address=address)
                self.assertEqual(rc, 0, err)
                self.assertSection(out, **keys)
                self.assertIn("oauth2-refresh-token-file = ~/.config/qelmail/%s.refresh" % address, out)

    def test_non_ascii_domain_is_asked_as_its_a_label(self):
        rc, out, err, _ = self.configure(["--local=/xn--bcher-kva.example/",
                                          "--srv-host=_submissions._tcp.xn--bcher-kva.example,mail.xn--bcher-kva.example,465"],
                                         address="info@bücher.example")
        self.assertEqual(rc, 0, err)
        self.assertSection(out, host="mail.xn--bcher-kva.example", user="info@bücher.example")

    def test_not_an_address(self):
        for address in ["example.test", "alice@", "Alice <alice@example.test>", "a@b.test\nhost = evil.test"]:
            with self.subTest(address):
                rc, out, err = run(["--configure", address])
                self.assertNothing(rc, out.decode(), err, 65, "is not an address")


if __name__ == "__main__":
    unittest.main()
