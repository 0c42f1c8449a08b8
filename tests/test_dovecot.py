"""SASL against a real server: Dovecot's submission service (dovecot-submissiond) with a passwd-file,
relaying to tests/smtp_server.py. Dovecot runs from a configuration made here, with its own base_dir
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
MECHANISMS = "plain login cram-md5 scram-sha-1 scram-sha-256 external"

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
passdb {{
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
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.__exit__()
                    raise RuntimeError("dovecot did not start: " + self.log())
                time.sleep(0.05)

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


class Dovecot(DovecotInstance):
    """Dovecot's submission service on 127.0.0.1:port, relaying to 127.0.0.1:relay."""

    def __init__(self, relay):
        self.relay = relay

    def __enter__(self):
        def passwd(directory):
            with open(os.path.join(directory, "passwd"), "w") as f:
                f.write("%s:{PLAIN}%s::::::\n%s::::::::nopassword\n" % (USER, PASSWORD, CERT_USER))

        def config(directory, port, internal, internal_group, login):
            return CONFIG.format(dir=directory, port=port, relay=self.relay, certs=certs(), internal=internal,
                                 internal_group=internal_group, login=login, mechanisms=MECHANISMS)
        return self.start(config, passwd)


@unittest.skipUnless(os.path.exists("/usr/lib/dovecot/submission"), "dovecot-submissiond is not installed")
class DovecotSubmission(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = SmtpServer(None).__enter__()
        cls.dovecot = Dovecot(cls.relay.port).__enter__()
        cls.dir = tempfile.mkdtemp(prefix="qelmail-sasl-")
        cls.good = secret_file(cls.dir, PASSWORD + "\n")
        cls.bad = secret_file(cls.dir, "not-" + PASSWORD + "\n", name="wrong")
        with open(os.path.join(certs(), "client.key")) as f:
            cls.key = secret_file(cls.dir, f.read(), name="client.key")
        cls.source = 10

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.__exit__()
        cls.relay.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def send(self, auth, password_file=None, cert=False, wrapper=()):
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
        rc, out, err = run(args, timeout=120, wrapper=wrapper)
        self.assertNotIn(PASSWORD, err)
        return rc, out.decode(errors="replace") + err  # a wrapper's own lines ahead of the trace

    def logins(self):
        return [line for line in self.dovecot.log().splitlines() if "Login: " in line]

    def test_each_mechanism_logs_in_and_a_wrong_password_is_refused(self):
        # (--auth, the mechanism Dovecot logs, with the client certificate in place of a password)
        rows = [("scram-sha-256", "SCRAM-SHA-256", False), ("scram-sha-1", "SCRAM-SHA-1", False),
                ("cram-md5", "CRAM-MD5", False), ("plain", "PLAIN", False), ("login", "LOGIN", False),
                ("auto", "SCRAM-SHA-256", False), ("external", "EXTERNAL", True)]
        for auth, method, cert in rows:
            with self.subTest(auth):
                before, logins = len(self.relay.messages()), len(self.logins())
                rc, err = self.send(auth, None if cert else self.good, cert)
                self.assertEqual(rc, 0, err + self.dovecot.log()[-2000:])
                self.assertIn("method=%s," % method, self.logins()[logins])
                self.assertEqual(len(self.relay.messages()), before + 1)
                self.assertIn(("by " + auth).encode(), self.relay.messages()[-1][0])
            if cert:
                continue
            with self.subTest(auth + ", wrong password"):
                before = len(self.relay.messages())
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
        for auth in ("scram-sha-256-plus", "ntlm", "gssapi"):
            with self.subTest(auth):
                rc, err = self.send(auth, self.good)
                self.assertEqual(rc, 69, err)
                self.assertNotIn("> AUTH", err)
                self.assertIn("SCRAM-SHA-256", err.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
