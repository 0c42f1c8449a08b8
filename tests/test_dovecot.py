"""SASL against a real server: Dovecot's submission service (dovecot-submissiond) with a passwd-file,
relaying to tests/smtp_server.py, and a Kerberos KDC of a scratch realm for GSSAPI. Dovecot runs from a configuration made here, with its own base_dir
and state_dir, listening on the loopback only; it is stopped at the end and leaves nothing behind.
Each mechanism logs in and the mail is relayed; a wrong password is refused (77) and nothing is
relayed; a forced mechanism the server does not offer fails (69) before AUTH; no secret is traced."""
import os
import platform
import pwd
import re
import grp
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from qelmail_run import PASSWORD, certs, run, secret_file
from smtp_fixture import HOST, SmtpServer

DOVECOT = "/usr/sbin/dovecot"
USER = "alice"
CERT_USER = "qelmail test client"  # the test client certificate's common name, for EXTERNAL
# GSSAPI needs MIT Kerberos' KDC and tools and Dovecot's GSSAPI module.
GSSAPI = all(os.path.exists(p) for p in ("/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local",
                                         "/usr/bin/kinit", "/usr/lib/dovecot/modules/auth/libmech_gssapi.so"))
MECHANISMS = "plain login cram-md5 scram-sha-1 scram-sha-256 external" + (" gssapi" if GSSAPI else "")
REALM = "QELMAIL.TEST"

# Where an instance keeps its state, and who its processes run as (see DovecotInstance); then the
# protocols it serves.
CONFIG_BASE = """\
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
instance_name = qelmail-test-{port}
default_internal_user = {internal}
default_internal_group = {internal_group}
default_login_user = {login}
first_valid_uid = 1
listen = 127.0.0.1
hostname = localhost
"""
CONFIG = CONFIG_BASE + """\
protocols = submission
ssl = required
ssl_cert = <{certs}/server.pem
ssl_key = <{certs}/server.key
ssl_ca = <{certs}/ca.pem
ssl_verify_client_cert = yes
ssl_require_crl = no
ssl_cert_username_field = commonName
auth_ssl_username_from_cert = yes
auth_username_chars =
auth_failure_delay = 0
auth_verbose = yes
auth_mechanisms = {mechanisms}
{kerberos}passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {dir}/passwd
}}
userdb {{
  driver = static
  args = uid={internal} gid={internal_group} home={dir}/home/%u
}}
mail_location = maildir:{dir}/home/%u/Maildir
submission_relay_host = 127.0.0.1
submission_relay_port = {relay}
submission_relay_trusted = yes
service submission-login {{
  chroot =
  inet_listener submission {{
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class DovecotInstance:
    """A Dovecot master process from the configuration `config(dir, port, internal, internal_group,
    login)` makes, in a scratch directory of its own, serving on 127.0.0.1:port. As root its
    processes run as Debian's dovecot and dovenull users (it refuses to log in clients as root);
    otherwise all of them as the calling user. `prepare(dir)` fills the directory first."""

    def start(self, config, prepare=lambda directory: None):
        self.dir = tempfile.mkdtemp(prefix="qelmail-dovecot-")
        os.chmod(self.dir, 0o755)  # its unprivileged processes read the files below it
        if os.geteuid() == 0:
            internal, login = "dovecot", "dovenull"
        else:
            internal = login = pwd.getpwuid(os.geteuid()).pw_name
        self.user = internal
        self.port = free_port()
        prepare(self.dir)
        self.config = os.path.join(self.dir, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(config(self.dir, self.port, internal, grp.getgrgid(pwd.getpwnam(internal).pw_gid).gr_name, login))
        self.proc = subprocess.Popen([DOVECOT, "-F", "-c", self.config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(self.port, self.proc, "dovecot", self.log)
        except BaseException:
            self.__exit__()
            raise
        return self

    def log(self):
        try:
            with open(os.path.join(self.dir, "dovecot.log")) as f:
                return f.read()
        except OSError:
            return ""

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Kerberos:
    """A KDC for REALM on 127.0.0.1 from scratch files (KRB5_CONFIG, KRB5_KDC_PROFILE): USER with
    PASSWORD, and the keytab of smtp/localhost and smtp/127.0.0.1 for Dovecot. `env` is what a
    client of it runs with (its own credential cache); `kinit(password)` gets USER a ticket."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="qelmail-krb5-")
        os.chmod(self.dir, 0o755)  # Dovecot's auth process reads the keytab
        self.port = free_port()
        self.keytab = os.path.join(self.dir, "keytab")
        self.config = os.path.join(self.dir, "krb5.conf")
        with open(self.config, "w") as f:
            f.write("[libdefaults]\n default_realm = {r}\n dns_lookup_kdc = false\n dns_canonicalize_hostname = false\n"
                    " rdns = false\n udp_preference_limit = 1\n[realms]\n {r} = {{\n  kdc = {h}:{p}\n }}\n"
                    "[domain_realm]\n localhost = {r}\n {h} = {r}\n".format(r=REALM, h=HOST, p=self.port))
        with open(os.path.join(self.dir, "kdc.conf"), "w") as f:
            f.write("[kdcdefaults]\n kdc_ports = {p}\n kdc_tcp_ports = {p}\n[realms]\n {r} = {{\n"
                    "  database_name = {d}/principal\n  key_stash_file = {d}/stash\n }}\n[logging]\n"
                    " kdc = FILE:{d}/kdc.log\n".format(r=REALM, d=self.dir, p=self.port))
        self.env = {"KRB5_CONFIG": self.config, "KRB5_KDC_PROFILE": os.path.join(self.dir, "kdc.conf"),
                    "KRB5CCNAME": "FILE:" + os.path.join(self.dir, "ccache")}
        self.proc = None
        try:
            self.tool("kdb5_util", "-r", REALM, "create", "-s", "-P", "master-" + PASSWORD)
            for query in ("addprinc -pw %s %s" % (PASSWORD, USER), "addprinc -randkey smtp/localhost",
                          "addprinc -randkey smtp/" + HOST, "ktadd -k %s smtp/localhost smtp/%s" % (self.keytab, HOST)):
                self.tool("kadmin.local", "-r", REALM, "-q", query)
            os.chmod(self.keytab, 0o644)
            self.proc = subprocess.Popen(["krb5kdc", "-n", "-r", REALM], env=dict(os.environ, **self.env),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for_port(self.port, self.proc, "the KDC", lambda: "")
        except BaseException:
            self.__exit__()
            raise
        return self

    def tool(self, *args, password=None):
        return subprocess.run(args, env=dict(os.environ, **self.env), input=password, capture_output=True, text=True,
                              timeout=30, check=password is None).returncode

    def kinit(self, password):
        """USER's ticket for `password`, in place of the last (none when it is refused): kinit's status."""
        self.tool("kdestroy", "-q", password="")
        return self.tool("kinit", USER + "@" + REALM, password=password + "\n")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(20)
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_for_port(port, proc, what, log):
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(what + " did not start: " + log())
            time.sleep(0.05)


class Dovecot(DovecotInstance):
    """Dovecot's submission service on 127.0.0.1:port, relaying to 127.0.0.1:relay; with the keytab
    of `kerberos` for GSSAPI."""

    def __init__(self, relay, kerberos=None):
        self.relay = relay
        self.kerberos = kerberos

    def __enter__(self):
        def passwd(directory):
            with open(os.path.join(directory, "passwd"), "w") as f:
                f.write("%s:{PLAIN}%s::::::\n%s::::::::nopassword\n" % (USER, PASSWORD, CERT_USER))

        kerberos = "" if not self.kerberos else (
            'auth_gssapi_hostname = "$ALL"\nauth_krb5_keytab = %s\nimport_environment = TZ KRB5_CONFIG=%s\n'
            % (self.kerberos.keytab, self.kerberos.config))

        def config(directory, port, internal, internal_group, login):
            return CONFIG.format(dir=directory, port=port, relay=self.relay, certs=certs(), internal=internal,
                                 internal_group=internal_group, login=login, kerberos=kerberos,
                                 mechanisms=MECHANISMS if self.kerberos else MECHANISMS.replace(" gssapi", ""))
        return self.start(config, passwd)


@unittest.skipUnless(os.path.exists("/usr/lib/dovecot/submission"), "dovecot-submissiond is not installed")
class DovecotSubmission(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = SmtpServer(None).__enter__()
        cls.kerberos = Kerberos().__enter__() if GSSAPI else None
        cls.dovecot = Dovecot(cls.relay.port, cls.kerberos).__enter__()
        cls.dir = tempfile.mkdtemp(prefix="qelmail-sasl-")
        cls.good = secret_file(cls.dir, PASSWORD + "\n")
        cls.bad = secret_file(cls.dir, "not-" + PASSWORD + "\n", name="wrong")
        with open(os.path.join(certs(), "client.key")) as f:
            cls.key = secret_file(cls.dir, f.read(), name="client.key")
        cls.source = 10

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.__exit__()
        if cls.kerberos:
            cls.kerberos.__exit__()
        cls.relay.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def send(self, auth, password_file=None, cert=False, wrapper=(), ticket=False):
        """qelmail through Dovecot with --auth `auth`, traced, under `wrapper`: (status, output). Each
        send comes from an address of its own in 127/8, so that Dovecot's penalty for one refused
        login (by the client's address) slows no other case."""
        type(self).source += 1
        args = ["--host", HOST, "--port", str(self.dovecot.port), "--tls", "starttls",
                "--cacert", os.path.join(certs(), "ca.pem"), "--source-ip", "127.0.0.%d" % self.source,
                "--auth", auth, "--from", "alice@example.org", "--to", "bob@example.org",
                "--subject", "SASL " + auth, "--text", "by " + auth, "--trace"]
        if password_file:
            args += ["--user", USER, "--password-file", password_file]
        if cert:
            args += ["--tls-cert", os.path.join(certs(), "client.pem"), "--tls-key", self.key]
        rc, out, err = run(args, timeout=120, wrapper=wrapper, env=self.kerberos.env if ticket else None)
        self.assertNotIn(PASSWORD, err)
        return rc, out.decode(errors="replace") + err  # a wrapper's own lines ahead of the trace

    def logins(self):
        return [line for line in self.dovecot.log().splitlines() if "Login: " in line]

    def test_each_mechanism_logs_in_and_a_wrong_password_is_refused(self):
        # (--auth, the mechanism Dovecot logs, what logs in: a password, the client certificate, or
        # USER's Kerberos ticket, which kinit gets with the password)
        rows = [("scram-sha-256", "SCRAM-SHA-256", "password"), ("scram-sha-1", "SCRAM-SHA-1", "password"),
                ("cram-md5", "CRAM-MD5", "password"), ("plain", "PLAIN", "password"), ("login", "LOGIN", "password"),
                ("auto", "SCRAM-SHA-256", "password"), ("external", "EXTERNAL", "cert")]
        if GSSAPI:
            rows.append(("gssapi", "GSSAPI", "ticket"))
        for auth, method, credential in rows:
            with self.subTest(auth):
                if credential == "ticket":
                    self.assertEqual(self.kerberos.kinit(PASSWORD), 0)
                before, logins = len(self.relay.messages()), len(self.logins())
                rc, err = self.send(auth, self.good if credential == "password" else None, credential == "cert",
                                    ticket=credential == "ticket")
                self.assertEqual(rc, 0, err + self.dovecot.log()[-2000:])
                self.assertIn("method=%s," % method, self.logins()[logins])
                self.assertEqual(len(self.relay.messages()), before + 1)
                self.assertIn(("by " + auth).encode(), self.relay.messages()[-1][0])
            if credential == "cert":
                continue
            with self.subTest(auth + ", wrong password"):
                before = len(self.relay.messages())
                if credential == "ticket":
                    # The KDC refuses the password: no ticket, and the login fails with none.
                    self.assertNotEqual(self.kerberos.kinit("not-" + PASSWORD), 0)
                    rc, err = self.send(auth, ticket=True)
                    self.assertIn("no Kerberos ticket", err.splitlines()[-1])
                else:
                    rc, err = self.send(auth, self.bad)
                self.assertEqual(rc, 77, err)
                self.assertIn("> AUTH %s\n" % method, err)
                self.assertNotIn("not-" + PASSWORD, err)
                self.assertEqual(len(self.relay.messages()), before)

    @unittest.skipUnless(shutil.which("gdb") and platform.machine() == "x86_64",
                         "needs gdb, and the x86-64 registers of a call's arguments")
    def test_the_sasl_library_holds_no_secret_when_its_session_is_finished(self):
        # GNU SASL frees its copies of the properties unwiped: after a login, the password (3) and
        # SCRAM's salted password (17) are wiped before the library frees them ("" then), and gone
        # (0x0) when the session is finished.
        held = "echo held %s:\\040\noutput ((char*(*)(void*,int))gsasl_property_fast)($rdi, %s)\necho \\n\n"
        script = os.path.join(self.dir, "gdb")
        with open(script, "w") as f:
            f.write("break main\nrun\nbreak *gsasl_property_free if $rsi == 3 || $rsi == 17\ncommands\nsilent\n"
                    + held % ("at free", "$rsi") + "continue\nend\nbreak *gsasl_finish\ncommands\nsilent\n"
                    + held % ("at finish", 3) + held % ("at finish", 17) + "continue\nend\ncontinue\n")
        for auth in ("scram-sha-256", "cram-md5"):
            with self.subTest(auth):
                rc, out = self.send(auth, self.good, wrapper=["gdb", "-batch", "-nx", "-x", script, "--args"])
                self.assertEqual(rc, 0, out)
                self.assertEqual(out.count("held at free: "), 2, out)
                self.assertIsNone(re.search(r'held at free: 0x[0-9a-f]+ "[^"]', out), out)
                self.assertEqual(out.count("held at finish: 0x0\n"), 2, out)
                self.assertNotIn(PASSWORD, out)

    def test_a_mechanism_the_server_lacks_fails_before_any_secret_is_sent(self):
        for auth in ("scram-sha-256-plus", "ntlm") + (() if GSSAPI else ("gssapi",)):
            with self.subTest(auth):
                rc, err = self.send(auth, self.good)
                self.assertEqual(rc, 69, err)
                self.assertNotIn("> AUTH", err)
                self.assertIn("SCRAM-SHA-256", err.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
