"""How qelmail reaches the server, against the test server and a loopback proxy: the EHLO name a
fussy server wants, a pinned public key with or without a CA, a client certificate, SOCKS5 and HTTP
CONNECT proxies the mail demonstrably passes through, a Unix socket, the source address, a bare
IPv6 literal, and --serverinfo's description of the server."""
import base64
import os
import re
import subprocess
import tempfile
import unittest

from proxy_server import ProxyServer
from qelmail_run import PASSWORD, USER, WorkDir, certs, only_line, run, secret_file, without
from smtp_fixture import HOST, SmtpServer
from test_send import AUTH, secret_forms

TO = "bob@example.org"
PROXY_USER = "proxy-user"
PROXY_PASSWORD = "pr0xy-Pa55"


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, capture_output=True, check=True,
                          timeout=30).stdout


def key_pin(cert):
    """The sha256// pin of a certificate's public key, made by openssl itself."""
    key = openssl("x509", "-in", cert, "-pubkey", "-noout")
    der = openssl("pkey", "-pubin", "-outform", "der", data=key)
    digest = openssl("dgst", "-sha256", "-binary", data=der)
    return "sha256//" + openssl("base64", "-A", data=digest).decode().strip()


def certificate_fingerprint(cert, digest):
    """The certificate's fingerprint as openssl prints it (AB:CD:...)."""
    out = openssl("x509", "-in", cert, "-noout", "-fingerprint", "-" + digest).decode().strip()
    return out.partition("=")[2]


def report(out):
    """--serverinfo's lines as (name, value) pairs, in order."""
    pairs = []
    for line in out.decode().splitlines():
        name, sep, value = line.partition(": ")
        assert sep, line
        pairs.append((name, value))
    return pairs


class Connect(WorkDir):
    def send(self, srv, *extra, account=None, host=HOST):
        """Sends one small mail; (status, stderr, the server's messages)."""
        args = account if account is not None else self.account(srv)
        args = [a if a != HOST else host for a in args]
        rc, out, err = run(args + ["--to", TO, "--subject", "connect", "--text", "x", "--timeout", "10"]
                           + list(extra), cwd=self.dir)
        return rc, err, srv.messages()

    def test_ehlo_name_for_a_server_that_wants_a_qualified_one(self):
        # Postfix's reject_non_fqdn_helo_hostname: the machine's name (no dot on a test machine
        # named like "vm") is refused at RCPT, the given name goes through.
        with SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=["--require-fqdn-helo"]) as srv:
            if "." not in os.uname().nodename:
                rc, err, messages = self.send(srv, "--quiet")
                self.assertEqual(rc, 69, err)
                self.assertIn("Helo command rejected", only_line(self, err))
                self.assertEqual(messages, [])
            for name in ("mail.example.com", "[127.0.0.1]", "[IPv6:::1]"):
                rc, err, messages = self.send(srv, "--ehlo-name", name)
                self.assertEqual(rc, 0, err)
                self.assertEqual(messages[-1][1]["helo"], name)
            helos = [c for c in srv.commands() if c.startswith("EHLO")]
        # Both EHLOs of the STARTTLS dialogue give the name.
        self.assertEqual(helos[-2:], ["EHLO [IPv6:::1]"] * 2)

    def test_ehlo_name_from_the_accounts_file(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=["--require-fqdn-helo"]) as srv:
            config = secret_file(self.dir, "[default]\nehlo-name = relay.example.org\n", name="config")
            rc, err, messages = self.send(srv, "--config", config)
        self.assertEqual(rc, 0, err)
        self.assertEqual(messages[0][1]["helo"], "relay.example.org")

    def test_pinned_key(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, cert="selfsigned") as srv:
            pin = key_pin(os.path.join(certs(), "selfsigned.pem"))
            no_ca = without(self.account(srv), "--cacert")
            # Without a CA file the pin alone is trusted: a self-signed server is fine.
            rc, err, messages = self.send(srv, "--tls-pin", pin, account=no_ca)
            self.assertEqual((rc, len(messages)), (0, 1), err)
            # A wrong pin names the key the server showed; fed back, it works.
            wrong = "sha256//" + "B" * 43 + "="
            rc, err, messages = self.send(srv, "--tls-pin", wrong, "--quiet", account=no_ca)
            self.assertEqual(rc, 69, err)
            shown = re.search(r"public key (sha256//[A-Za-z0-9+/]{43}=) is not the pinned one", only_line(self, err))
            self.assertEqual(shown.group(1), pin)
            rc, err, messages = self.send(srv, "--tls-pin", shown.group(1), account=no_ca)
            self.assertEqual((rc, len(messages)), (0, 2), err)
            # Among several pins, one that matches is enough.
            rc, err, messages = self.send(srv, "--tls-pin", wrong + ";" + pin, account=no_ca)
            self.assertEqual((rc, len(messages)), (0, 3), err)

    def test_pin_beside_the_ca(self):
        # With --cacert both must hold: the right pin on a verified chain passes; the right pin on a
        # chain the CA did not sign does not.
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            pin = key_pin(os.path.join(certs(), "server.pem"))
            rc, err, messages = self.send(srv, "--tls-pin", pin)
            self.assertEqual((rc, len(messages)), (0, 1), err)
        with SmtpServer(certs(), tls="starttls", auth=AUTH, cert="selfsigned") as srv:
            pin = key_pin(os.path.join(certs(), "selfsigned.pem"))
            rc, err, messages = self.send(srv, "--tls-pin", pin, "--quiet")
            self.assertEqual((rc, messages), (69, []), err)
            self.assertIn("certificate", only_line(self, err))

    def test_certificate_fingerprint_crl_priorities_and_host_override(self):
        # label, server certificate, server options, with --cacert, options, exit status, and a part
        # of the failure line or, when delivered, the SNI the server saw
        c = certs()
        selfsigned = certificate_fingerprint(os.path.join(c, "selfsigned.pem"), "sha256")
        sha1 = certificate_fingerprint(os.path.join(c, "selfsigned.pem"), "sha1")
        crl = ["--tls-crl-file", os.path.join(c, "crl.pem")]
        one_cipher = ["--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256", "--curve", "prime256v1"]
        rows = [
            ("fingerprint alone", "selfsigned", [], False, ["--tls-fingerprint", "sha256:" + selfsigned], 0, None),
            ("fingerprint, msmtp's bare SHA-1 form", "selfsigned", [], False, ["--tls-fingerprint", sha1.lower()], 0,
             None),
            ("another fingerprint names the one shown", "selfsigned", [], False,
             ["--tls-fingerprint", "sha256:" + ":".join(["AB"] * 32)], 69,
             "the server's certificate sha256:%s is not the pinned one; --tls-fingerprint with that one trusts it"
             % selfsigned),
            ("fingerprint beside the CA: the chain is verified too", "selfsigned", [], True,
             ["--tls-fingerprint", selfsigned], 69, "self-signed certificate"),
            ("fingerprint beside the CA on a good chain", "server", [], True,
             ["--tls-fingerprint", certificate_fingerprint(os.path.join(c, "server.pem"), "sha256")], 0, None),
            ("the CRL revokes the server's certificate", "revoked", [], True, crl, 69, "certificate revoked"),
            ("the CRL does not list it", "server", [], True, crl, 0, None),
            ("the priorities exclude the server's only cipher", "server", one_cipher, True,
             ["--tls-priorities", "ECDHE-ECDSA-AES256-GCM-SHA384:TLS_AES_256_GCM_SHA384"], 69, "TLS handshake"),
            ("the priorities exclude the server's only group", "server", one_cipher, True,
             ["--tls-priorities", "ECDHE-ECDSA-AES128-GCM-SHA256:X448"], 69, "TLS handshake"),
            ("the priorities hold its cipher and group", "server", one_cipher, True,
             ["--tls-priorities", "ECDHE-ECDSA-AES128-GCM-SHA256:!aNULL:P-256:X25519"], 0, None),
            ("a certificate for another name", "wronghost", [], True, [], 69, "no alternative certificate subject"),
            ("checked against the override", "wronghost", [], True, ["--tls-host-override", "other.example"], 0,
             "other.example"),
        ]
        for label, cert, server_args, ca, options, status, expected in rows:
            with self.subTest(label), SmtpServer(c, tls="starttls", auth=AUTH, cert=cert,
                                                 extra_args=server_args) as srv:
                account = self.account(srv) if ca else without(self.account(srv), "--cacert")
                rc, err, messages = self.send(srv, "--quiet", *options, account=account)
                self.assertEqual(rc, status, err)
                if status:
                    self.assertIn(expected, only_line(self, err))
                    self.assertEqual(messages, [])
                    continue
                # SNI names a host name only (RFC 6066 section 3): none for the address 127.0.0.1.
                self.assertEqual([m[1].get("sni") for m in messages], [expected])

    def test_client_certificate(self):
        key = os.path.join(self.dir, "client.key")
        with open(os.path.join(certs(), "client.key"), "rb") as f:
            self.write("client.key", f.read())
        os.chmod(key, 0o600)
        cert = os.path.join(certs(), "client.pem")
        for tls in ("starttls", "implicit"):
            with self.subTest(tls), SmtpServer(certs(), tls=tls, auth=AUTH, client_ca=True) as srv:
                rc, err, messages = self.send(srv, "--tls", tls, "--quiet")
                self.assertEqual((rc, messages), (69, []), err)
                self.assertIn("asked for a client certificate", only_line(self, err))
                rc, err, messages = self.send(srv, "--tls", tls, "--tls-cert", cert, "--tls-key", key)
                self.assertEqual(rc, 0, err)
                self.assertEqual(messages[0][1]["client_cert"], "qelmail test client")
                self.assertEqual(messages[0][1]["auth_user"], USER)
        # The key is a secret file: one that others may read is not used.
        os.chmod(key, 0o644)
        with SmtpServer(certs(), tls="starttls", auth=AUTH, client_ca=True) as srv:
            rc, err, messages = self.send(srv, "--tls-cert", cert, "--tls-key", key, "--quiet")
            self.assertEqual((rc, messages, srv.commands()), (66, [], []), err)

    def test_lowest_tls_version(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=["--tls-max", "1.2"]) as srv:
            rc, err, messages = self.send(srv, "--tls-min", "1.2")
            self.assertEqual((rc, len(messages)), (0, 1), err)
            rc, err, messages = self.send(srv, "--tls-min", "1.3", "--quiet")
            self.assertEqual((rc, len(messages)), (69, 1), err)

    def test_mail_passes_through_the_proxy(self):
        rows = [  # scheme, proxy credentials, how the proxy was asked for the server
            ("socks5h", None, "socks5", "domain", "localhost"),
            ("socks5h", (PROXY_USER, PROXY_PASSWORD), "socks5", "domain", "localhost"),
            ("socks5", (PROXY_USER, PROXY_PASSWORD), "socks5", "ipv4", "127.0.0.1"),
            ("http", (PROXY_USER, PROXY_PASSWORD), "http", None, "localhost"),
        ]
        for scheme, auth, kind, address_type, target in rows:
            with self.subTest(scheme, auth=bool(auth)), ProxyServer(auth=auth) as proxy, \
                    SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
                creds = "%s:%s@" % auth if auth else ""
                url = "%s://%s127.0.0.1:%d" % (scheme, creds, proxy.port)
                rc, err, messages = self.send(srv, "--proxy", url, "--trace", host="localhost")
                self.assertEqual((rc, len(messages)), (0, 1), err)
                [tunnel] = proxy.tunnels()
                self.assertEqual((tunnel["kind"], tunnel["address_type"], tunnel["target"]),
                                 (kind, address_type, "%s:%d" % (target, srv.port)))
                self.assertEqual(tunnel["user"], auth[0] if auth else None)
                # All of the dialogue went through the tunnel: the message and more both ways.
                self.assertGreater(tunnel["up"], len(messages[0][0]))
                self.assertGreater(tunnel["down"], 500)
                for secret in (PROXY_PASSWORD, PROXY_USER, PASSWORD):
                    for form in secret_forms(secret):
                        self.assertNotIn(form, err)
                # HTTP's Basic proxy credentials (RFC 7617) are user:password in Base64.
                self.assertNotIn(base64.b64encode(("%s:%s" % (PROXY_USER, PROXY_PASSWORD)).encode()).decode(), err)
                if kind == "http":
                    self.assertIn("> Proxy-Authorization: <redacted>", err)

    def test_proxy_credentials_never_shown(self):
        # A refused proxy login and a proxy that is not there: the line names neither the user nor
        # the password, in any form.
        url = "%%s://%s:%s@127.0.0.1:%%d" % (PROXY_USER, PROXY_PASSWORD)
        with ProxyServer(auth=(PROXY_USER, "other")) as proxy, SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            for scheme in ("socks5h", "http"):
                rc, err, messages = self.send(srv, "--proxy", url % (scheme, proxy.port), "--trace")
                self.assertEqual(messages, [])
                self.assertIn(rc, (69, 75), err)
                for form in secret_forms(PROXY_PASSWORD) | secret_forms(PROXY_USER):
                    self.assertNotIn(form, err)
            self.assertEqual(srv.commands(), [])

    def test_unix_socket(self):
        with tempfile.TemporaryDirectory(prefix="qelmail-sock-") as d:
            path = os.path.join(d, "smtp.sock")
            with SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=["--unix-socket", path]) as srv:
                # The host names the server for TLS; the port only chooses the TLS mode.
                account = ["--host", "localhost", "--port", "587", "--cacert", srv.ca, "--user", USER,
                           "--password-file", self.pw, "--unix-socket", path]
                rc, err, messages = self.send(srv, account=account)
                self.assertEqual(rc, 0, err)
                envelope = messages[0][1]
                self.assertEqual((envelope["tls"], envelope["auth_user"], envelope["peer"]), (True, USER, None))
                # The login rules are the same: no login without TLS.
                rc, err, _ = self.send(srv, "--tls", "none", "--quiet", account=account)
                self.assertEqual(rc, 64, err)
            # A socket that cannot be reached is named by its path, not by the host and port.
            for name, target, why in [("missing", os.path.join(d, "missing"), "No such file or directory"),
                                      ("not a socket", self.pw, "not a socket")]:
                with self.subTest(name):
                    rc, _, err = run(["--host", "localhost", "--port", "25", "--tls", "none", "--from", USER,
                                      "--to", USER, "--subject", "x", "--quiet", "--unix-socket", target])
                    self.assertEqual((rc, err), (75, 'qelmail: cannot connect to the Unix socket "%s": %s\n'
                                                 % (target, why)))

    def test_source_address(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH) as srv:
            rc, err, messages = self.send(srv, "--source-ip", "127.0.0.2")
            self.assertEqual(rc, 0, err)
            self.assertEqual(messages[0][1]["peer"], "127.0.0.2")
            rc, err, messages = self.send(srv)
            self.assertEqual(messages[1][1]["peer"], "127.0.0.1")

    def test_bare_ipv6_host(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, extra_args=["--listen", "::1"]) as srv:
            for host in ("::1", "[::1]"):
                rc, err, messages = self.send(srv, host=host)
                self.assertEqual(rc, 0, err)
            self.assertEqual([m[1]["peer"] for m in messages], ["::1", "::1"])

    def test_serverinfo_describes_what_the_server_announces(self):
        with SmtpServer(certs(), tls="starttls", auth=AUTH, size_limit=10485760, smtputf8=True,
                        extra_args=["--pipelining", "--dsn"]) as srv:
            rc, out, err = run(self.account(srv, "--serverinfo"), cwd=self.dir)
            commands = srv.commands()
            # Fed back, the pin it printed works without a CA file.
            pins = [v for n, v in report(out) if n == "certificate 0 public key pin"]
            again = without(self.account(srv, "--tls-pin", pins[0] if pins else "", "--check"), "--cacert")
            check, _, check_err = run(again, cwd=self.dir)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(check, 0, check_err)
        lines = report(out)
        names = [n for n, _ in lines]
        self.assertEqual(lines[0], ("greeting", "220 localhost ESMTP qelmail test server"))
        # Every keyword of the EHLO reply after STARTTLS, as sent.
        ehlo = [v for n, v in lines if n == "ehlo"]
        for keyword in ("SIZE 10485760", "8BITMIME", "SMTPUTF8", "PIPELINING", "DSN", "AUTH LOGIN PLAIN", "HELP"):
            self.assertIn(keyword, ehlo)
        self.assertNotIn("STARTTLS", ehlo)
        self.assertIn(dict(lines)["tls version"], ("TLSv1.2", "TLSv1.3"))
        self.assertRegex(dict(lines)["tls cipher"], r"^[A-Z0-9_-]+$")
        # The certificate as openssl reads it.
        cert = os.path.join(certs(), "server.pem")
        facts = openssl("x509", "-in", cert, "-noout", "-subject", "-issuer", "-nameopt", "RFC2253",
                        "-fingerprint", "-sha256").decode()
        self.assertIn("subject=" + dict(lines)["certificate 0 subject"] + "\n", facts)
        self.assertIn("issuer=" + dict(lines)["certificate 0 issuer"] + "\n", facts)
        self.assertIn("Fingerprint=" + dict(lines)["certificate 0 sha256 fingerprint"] + "\n", facts)
        self.assertEqual(dict(lines)["certificate 0 public key pin"], key_pin(cert))
        end = openssl("x509", "-in", cert, "-noout", "-enddate", "-dateopt", "iso_8601").decode()
        self.assertIn(dict(lines)["certificate 0 not after"].replace(" UTC", "Z"), end)
        self.assertIn("certificate 0 not before", names)
        # No login, no mail: EHLO, STARTTLS, EHLO, QUIT.
        self.assertEqual([c.split()[0].upper() for c in commands], ["EHLO", "STARTTLS", "EHLO", "QUIT"])

    def test_serverinfo_escapes_server_text(self):
        with SmtpServer(certs(), tls="none", fault="reply-control") as srv:
            rc, out, err = run(["--host", HOST, "--port", str(srv.port), "--tls", "none", "--serverinfo"],
                               cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertNotRegex(out.decode(), "[\x00-\x08\x0b-\x1f\x7f]")
        self.assertIn("\\x1B]0;owned", dict(report(out))["greeting"])
        self.assertEqual(dict(report(out))["tls version"], "none")

    def test_chosen_sasl_mechanism(self):
        token = secret_file(self.dir, "ya29.token\n", name="token")
        rows = [  # --auth, the secret's option, status, AUTH command the server saw (None: none)
            ("login", "--password-file", 0, "AUTH LOGIN"),
            ("auto", "--password-file", 0, "AUTH LOGIN"),
            ("xoauth2", "--oauth2-token-file", 0, "AUTH XOAUTH2"),
            ("plain", "--password-file", 69, None),
            ("oauthbearer", "--oauth2-token-file", 69, None),
        ]
        with SmtpServer(certs(), tls="starttls", auth=AUTH, oauth2_token="ya29.token",
                        auth_mechanisms=["LOGIN", "XOAUTH2"]) as srv:
            for mech, secret_option, status, seen in rows:
                with self.subTest(mech):
                    before = len(srv.commands())
                    account = without(self.account(srv), "--password-file")
                    account += [secret_option, token if "token" in secret_option else self.pw]
                    rc, err, _ = self.send(srv, "--auth", mech, "--quiet", account=account)
                    self.assertEqual(rc, status, err)
                    auth = [c for c in srv.commands()[before:] if c.startswith("AUTH")]
                    self.assertEqual(auth, [seen] if seen else [])
                    if status:
                        self.assertIn("does not offer the login method \"%s\" (it offers LOGIN XOAUTH2)" % mech.upper(),
                                      only_line(self, err))
                        self.assertNotIn("MAIL", " ".join(srv.commands()[before:]))
            # A mechanism that does not fit the secret is refused before any connection.
            before = len(srv.commands())
            rc, err, _ = self.send(srv, "--auth", "xoauth2", "--quiet")
            self.assertEqual((rc, srv.commands()[before:]), (64, []), err)

    def test_not_smtp_is_never_queued(self):
        queue = os.path.join(self.dir, "queue")
        for name in ("imap-greeting", "http-408"):
            with self.subTest(name), SmtpServer(certs(), tls="starttls", auth=AUTH, fault=name) as srv:
                rc, err, _ = self.send(srv, "--queue", queue, "--retry", "2", "--quiet")
                self.assertEqual(rc, 76, err)
                self.assertIn("does not speak SMTP", only_line(self, err))
                self.assertEqual(os.listdir(os.path.join(queue, "new")), [])


if __name__ == "__main__":
    unittest.main()
