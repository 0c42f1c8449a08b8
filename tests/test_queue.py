"""Nothing lost: retries of temporary failures, and the local queue for mail a server cannot take
yet, against the loopback aiosmtpd server, with the faults injected for real (a port where nothing
listens, a server that stalls in DATA, a process killed with SIGKILL, a writer killed at its
rename by strace)."""
import email
import email.policy
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from qelmail_run import BIN, PASSWORD, USER, WorkDir, certs, clean_env, dead_port, run
from smtp_fixture import HOST, SmtpServer
from test_send import AUTH, secret_forms

SANITIZED = bool(os.environ.get("QELMAIL_SANITIZE"))
QUEUED = re.compile(r"^qelmail: queued as ([0-9a-f-]+) \(", re.M)
STARTTLS = dict(tls="starttls", auth=AUTH)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class QueueTest(WorkDir):
    def setUp(self):
        super().setUp()
        self.queue = os.path.join(self.dir, "queue")

    def held_port(self):
        """A socket bound on the loopback and held to the end of the test, and its port: nothing
        listens there (connections are refused) until a server is given the socket, and nobody
        else can take the port meanwhile. Once a server has listened on it, it stays listening with
        nobody to answer until the test ends: mail is queued for it before that."""
        sock = dead_port()
        self.addCleanup(sock.close)
        return sock, sock.getsockname()[1]

    def login(self, port, ca=None):
        return ["--host", HOST, "--port", str(port), "--cacert", ca or os.path.join(certs(), "ca.pem"),
                "--user", USER, "--password-file", self.pw, "--timeout", "20"]

    def queue_mail(self, port, subject, *extra, to="bob@example.org"):
        """Sends one mail to a port where nothing listens; it must be queued. Returns its ID."""
        rc, out, err = run(self.login(port) + ["--to", to, "--subject", subject, "--queue", self.queue] + list(extra),
                           cwd=self.dir)
        self.assertEqual((rc, out), (0, b""), err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        return QUEUED.match(lines[0]).group(1)

    def entries(self, sub="new"):
        return sorted(os.listdir(os.path.join(self.queue, sub)))

    def listing(self):
        rc, out, err = run(["--list-queue", "--queue", self.queue])
        self.assertEqual((rc, err), (0, ""))
        return out.decode().splitlines()

    def flush(self, srv, *extra, timeout=120):
        return run(self.login(srv.port, srv.ca) + ["--flush-queue", "--queue", self.queue] + list(extra),
                   cwd=self.dir, timeout=timeout)

    def message_ids(self, srv):
        return [email.message_from_bytes(raw, policy=email.policy.default)["Message-ID"] for raw, _ in srv.messages()]


class ServerDownThenUp(QueueTest):
    def test_three_mails_queued_then_delivered_once_by_one_flush(self):
        sock, port = self.held_port()
        ids = [self.queue_mail(port, "down %d" % i, "--bcc", "hidden@example.org") for i in range(3)]
        self.assertEqual(self.entries(), sorted(ids))
        self.assertEqual(os.stat(self.queue).st_mode & 0o777, 0o700)
        stored = {}
        for i in ids:
            path = os.path.join(self.queue, "new", i)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path, "rb") as f:
                data = f.read()
            for form in secret_forms(PASSWORD):
                self.assertNotIn(form.encode(), data)
            stored[i] = re.search(rb"^message-id: (.+)$", data, re.M).group(1).decode()
        lines = self.listing()
        self.assertEqual([line.split()[0] for line in lines], ids)
        for line in lines:
            self.assertRegex(line, r"  age \d+s  attempts 1  to bob@example.org,hidden@example.org  .*"
                                   r"(connect|refused)")

        with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:
            rc, out, err = self.flush(srv)
            self.assertEqual((rc, out, err), (0, b"", ""))
            self.assertEqual(sorted(self.message_ids(srv)), sorted(stored.values()))
            for raw, envelope in srv.messages():
                self.assertEqual(envelope["rcpt_tos"], ["bob@example.org", "hidden@example.org"])
                self.assertEqual((envelope["mail_from"], envelope["auth_user"], envelope["tls"]), (USER, USER, True))
                self.assertNotIn(b"hidden@example.org", raw)
            self.assertEqual(self.listing(), [])
            self.assertEqual(self.entries(), [])
            # The three mails of the one account went over one connection, RSET between them.
            commands = srv.commands()
            self.assertEqual([c.split()[0] for c in commands if c.split()[0] in ("EHLO", "RSET", "QUIT")],
                             ["EHLO", "EHLO", "RSET", "RSET", "QUIT"])
            # A second flush finds nothing to send.
            rc, out, err = self.flush(srv)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(len(srv.messages()), 3)

    def test_four_flushers_at_once_deliver_each_mail_once(self):
        sock, port = self.held_port()
        ids = [self.queue_mail(port, "crowd %d" % i) for i in range(10)]
        with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:
            args = [BIN] + self.login(srv.port, srv.ca) + ["--flush-queue", "--queue", self.queue]
            procs = [subprocess.Popen(args, env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE) for _ in range(4)]
            try:
                results = [(p.wait(120), p.stderr.read().decode()) for p in procs]
            finally:
                for p in procs:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stderr.close()
            for rc, err in results:
                self.assertIn(rc, (0, 75), err) # 75: another flusher still held an entry at the end
                self.assertEqual(err, "")
            subjects = sorted(str(email.message_from_bytes(raw, policy=email.policy.default)["Subject"])
                              for raw, _ in srv.messages())
            self.assertEqual(subjects, sorted("crowd %d" % i for i in range(10)))
        self.assertEqual(self.entries(), [])
        self.assertEqual(len(ids), 10)

    def test_flusher_killed_in_the_middle_of_a_large_upload(self):
        self.write("big.bin", os.urandom(8 << 20))
        sock, port = self.held_port()
        [entry] = [self.queue_mail(port, "big", "--attach", "big.bin", "--quiet")]
        with open(os.path.join(self.queue, "new", entry), "rb") as f:
            before = f.read()
        with SmtpServer(certs(), fault="stall-in-data", sock=sock, **STARTTLS) as stalled:
            args = [BIN] + self.login(stalled.port, stalled.ca) + ["--flush-queue", "--queue", self.queue, "--quiet"]
            proc = subprocess.Popen(args, env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                # Well into the message: the server has stopped reading.
                wait_for(lambda: os.path.exists(os.path.join(stalled.record_dir, "stalled")), 30, "the stall")
                self.assertIsNone(proc.poll())
            finally:
                proc.send_signal(signal.SIGKILL)
                proc.wait(30)
            self.assertEqual(proc.returncode, -signal.SIGKILL)
            self.assertEqual(stalled.messages(), [])
        self.assertEqual(self.entries(), [entry])
        with open(os.path.join(self.queue, "new", entry), "rb") as f:
            self.assertEqual(f.read(), before)
        with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:
            rc, _, err = self.flush(srv)
            self.assertEqual(rc, 0, err)
            [(raw, _)] = srv.messages()
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            with open(os.path.join(self.dir, "big.bin"), "rb") as f:
                data = f.read()
            self.assertEqual([p.get_payload(decode=True) == data for p in msg.walk() if not p.is_multipart()].count(True),
                             1)
        self.assertEqual(self.entries(), [])

    def test_a_refused_mail_lands_in_failed_and_the_others_are_delivered(self):
        bad = "bad@example.org"
        sock, port = self.held_port()
        ids = {to: self.queue_mail(port, to, to=to) for to in ("one@example.org", bad, "two@example.org")}
        with SmtpServer(certs(), fault="rcpt-550:" + bad, sock=sock, **STARTTLS) as srv:
            rc, out, err = self.flush(srv)
            self.assertEqual((rc, out), (69, b""), err)
            self.assertEqual(sorted(e["rcpt_tos"][0] for _, e in srv.messages()), ["one@example.org", "two@example.org"])
        [line] = err.splitlines()
        self.assertIn(ids[bad], line)
        self.assertIn("550", line)
        self.assertEqual(self.entries(), [])
        self.assertEqual(self.entries("failed"), sorted([ids[bad], ids[bad] + ".reason"]))
        with open(os.path.join(self.queue, "failed", ids[bad] + ".reason")) as f:
            reason = f.read()
        self.assertIn("550", reason)
        self.assertIn(bad, reason)
        self.assertEqual(self.listing(), [])

    def test_flush_with_partial_delivery_names_the_refused_recipient(self):
        bad = "bad@example.org"
        sock, port = self.held_port()
        mail_id = self.queue_mail(port, "partial", "--cc", bad)
        with SmtpServer(certs(), fault="rcpt-550:" + bad, sock=sock, **STARTTLS) as srv:
            rc, out, err = self.flush(srv, "--allow-partial")
            [(_, envelope)] = srv.messages()
        self.assertEqual((rc, out), (0, b""), err)
        self.assertEqual(envelope["rcpt_tos"], ["bob@example.org"])
        self.assertEqual(err.splitlines(), ["qelmail: %s: not delivered to %s: 550 5.1.1 <%s>: Recipient address rejected"
                                            % (mail_id, bad, bad)])
        self.assertEqual(self.entries(), [])

    def test_flush_due_leaves_mail_whose_time_has_not_come(self):
        sock, port = self.held_port()
        self.queue_mail(port, "not yet")
        with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:
            rc, _, err = self.flush(srv, "--due")
            self.assertEqual((rc, err), (75, ""))  # queued a moment ago: due in a minute
            self.assertEqual(srv.messages(), [])
            rc, _, err = self.flush(srv)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(len(srv.messages()), 1)

    def test_flush_while_the_server_is_still_down(self):
        sock, port = self.held_port()
        ids = [self.queue_mail(port, "still down %d" % i) for i in range(3)]
        rc, out, err = run(self.login(port) + ["--flush-queue", "--queue", self.queue])
        self.assertEqual((rc, out), (75, b""), err)
        lines = err.splitlines()
        # One connection attempt: the first mail says why, the others wait without a try.
        self.assertEqual(len(lines), 2, err)
        self.assertIn(ids[0] + " stays queued: ", lines[0])
        self.assertIn("2 queued mails not tried", lines[1])
        attempts = [re.search(r"  attempts (\d+)  ", line).group(1) for line in self.listing()]
        self.assertEqual(attempts, ["2", "1", "1"])


class StatusesTellTheTruth(QueueTest):
    def copies_of_one_entry(self, count, route):
        """`count` entries in new/, copies of one mail queued for `route` (options) under IDs of their
        own."""
        rc, _, err = run(route + ["--from", USER, "--to", "bob@example.org", "--subject", "one of many",
                                  "--queue", self.queue], cwd=self.dir)
        first = QUEUED.match(err).group(1)
        with open(os.path.join(self.queue, "new", first), "rb") as f:
            data = f.read()
        for i in range(1, count):
            with open(os.path.join(self.queue, "new", "%s-%012x" % (first.split("-")[0], i)), "wb") as f:
                f.write(data)
        self.assertEqual((rc, len(self.entries())), (0, count), err)

    @unittest.skipIf(SANITIZED, "the sanitizers' runtime needs descriptors of its own (it probes memory through a "
                                "pipe), so it reports faults that are not there with ten; the uninstrumented run checks")
    def test_a_flush_short_of_descriptors_never_says_the_queue_is_empty(self):
        # Ten descriptors run out part way (an entry's lock, a socket, the CA file): whatever is not
        # delivered stays queued, untouched, and the status says mail remains.
        for label, tls in (("no TLS", dict(tls="none")), ("STARTTLS and a login", STARTTLS)):
            with self.subTest(label):
                shutil.rmtree(self.queue, ignore_errors=True)
                sock, port = self.held_port()
                route = self.login(port) if tls == STARTTLS else ["--host", HOST, "--port", str(port), "--tls", "none"]
                self.copies_of_one_entry(12, route)
                with SmtpServer(certs(), sock=sock, **tls) as srv:
                    rc, out, err = run(route + ["--flush-queue", "--queue", self.queue], cwd=self.dir,
                                       wrapper=["sh", "-c", 'ulimit -n 10 && exec "$@"', "sh"])
                    delivered = len(srv.messages())
                left = len(self.entries())
                self.assertEqual((left + delivered, out, self.entries("failed")), (12, b"", []), err)
                self.assertGreater(left, 0, "ten descriptors sufficed: the row no longer tests the shortage")
                self.assertEqual(rc, 75, err)

    def test_a_listing_that_cannot_be_written_fails_with_a_line(self):
        # Large enough that the lines go out before the end, where the last fflush has nothing left.
        _, port = self.held_port()
        self.copies_of_one_entry(80, self.login(port))
        queue = ["--queue", self.queue]
        for label, args in (("--list-queue", queue + ["--list-queue"]), ("-bp", ["--sendmail"] + queue + ["-bp"])):
            with self.subTest(label), open("/dev/full", "wb") as full:
                p = subprocess.run([BIN] + args, env=clean_env(), stdin=subprocess.DEVNULL,
                                   stdout=full, stderr=subprocess.PIPE, timeout=60)
                self.assertNotEqual(p.returncode, 0)
                self.assertEqual(p.stderr.decode(), "qelmail: cannot write the listing to standard output\n")


class SignalsDuringAFlush(QueueTest):
    def test_a_signal_after_the_end_of_data_waits_for_the_entry_and_makes_no_duplicate(self):
        # The flush is signalled while the server holds its answer to the end of data (it has the
        # mail): the signal waits until the entry is settled, then ends the flush as usual, and the
        # mail is there once, its entry gone. Signalled during the upload (the server stopped reading
        # early in a message too large for the sockets' buffers), the flush ends at once and the
        # entry waits whole.
        self.write("big.bin", os.urandom(8 << 20))
        # signal, server fault and the file it writes when the moment has come, delivered
        rows = [(signal.SIGTERM, "hold-after-dot", "holding", True),
                (signal.SIGINT, "hold-after-dot", "holding", True),
                (signal.SIGHUP, "hold-after-dot", "holding", True),
                (signal.SIGTERM, "stall-in-data", "stalled", False)]
        for sig, fault, moment, delivered in rows:
            with self.subTest(signal=signal.Signals(sig).name, fault=fault):
                shutil.rmtree(self.queue, ignore_errors=True)
                sock, port = self.held_port()
                entry = self.queue_mail(port, "signalled", "--attach", "big.bin", "--quiet")
                with open(os.path.join(self.queue, "new", entry), "rb") as f:
                    before = f.read()
                with SmtpServer(certs(), sock=sock, fault=fault, **STARTTLS) as srv:
                    proc = subprocess.Popen([BIN] + self.login(port, srv.ca) + ["--flush-queue", "--queue", self.queue],
                                            env=clean_env(), cwd=self.dir, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    try:
                        wait_for(lambda: os.path.exists(os.path.join(srv.record_dir, moment)) or proc.poll() is not None,
                                 30, "the server's " + moment)
                        proc.send_signal(sig)
                        if delivered:
                            with open(os.path.join(srv.record_dir, "release"), "w"):
                                pass
                        err = proc.communicate(timeout=60)[1].decode()
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()
                    self.assertEqual(proc.returncode, -sig, err)
                    self.assertEqual(len(srv.messages()), 1 if delivered else 0)
                if delivered:
                    self.assertEqual((self.entries(), self.entries("failed")), ([], []))
                    continue
                self.assertEqual(self.entries(), [entry])
                with open(os.path.join(self.queue, "new", entry), "rb") as f:
                    self.assertEqual(f.read(), before)


class SecretsOfAFlush(QueueTest):
    @unittest.skipIf(SANITIZED, "a core of a sanitizer build holds its shadow memory, too large to read whole; "
                                "the uninstrumented run checks")
    def test_a_flush_wipes_each_accounts_password_and_client_key_when_done_with_it(self):
        # The flush's memory as it ends (a core made at exit_group): no form of the password, and
        # nothing of the client key's PEM, whatever was freed before.
        if not shutil.which("gdb"):
            self.skipTest("needs gdb for a core of the running program")
        with open(os.path.join(certs(), "client.key"), "rb") as f:
            key = self.write("client.key", f.read())
        os.chmod(key, 0o600)
        tls_client = ["--tls-cert", os.path.join(certs(), "client.pem"), "--tls-key", key]
        sock, port = self.held_port()
        self.queue_mail(port, "wiped", *tls_client)
        core = os.path.join(self.dir, "core")
        gdb = ["gdb", "-batch", "-nx", "-ex", "catch syscall exit_group", "-ex", "run", "-ex", "gcore " + core,
               "-ex", "kill", "--args"]
        with SmtpServer(certs(), sock=sock, client_ca=True, **STARTTLS) as srv:
            run(self.login(port, srv.ca) + tls_client + ["--flush-queue", "--queue", self.queue], cwd=self.dir,
                wrapper=gdb, timeout=120)
            self.assertEqual(len(srv.messages()), 1)
        self.assertEqual(self.entries(), [])
        with open(core, "rb") as f:
            memory = f.read()
        for form in secret_forms(PASSWORD):
            self.assertNotIn(form.encode(), memory)
        with open(key, "rb") as f:
            pem_lines = [line for line in f.read().splitlines() if line and not line.startswith(b"-----")]
        self.assertEqual([line for line in pem_lines if line in memory], [])


class QueueFromTheAccountsFile(QueueTest):
    def test_queue_and_account_come_back_at_flush_time(self):
        # The mail is queued under [work]; the flush runs with no --account and still sends it with
        # [work]'s server and login, while [default] points elsewhere.
        work_pw = os.path.join(self.dir, "work.pw")
        with open(work_pw, "w") as f:
            f.write("w0rk-pw\n")
        os.chmod(work_pw, 0o600)
        config = os.path.join(self.dir, "config")
        env = {"HOME": self.dir}
        (sock, port), (_, other) = self.held_port(), self.held_port()
        with open(config, "w") as f:
            f.write("[default]\nhost = %s\nport = %d\nfrom = %s\nqueue = ~/queue\n\n"
                    "[work]\nhost = %s\nport = %d\ncacert = %s\nuser = desk@example.net\n"
                    "password-file = %s\nqueue = ~/queue\nretry = 1\n"
                    % (HOST, other, USER, HOST, port, os.path.join(certs(), "ca.pem"), work_pw))
        rc, out, err = run(["--config", config, "--account", "work", "--to", "bob@example.org", "--subject", "w"],
                           env=env)
        self.assertEqual((rc, out), (0, b""), err)
        self.assertIn("attempt 1 of 2 failed", err)  # retry = 1 from the file
        self.assertTrue(QUEUED.search(err), err)
        # [work]'s server is up again where the mail was queued for it.
        with SmtpServer(certs(), tls="starttls", auth="desk@example.net:w0rk-pw", sock=sock) as work:
            rc, out, err = run(["--config", config, "--flush-queue"], env=env)
            self.assertEqual((rc, err), (0, ""))
            [(_, envelope)] = work.messages()
            self.assertEqual((envelope["auth_user"], envelope["mail_from"]), ("desk@example.net", "desk@example.net"))
        self.assertEqual(self.entries(), [])

    def test_an_account_without_a_queue_of_its_own(self):
        # [work] names no queue: its mail went into [default]'s queue by --queue, and a flush of that
        # queue, by the command line or by sendmail mode, still sends it with [work]'s settings.
        work_pw = os.path.join(self.dir, "work.pw")
        with open(work_pw, "w") as f:
            f.write("w0rk-pw\n")
        os.chmod(work_pw, 0o600)
        config = os.path.join(self.dir, "config")

        def write_config(work_port, ca):
            with open(config, "w") as f:
                f.write("[default]\nhost = %s\nport = 1\nfrom = %s\nqueue = %s\n\n"
                        "[work]\nhost = %s\nport = %d\ncacert = %s\nuser = desk@example.net\npassword-file = %s\n"
                        % (HOST, USER, self.queue, HOST, work_port, ca, work_pw))

        for label, flush in (("--flush-queue", ["--config", config, "--flush-queue"]),
                             ("sendmail -q", ["--sendmail", "--config", config, "-q"])):
            with self.subTest(label):
                sock, port = self.held_port()
                write_config(port, os.path.join(certs(), "ca.pem"))
                rc, out, err = run(["--config", config, "--account", "work", "--queue", self.queue, "--to",
                                    "bob@example.org", "--subject", label])
                self.assertEqual((rc, out), (0, b""), err)
                self.assertTrue(QUEUED.search(err), err)
                with SmtpServer(certs(), tls="starttls", auth="desk@example.net:w0rk-pw", sock=sock) as work:
                    rc, out, err = run(flush)
                    self.assertEqual((rc, out, err), (0, b"", ""))
                    [(_, envelope)] = work.messages()
                    self.assertEqual(envelope["auth_user"], "desk@example.net")
                self.assertEqual(self.entries(), [])


class TwoAccounts(QueueTest):
    def test_each_entry_goes_only_to_its_own_server_with_its_own_login(self):
        # Bob's mail queued under [personal], Alice's under [default], each for its own server. A
        # flush whose options or environment point at Alice's server must send Alice's mail there
        # and leave Bob's queued: his login and password never reach her server. A flush with the
        # accounts file alone then sends Bob's to his.
        config = os.path.join(self.dir, "config")
        ca = os.path.join(certs(), "ca.pem")
        rows = [("options", lambda a: ["--host", HOST, "--port", str(a), "--user", USER], {}),
                ("environment", lambda a: [], None)]
        for label, options, env in rows:
            with self.subTest(label):
                shutil.rmtree(self.queue, ignore_errors=True)
                (a_sock, a_port), (b_sock, b_port) = self.held_port(), self.held_port()
                with open(config, "w") as f:
                    f.write("[default]\nhost = %s\nport = %d\ncacert = %s\nuser = %s\npassword-file = %s\n"
                            "queue = %s\n\n[personal]\nhost = %s\nport = %d\ncacert = %s\n"
                            "user = bob@example.net\npassword = b0b-pw\nqueue = %s\n"
                            % (HOST, a_port, ca, USER, self.pw, self.queue, HOST, b_port, ca, self.queue))
                os.chmod(config, 0o600)
                for account in ("personal", "default"):
                    rc, out, err = run(["--config", config, "--account", account, "--to", "carol@example.org",
                                        "--subject", account])
                    self.assertEqual((rc, out), (0, b""), err)
                    self.assertTrue(QUEUED.search(err), err)
                with SmtpServer(certs(), tls="starttls", auth=AUTH, sock=a_sock) as alice, \
                        SmtpServer(certs(), tls="starttls", auth="bob@example.net:b0b-pw", sock=b_sock) as bob:
                    environment = {"QELMAIL_HOST": HOST, "QELMAIL_PORT": str(a_port), "QELMAIL_USER": USER} \
                        if env is None else env
                    rc, out, err = run(["--config", config] + options(a_port) + ["--flush-queue"], env=environment)
                    self.assertEqual((rc, out), (75, b""), err)
                    [line] = err.splitlines()
                    self.assertRegex(line, r"^qelmail: [0-9a-f-]+ stays queued: it was queued for login "
                                           r"\"bob@example.net\" at 127.0.0.1:%d \(starttls\), and this flush would "
                                           r"send it to login \"%s\" at 127.0.0.1:%d" % (b_port, USER, a_port))
                    self.assertEqual([e["auth_user"] for _, e in alice.messages()], [USER])
                    self.assertEqual([c for c in alice.commands() if c.startswith("AUTH")], ["AUTH PLAIN"])
                    self.assertEqual(bob.commands(), [])
                    self.assertEqual(len(self.entries()), 1)
                    rc, out, err = run(["--config", config, "--flush-queue"])
                    self.assertEqual((rc, out, err), (0, b"", ""))
                    self.assertEqual([e["auth_user"] for _, e in bob.messages()], ["bob@example.net"])
                    self.assertEqual(len(alice.messages()), 1)
                    self.assertEqual(len([c for c in alice.commands() if c.startswith("AUTH")]), 1)
                self.assertEqual(self.entries(), [])

    def test_an_entry_without_a_route_goes_only_where_its_account_alone_sends_it(self):
        # Written before entries kept their server and login: no option or QELMAIL_ variable for the
        # server or the login may steer it.
        sock, port = self.held_port()
        entry = self.queue_mail(port, "old")
        path = os.path.join(self.queue, "new", entry)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(re.sub(rb"^route-[a-z]+: .*\n", b"", data, flags=re.M))
        config = os.path.join(self.dir, "config")
        with open(config, "w") as f:
            f.write("[default]\nhost = %s\nport = %d\ncacert = %s\nuser = %s\npassword-file = %s\n"
                    % (HOST, port, os.path.join(certs(), "ca.pem"), USER, self.pw))
        os.chmod(config, 0o600)
        with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:
            rc, _, err = run(["--config", config, "--port", str(port), "--flush-queue", "--queue", self.queue])
            self.assertEqual(rc, 75, err)
            self.assertIn(entry + " stays queued: it was queued without a record of its server and login", err)
            self.assertEqual(srv.commands(), [])
            rc, _, err = run(["--config", config, "--flush-queue", "--queue", self.queue])
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(len(srv.messages()), 1)


class ClosedStandardStreams(QueueTest):
    """A daemon's child may have descriptors 0-2 closed, or a standard error whose reader is gone:
    what qelmail says there must never land in a queue entry, a spool file or the SMTP connection,
    and never turn a queued or delivered mail into a failure."""

    def test_a_closed_or_broken_standard_error_changes_no_mail(self):
        # label, descriptors closed ("broken": standard error a pipe with no reader), extra options
        rows = [
            ("standard error closed", "2", []),
            ("standard error closed, with the trace", "2", ["--trace"]),
            ("0, 1 and 2 closed, with the trace", "012", ["--trace"]),
            ("standard error without a reader, with the trace", "broken", ["--trace"]),
        ]
        for label, closed, extra in rows:
            with self.subTest(label):
                shutil.rmtree(self.queue, ignore_errors=True)
                sock, port = self.held_port()
                args = self.login(port) + ["--to", "bob@example.org", "--subject", label, "--text", "body",
                                           "--queue", self.queue] + extra
                self.assertEqual(self.run_with(closed, args), 0)
                self.assertEqual(len(self.entries()), 1)
                with open(os.path.join(self.queue, "new", self.entries()[0]), "rb") as f:
                    entry = f.read()
                self.assertNotIn(b"qelmail:", entry)
                self.assertNotIn(b"EHLO", entry)
                with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:
                    # The flush, too, with its standard error broken.
                    self.assertEqual(self.run_with(closed, self.login(srv.port, srv.ca) +
                                                   ["--flush-queue", "--queue", self.queue] + extra), 0)
                    self.assertEqual(len(srv.messages()), 1)
                    self.assertIn(b"\r\n\r\nbody", srv.messages()[0][0])
                    self.assertEqual(srv.messages()[0][1]["rcpt_tos"], ["bob@example.org"])
                self.assertEqual((self.entries(), self.entries("failed")), ([], []))

    def test_a_message_id_that_cannot_be_printed_is_said_with_the_mail_sent(self):
        # label, how standard output is given
        rows = [("standard output closed", ">&-"), ("standard output full", ">/dev/full")]
        for label, redirect in rows:
            with self.subTest(label), SmtpServer(certs(), **STARTTLS) as srv:
                args = self.login(srv.port, srv.ca) + ["--to", "bob@example.org", "--subject", label, "--text", "x",
                                                       "--print-message-id"]
                p = subprocess.run(["sh", "-c", 'exec "$@" ' + redirect, "sh", BIN] + args, env=clean_env(),
                                   cwd=self.dir, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
                [(raw, _)] = srv.messages()
            sent = email.message_from_bytes(raw, policy=email.policy.default)["Message-ID"]
            self.assertEqual(p.returncode, 70)  # as a listing that cannot be written
            self.assertRegex(p.stderr.decode(), r"^qelmail: the mail was sent with Message-ID %s, but standard "
                                                 r"output (is closed|cannot take it: No space left on device)\n$"
                             % re.escape(sent))

    def run_with(self, closed, args):
        """The exit status of qelmail run with the descriptors `closed` (see the table above)."""
        if closed == "broken":
            read_end, write_end = os.pipe()
            os.close(read_end)
            try:
                p = subprocess.run([BIN] + args, env=clean_env(), cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=write_end, timeout=60)
            finally:
                os.close(write_end)
            return p.returncode
        redirect = " ".join({"0": "<&-", "1": ">&-", "2": "2>&-"}[fd] for fd in closed)
        p = subprocess.run(["sh", "-c", 'exec "$@" ' + redirect, "sh", BIN] + args, env=clean_env(), cwd=self.dir,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
        return p.returncode


class RefusedForNow(QueueTest):
    BUSY = "busy@example.org"

    def recipients_queued(self):
        [line] = self.listing()
        return re.search(r"  to (\S+)  ", line).group(1)

    def test_with_allow_partial_recipients_refused_for_now_are_queued(self):
        # 452 to one RCPT: the mail goes to the others, and an entry for just that recipient waits.
        sock, port = self.held_port()
        with SmtpServer(certs(), fault="rcpt-452:" + self.BUSY, sock=sock, **STARTTLS) as srv:
            rc, out, err = run(self.login(port, srv.ca) + ["--to", "bob@example.org", "--cc", self.BUSY, "--subject",
                                                           "partial", "--allow-partial", "--queue", self.queue])
            self.assertEqual((rc, out), (0, b""), err)
            [line] = err.splitlines()
            self.assertRegex(line, r"^qelmail: queued as [0-9a-f-]+ for %s \(%s: 452 4.2.2 Mailbox full\)$"
                             % (self.BUSY, self.BUSY))
            [(_, envelope)] = srv.messages()
            self.assertEqual(envelope["rcpt_tos"], ["bob@example.org"])
        self.assertEqual(self.recipients_queued(), self.BUSY)
        with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:
            rc, _, err = self.flush(srv)
            self.assertEqual((rc, err), (0, ""))
            [(_, envelope)] = srv.messages()
            self.assertEqual(envelope["rcpt_tos"], [self.BUSY])
        self.assertEqual(self.entries(), [])

    def test_a_flush_keeps_only_the_recipients_refused_for_now(self):
        sock, port = self.held_port()
        self.queue_mail(port, "two", "--cc", self.BUSY)
        with SmtpServer(certs(), fault="rcpt-452:" + self.BUSY, sock=sock, **STARTTLS) as srv:
            rc, out, err = self.flush(srv, "--allow-partial")
            self.assertEqual((rc, out), (75, b""), err)
            self.assertIn("stays queued: %s: 452 4.2.2 Mailbox full" % self.BUSY, err)
            [(_, envelope)] = srv.messages()
            self.assertEqual(envelope["rcpt_tos"], ["bob@example.org"])
        self.assertEqual(self.recipients_queued(), self.BUSY)
        with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:
            rc, _, err = self.flush(srv)
            self.assertEqual((rc, err), (0, ""))
            [(_, envelope)] = srv.messages()
            self.assertEqual(envelope["rcpt_tos"], [self.BUSY])
        self.assertEqual(self.entries(), [])


class UnsafeQueueDirectory(QueueTest):
    def test_refused_before_any_connection_and_nothing_written(self):
        rows = [("mode 0777", 0o777, None), ("mode 0775", 0o775, None)]
        if os.geteuid() == 0:
            rows.append(("another user's", 0o700, 65534))
        with SmtpServer(certs(), **STARTTLS) as srv:
            modes = [("send", ["--to", "bob@example.org", "--subject", "x"]), ("list", ["--list-queue"]),
                     ("flush", ["--flush-queue"]), ("check", ["--check"])]
            for name, mode, owner in rows:
                for what, args in modes:
                    with self.subTest(name=name, mode=what):
                        shutil.rmtree(self.queue, ignore_errors=True)
                        os.mkdir(self.queue)
                        os.chmod(self.queue, mode)
                        if owner is not None:
                            os.chown(self.queue, owner, owner)
                        rc, out, err = run(self.login(srv.port, srv.ca) + ["--queue", self.queue] + args, cwd=self.dir)
                        self.assertEqual((rc, out), (73, b""), err)
                        [line] = err.splitlines()
                        self.assertRegex(line, r"^qelmail: queue directory .*(group or others|belongs to uid)")
                        self.assertEqual(os.listdir(self.queue), [])
            self.assertEqual(srv.commands(), [])


class QueueParent(QueueTest):
    def test_queue_is_opened_from_a_trusted_parent_and_never_through_a_link(self):
        # A writable parent lets anyone plant a link or a directory where the queue is looked for:
        # refused (73) with nothing created, neither in the parent nor where a link points.
        victim = os.path.join(self.dir, "victim")
        os.mkdir(victim, 0o700)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        os.symlink(victim, os.path.join(shared, "planted"))
        os.symlink(victim, os.path.join(self.dir, "link"))
        sticky = os.path.join(self.dir, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        rows = [
            # name, queue directory, exit status, fragment of the line
            ("in a parent others can write", os.path.join(shared, "queue"), 73,
             "is in directory %s, which others can write (mode 0777); nothing was created" % shared),
            ("missing parents under one others can write", os.path.join(shared, "a", "b", "queue"), 73,
             "is in directory %s, which others can write (mode 0777); nothing was created" % shared),
            ("a link planted in a parent others can write", os.path.join(shared, "planted"), 73,
             "which others can write (mode 0777)"),
            ("a link in a trusted parent", os.path.join(self.dir, "link"), 73, "is a symbolic link"),
            ("in a sticky parent others can write", os.path.join(sticky, "queue"), 0, None),
        ]
        for name, queue, status, fragment in rows:
            with self.subTest(name):
                rc, out, err = run(["--list-queue", "--queue", queue])
                self.assertEqual((rc, out), (status, b""), err)
                if fragment:
                    [line] = err.splitlines()
                    self.assertIn(fragment, line)
                self.assertEqual(os.listdir(victim), [])
                self.assertEqual(sorted(os.listdir(shared)), ["planted"])
        self.assertEqual(sorted(os.listdir(os.path.join(sticky, "queue"))), ["failed", "new", "tmp"])
        self.assertEqual(os.stat(os.path.join(sticky, "queue")).st_mode & 0o7777, 0o700)


class PowerCut(QueueTest):
    def strace(self, args, extra):
        log = os.path.join(self.dir, "strace.log")
        # LeakSanitizer cannot run under ptrace; everything else of a sanitizer build still does.
        env = {"ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")}
        rc, out, err = run(args, env=env, cwd=self.dir, wrapper=["strace", "-f", "-s", "256", "-o", log] + extra)
        with open(log) as f:
            return rc, err, f.read().splitlines()

    def send(self, port):
        return self.login(port) + ["--to", "bob@example.org", "--subject", "cut", "--queue", self.queue]

    @staticmethod
    def events(trace):
        """What a trace of openat, fsync, renameat and write shows, in order: ("fsync", name),
        ("rename", name, new name) and ("say", line), a name being the last part of the path its
        descriptor was opened with."""
        fds, events = {}, []
        for line in trace:
            opened = re.search(r'openat\([^,]+, "([^"]+)", [^)]*\) = (\d+)$', line)
            if opened:
                fds[opened.group(2)] = os.path.basename(opened.group(1))
            synced = re.search(r"fsync\((\d+)(\) += 0| <unfinished)", line)
            if synced:
                events.append(("fsync", fds.get(synced.group(1))))
            renamed = re.search(r'rename(?:at2?)?\((?:\d+, )?"([^"]+)", (?:\d+, )?"([^"]+)"', line)
            if renamed:
                events.append(("rename", os.path.basename(renamed.group(1)), os.path.basename(renamed.group(2))))
            said = re.search(r'write\(2, "qelmail: ([^"]*)', line)
            if said:
                events.append(("say", said.group(1)))
        return events

    def test_an_entry_is_synced_renamed_and_its_directory_synced_before_it_is_said(self):
        # A mail queued by a send, and an entry a flush rewrites after a 451: the bytes on disk
        # (fsync of the scratch file), then the rename into new/, then new/ itself synced, and only
        # then the line that says the mail waits.
        trace = ["-e", "trace=openat,fsync,renameat,renameat2,rename,write"]
        sock, port = self.held_port()
        rc, err, sent = self.strace(self.send(port), trace)
        self.assertEqual(rc, 0, err)
        entry = QUEUED.search(err).group(1)
        with SmtpServer(certs(), sock=sock, fault="data-451", **STARTTLS) as srv:
            rc, err, flushed = self.strace(self.login(port, srv.ca) + ["--flush-queue", "--queue", self.queue], trace)
        self.assertEqual(rc, 75, err)
        rows = [("queued by a send", sent, entry, "queued as " + entry),
                ("rewritten by a flush", flushed, entry + ".update", entry + " stays queued")]
        for label, trace_lines, scratch, said in rows:
            with self.subTest(label):
                events = self.events(trace_lines)
                rename = events.index(("rename", scratch, entry))
                line = [i for i, e in enumerate(events) if e[0] == "say" and e[1].startswith(said)]
                self.assertEqual(len(line), 1, events)
                self.assertIn(("fsync", scratch), events[:rename])  # the entry's bytes are on disk first
                self.assertIn(("fsync", "new"), events[rename + 1:line[0]])  # then its name in new/, then the word

    def test_a_directory_that_cannot_be_synced_after_the_rename_leaves_the_mail_queued(self):
        # The second fsync, of new/ after the rename, fails: the entry is in new/ and a flush will send
        # it, so the mail is queued (a resend would duplicate it), and the line says what is at risk.
        sock, port = self.held_port()
        rc, err, _ = self.strace(self.send(port), ["-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"])
        self.assertEqual(rc, 0, err)
        [line] = err.splitlines()
        entry = QUEUED.match(line).group(1)
        self.assertRegex(line, r'; but cannot sync directory ".*/new": Input/output error, so a crash before the '
                               r'disk has caught up may lose the entry$')
        self.assertEqual(self.entries(), [entry])

    def test_writer_killed_between_write_and_rename_leaves_nothing_to_deliver(self):
        with dead_port() as sock:
            rc, err, _ = self.strace(self.send(sock.getsockname()[1]),
                                     ["-e", "trace=rename,renameat,renameat2",
                                      "-e", "inject=rename,renameat,renameat2:signal=SIGKILL"])
        self.assertEqual(rc, -signal.SIGKILL, err)
        self.assertEqual(self.entries(), [])
        [scratch] = self.entries("tmp")  # written whole, never renamed
        self.assertGreater(os.path.getsize(os.path.join(self.queue, "tmp", scratch)), 0)
        self.assertEqual(self.listing(), [])
        with SmtpServer(certs(), **STARTTLS) as srv:
            rc, _, err = self.flush(srv)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(srv.messages(), [])
            self.assertEqual(srv.commands(), [])


class Retries(QueueTest):
    def test_retry(self):
        # name, server keywords, extra options, exit status, attempts (MAIL commands), delivered,
        # lines on standard error
        rows = [
            ("451 twice then 250", dict(fault="data-451:2"), [], 0, 3, 1,
             [r"attempt 1 of 3 failed: .*451", r"attempt 2 of 3 failed: .*451"]),
            ("451 twice then 250, quiet", dict(fault="data-451:2"), ["--quiet"], 0, 3, 1, []),
            ("451 three times", dict(fault="data-451:3"), [], 75, 3, 0,
             [r"attempt 1 of 3", r"attempt 2 of 3", r"^qelmail: the server refused the message: 451"]),
            ("550 for the recipient", dict(fault="rcpt-550:bob@example.org"), [], 69, 1, 0, [r"550"]),
        ]
        for name, server, extra, status, attempts, delivered, lines in rows:
            with self.subTest(name), SmtpServer(certs(), **dict(STARTTLS, **server)) as srv:
                start = time.monotonic()
                rc, out, err = run(self.login(srv.port, srv.ca) + ["--to", "bob@example.org", "--subject", name,
                                                                   "--retry", "2"] + extra, cwd=self.dir)
                elapsed = time.monotonic() - start
                self.assertEqual((rc, out), (status, b""), err)
                self.assertEqual(len([c for c in srv.commands() if c.upper().startswith("MAIL FROM")]), attempts)
                # Each attempt on a fresh connection (one STARTTLS each), never RSET on the old one.
                self.assertEqual(srv.commands().count("STARTTLS"), attempts)
                self.assertNotIn("RSET", srv.commands())
                self.assertEqual(len(srv.messages()), delivered)
                got = err.splitlines()
                self.assertEqual(len(got), len(lines), err)
                for pattern, line in zip(lines, got):
                    self.assertRegex(line, pattern)
                if attempts == 3:
                    self.assertGreaterEqual(elapsed, 0.75 + 1.5)  # 1 s and 2 s, less at most a quarter
                if delivered:
                    [(raw, _)] = srv.messages()
                    self.assertEqual(len(re.findall(rb"^Message-ID: ", raw, re.M | re.I)), 1)

    def test_retries_then_the_queue(self):
        with dead_port() as sock:
            rc, out, err = run(self.login(sock.getsockname()[1]) + ["--to", "bob@example.org", "--subject", "r",
                                                                    "--retry", "1", "--queue", self.queue])
        self.assertEqual((rc, out), (0, b""), err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertIn("attempt 1 of 2 failed", lines[0])
        self.assertTrue(QUEUED.match(lines[1]), err)
        [line] = self.listing()
        self.assertIn("  attempts 2  ", line)

    def test_retried_and_queued_mail_is_one_spooled_message(self):
        # Two attempts refused after the data, then queued: the entry holds the message the attempts
        # streamed (tmp/ keeps nothing, no spool file is left in TMPDIR), and a flush sends those
        # very bytes, Message-ID and a 3 MiB attachment included.
        attachment = os.path.join(self.dir, "blob.bin")
        with open(attachment, "wb") as f:
            f.write(os.urandom(3 << 20))
        spool_dir = os.path.join(self.dir, "spool")
        os.mkdir(spool_dir)
        sock, _ = self.held_port()
        with SmtpServer(certs(), sock=sock, **dict(STARTTLS, fault="data-451:2")) as srv:
            rc, out, err = run(self.login(srv.port, srv.ca) + ["--to", "bob@example.org", "--subject", "spooled",
                                                               "--attach", attachment, "--retry", "1",
                                                               "--queue", self.queue],
                               env={"TMPDIR": spool_dir}, cwd=self.dir)
            self.assertEqual((rc, out), (0, b""), err)
            self.assertEqual(len([c for c in srv.commands() if c.upper().startswith("MAIL FROM")]), 2)
        self.assertTrue(QUEUED.search(err), err)
        self.assertEqual((self.entries("tmp"), os.listdir(spool_dir)), ([], []))
        [entry] = self.entries()
        with open(os.path.join(self.queue, "new", entry), "rb") as f:
            header, message = f.read().split(b"\n\n", 1)
        [line] = self.listing()
        self.assertIn("  attempts 2  ", line)
        with SmtpServer(certs(), sock=sock, **STARTTLS) as srv:  # where the mail was queued for
            rc, _, err = self.flush(srv)
            self.assertEqual((rc, err), (0, ""))
            [(raw, _)] = srv.messages()
        self.assertEqual(raw, message)
        parsed = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertIn(b"message-id: " + parsed["Message-ID"].encode(), header)
        [part] = list(parsed.iter_attachments())
        with open(attachment, "rb") as f:
            self.assertEqual(part.get_content(), f.read())

    def fixed_mail(self, srv, *extra):
        """A mail with a 12 MiB attachment (more than the kernel's buffers take, so that a server
        that stops reading stalls the upload) and fixed identifiers (the same bytes every time), to
        `srv` with a short timeout; returns (options, the bytes of its --dry-run)."""
        attachment = os.path.join(self.dir, "blob.bin")
        if not os.path.exists(attachment):
            with open(attachment, "wb") as f:
                f.write(os.urandom(12 << 20))
        args = ["--host", HOST, "--port", str(srv.port), "--cacert", srv.ca, "--user", USER, "--password-file",
                self.pw, "--timeout", "2", "--to", "bob@example.org", "--subject", "same bytes", "--attach",
                attachment, "--message-id", "<same-bytes-1@example.org>", "--no-standard-headers"] + list(extra)
        rc, dry, err = run(args + ["--dry-run"], cwd=self.dir)
        self.assertEqual(rc, 0, err)
        return args, dry

    def test_a_failure_in_the_data_phase_leaves_the_very_bytes(self):
        # The first attempt sends the composition itself; failed part way (or after the whole
        # message), the mail is composed again into its spool, checked against what that attempt
        # took. The queue entry, and the mail a retry delivers, are the bytes of its --dry-run.
        # name, server fault, options, attempts (MAIL commands)
        rows = [
            ("closed in the data, queued", "close-in-data", ["--queue", self.queue], 1),
            ("stalled in the data, queued", "stall-in-data", ["--queue", self.queue], 1),
            # (The answer to the end of data is awaited 10 minutes: a server closing unanswered.)
            ("closed unanswered after the end of data, queued", "close-after-dot", ["--queue", self.queue], 1),
            ("451 after the data, queued", "data-451", ["--queue", self.queue], 1),
            ("451 after the data, retried", "data-451:1", ["--retry", "1"], 2),
            ("451 after the data twice, retried and queued", "data-451:2", ["--retry", "1", "--queue", self.queue], 2),
        ]
        for name, fault, extra, attempts in rows:
            with self.subTest(name), SmtpServer(certs(), **dict(STARTTLS, fault=fault)) as srv:
                shutil.rmtree(self.queue, ignore_errors=True)
                args, dry = self.fixed_mail(srv, "--quiet", *extra)
                rc, out, err = run(args, cwd=self.dir)
                self.assertEqual((rc, out), (0, b""), err)
                self.assertEqual(len([c for c in srv.commands() if c.upper().startswith("MAIL FROM")]), attempts)
                if "--queue" in extra:
                    self.assertTrue(QUEUED.match(err), err)
                    self.assertEqual(self.entries("tmp"), [])
                    [entry] = self.entries()
                    with open(os.path.join(self.queue, "new", entry), "rb") as f:
                        self.assertEqual(f.read().split(b"\n\n", 1)[1], dry)
                    self.assertEqual(srv.messages(), [])
                else:
                    self.assertEqual(err, "")
                    [(raw, _)] = srv.messages()
                    self.assertEqual(raw, dry)

    def test_an_attachment_changed_after_the_first_attempt_is_neither_retried_nor_queued(self):
        # The server stops reading after the first MiB and the attempt times out; the start of the
        # attachment, sent already, is rewritten meanwhile (the same size, the same file). Composed
        # again, the message is not what the server was given: it is not queued under that
        # Message-ID with other bytes, nor sent again.
        with SmtpServer(certs(), **dict(STARTTLS, fault="pause-in-data")) as srv:
            args, _ = self.fixed_mail(srv, "--retry", "1", "--queue", self.queue)
            proc = subprocess.Popen([BIN] + args, cwd=self.dir, env=clean_env(), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                paused = os.path.join(srv.record_dir, "paused")
                wait_for(lambda: os.path.exists(paused) or proc.poll() is not None, 30, "the pause in the data")
                with open(os.path.join(self.dir, "blob.bin"), "r+b") as f:
                    f.write(b"rewritten")
                out, err = proc.communicate(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
            self.assertEqual(len([c for c in srv.commands() if c.upper().startswith("MAIL FROM")]), 1)
        err = err.decode()
        self.assertEqual((proc.returncode, out), (75, b""), err)
        self.assertRegex(err, r"^qelmail: the message came out different .*; the mail is not tried again\n")
        self.assertNotRegex(err, r"queued as")
        self.assertIn("could not be queued", err)
        self.assertEqual((self.entries(), self.entries("tmp")), ([], []))

    def test_a_spool_that_cannot_be_written_is_said_and_nothing_is_queued(self):
        # The queue (or TMPDIR, for --retry alone) on a tmpfs of 1 MiB in a private mount namespace:
        # the 3 MiB mail does not fit. Delivered at the first attempt, it never needs the spool;
        # failed, it can be neither queued nor tried again, and says why before anything else.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private tmpfs")
        tiny = os.path.join(self.dir, "tiny")
        os.mkdir(tiny, 0o700)
        wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs -o size=1m,mode=0700 tmpfs "$0" && exec "$@"', tiny]
        queue = os.path.join(tiny, "queue")
        # name, server fault, options, exit status, delivered, lines on standard error
        rows = [
            ("delivered, queue", None, ["--queue", queue], 0, 1, []),
            ("451, queue", "data-451", ["--queue", queue], 75,  0,
             [r"^qelmail: cannot write the message to its spool file: No space left on device$",
              r"451.*; and the mail could not be queued: its spool file could not be made$"]),
            ("451, retry", "data-451:1", ["--retry", "1"], 75, 0,
             [r"^qelmail: cannot write the message to its spool file: No space left on device; the mail is not "
              r"tried again$", r"451"]),
        ]
        for name, fault, extra, status, delivered, lines in rows:
            server = dict(STARTTLS, fault=fault) if fault else STARTTLS
            with self.subTest(name), SmtpServer(certs(), **server) as srv:
                args, dry = self.fixed_mail(srv, *extra)
                rc, out, err = run(args, cwd=self.dir, env={"TMPDIR": tiny}, wrapper=wrapper)
                self.assertEqual((rc, out), (status, b""), err)
                self.assertEqual(len([c for c in srv.commands() if c.upper().startswith("MAIL FROM")]), 1)
                self.assertEqual([raw for raw, _ in srv.messages()], [dry] * delivered)
                got = err.splitlines()
                self.assertEqual(len(got), len(lines), err)
                for pattern, line in zip(lines, got):
                    self.assertRegex(line, pattern)

    def test_permanent_failure_is_not_queued(self):
        with SmtpServer(certs(), fault="data-554", **STARTTLS) as srv:
            rc, out, err = run(self.login(srv.port, srv.ca) + ["--to", "bob@example.org", "--subject", "p",
                                                               "--queue", self.queue])
        self.assertEqual(rc, 69, err)
        [line] = err.splitlines()
        self.assertIn("554", line)
        self.assertEqual(self.entries(), [])


MIB = 1 << 20


def text_lines(size):
    """`size` octets of plain 76-column text lines, CR LF ended."""
    line = b"The queue sends this line again and again, from the entry's own file, as is.   \r\n"[-78:]
    return (line * (size // len(line) + 1))[:size - 2] + b"\r\n"


def crafted(head=b"", body=b""):
    return (b"From: alice@example.com\r\nTo: bob@example.org\r\nSubject: from the file\r\n"
            b"Message-ID: <crafted@queue.test>\r\n" + head + b"\r\n" + body)


def folded_head(size, extra=b""):
    """A header field of about `size` octets, folded into lines of 78 columns, `extra` in its end."""
    lines = [b"X-Padding: " + b"p" * 66] + [b" " + b"p" * 76] * (size // 79) + [b" end" + extra]
    return b"\r\n".join(lines) + b"\r\n"


# Entries whose message is put in place of the queued one (the header section kept, its size line
# set to the message's size plus `off`): what a flush sends of them, read from the file a block at a
# time. eight_bit: BODY=8BITMIME expected; None: the entry is refused as unreadable. straddle: the
# blank line that ends the message's header section is moved to span the end of the flush's first
# read of the file (64 KiB). busy: a second recipient is refused for now (452), so the entry is
# rewritten for that one alone and flushed again.
ENTRY_ROWS = [
    dict(name="8-bit bytes only past the first mebibyte of the body",
         message=crafted(body=text_lines(3 * MIB) + "caf\u00e9\r\n".encode() + text_lines(MIB)), eight_bit=True),
    dict(name="the blank line after the header section spans the end of the first read", straddle=True,
         message=crafted(body="\u00e9t\u00e9\r\n".encode() + text_lines(2 * MIB)), eight_bit=True),
    dict(name="8-bit bytes only in a header section longer than the first read",
         message=crafted(head=folded_head(200 * 1024, "caf\u00e9".encode()), body=text_lines(2 * MIB)),
         eight_bit=False),
    dict(name="rewritten for a recipient refused for now, then sent from the rewritten entry", busy=True,
         message=crafted(body=text_lines(5 * MIB) + b"\xff\r\n"), eight_bit=True),
    dict(name="announces one octet fewer than it holds", message=crafted(body=text_lines(MIB)), off=-1),
    dict(name="announces one octet more than it holds", message=crafted(body=text_lines(MIB)), off=1),
]


class FlushFromTheEntryFile(QueueTest):
    BUSY = "busy@example.org"

    def test_each_entry_is_sent_as_it_is_in_its_file(self):
        for row in ENTRY_ROWS:
            with self.subTest(row["name"]):
                shutil.rmtree(self.queue, ignore_errors=True)
                self.check_entry_row(row)

    def put_message(self, entry, message, off=0, straddle=False):
        """Replaces the queued message of `entry` by `message`; returns the entry's header section
        and the message as written."""
        path = os.path.join(self.queue, "new", entry)
        with open(path, "rb") as f:
            queued = f.read().split(b"\n\n", 1)[0] + b"\n\n"

        def header_for(m):
            return re.sub(rb"^size: \d+$", b"size: %d" % (len(m) + off), queued, flags=re.M)

        base, header = message, header_for(message)
        # The blank line's CR LF CR LF from 2 octets before 64 KiB of the file to 2 after it: a
        # folded field in front of it fills the room (the size line may grow a digit meanwhile).
        for _ in range(3 if straddle else 0):
            blank = base.index(b"\r\n\r\n")
            pad = 65536 - 2 - len(header) - blank
            self.assertGreater(pad, 1000)
            field = b"\r\nX-Pad: q"
            field += b"".join(b"\r\n " + b"q" * 75 for _ in range((pad - len(field) - 200) // 78))
            field += b"q" * (pad - len(field))
            message = base[:blank] + field + base[blank:]
            header = header_for(message)
        if straddle:
            self.assertEqual(len(header) + message.index(b"\r\n\r\n"), 65536 - 2)
        with open(path, "wb") as f:
            f.write(header + message)
        return header, message

    def check_entry_row(self, row):
        sock, port = self.held_port()
        busy = ["--cc", self.BUSY] if row.get("busy") else []
        entry = self.queue_mail(port, "from the file", *busy)
        header, message = self.put_message(entry, row["message"], row.get("off", 0), row.get("straddle", False))
        log = os.path.join(self.dir, "delivery.log")
        if os.path.exists(log):
            os.remove(log)
        fault = dict(fault="rcpt-452:" + self.BUSY) if row.get("busy") else {}
        with SmtpServer(certs(), sock=sock, size_limit=64 * MIB, **dict(STARTTLS, **fault)) as srv:
            rc, out, err = self.flush(srv, "--allow-partial", "--log", log)
            sent = srv.messages()
        if "eight_bit" not in row:
            self.assertEqual((rc, sent, self.entries()), (69, [], []), err)
            self.assertEqual(self.entries("failed"), [entry, entry + ".reason"])
            reason = "unreadable queue entry: it announces %d message bytes and holds %d" % (
                len(message) + row["off"], len(message))
            self.assertEqual(err, "qelmail: %s failed for good and was moved to the queue's failed/ directory: %s\n"
                             % (entry, reason))
            return
        [(raw, envelope)] = sent
        self.assertEqual(raw, message)
        self.assertEqual("BODY=8BITMIME" in envelope["mail_options"], row["eight_bit"], envelope["mail_options"])
        with open(log) as f:
            [line] = f.read().splitlines()
        self.assertIn(' size=%d message-id="<crafted@queue.test>" ' % len(message), line)
        if not row.get("busy"):
            self.assertEqual((rc, err, self.entries()), (0, "", []))
            return
        # The entry now names the busy recipient alone and still holds the very message.
        self.assertEqual((rc, envelope["rcpt_tos"]), (75, ["bob@example.org"]), err)
        [entry] = self.entries()
        with open(os.path.join(self.queue, "new", entry), "rb") as f:
            rewritten, kept = f.read().split(b"\n\n", 1)
        self.assertEqual(kept, message)
        self.assertIn(b"\nrecipient: %s\n" % self.BUSY.encode(), rewritten + b"\n")
        self.assertNotIn(b"bob@example.org", rewritten)
        with SmtpServer(certs(), sock=sock, size_limit=64 * MIB, **STARTTLS) as srv:
            rc, _, err = self.flush(srv)
            [(raw, envelope)] = srv.messages()
        self.assertEqual((rc, err, self.entries()), (0, "", []))
        self.assertEqual((raw, envelope["rcpt_tos"]), (message, [self.BUSY]))
        self.assertIn("BODY=8BITMIME", envelope["mail_options"])

    def test_a_large_entry_is_flushed_in_the_memory_of_a_small_mail(self):
        # A 64 MiB attachment (88 MiB of message) goes from the entry's file a block at a time:
        # read whole, as it once was, it took twice the message in memory.
        with open(BIN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("AddressSanitizer's shadow memory is no measure of the program's")
        self.write("big.bin", os.urandom(64 * MIB))
        sock, port = self.held_port()
        entry = self.queue_mail(port, "big", "--attach", "big.bin", "--quiet")
        with open(os.path.join(self.queue, "new", entry), "rb") as f:
            size = int(re.search(rb"^size: (\d+)$", f.read(1 << 16), re.M).group(1))
        peak = os.path.join(self.dir, "peak")
        with SmtpServer(certs(), sock=sock, size_limit=128 * MIB, **STARTTLS) as srv:
            # GNU time: the peak of the program alone (a child forked from this test would start
            # with the test's own pages counted).
            rc, _, err = run(self.login(srv.port, srv.ca) + ["--flush-queue", "--queue", self.queue, "--quiet"],
                             cwd=self.dir, timeout=120, wrapper=["/usr/bin/time", "-f", "%M", "-o", peak])
            self.assertEqual(rc, 0, err)
            [(raw, _)] = srv.messages()
        with open(peak) as f:
            peak_kib = int(f.read().split()[-1])
        self.assertEqual((len(raw), self.entries()), (size, []))
        self.assertGreater(size, 85 * MIB)
        self.assertLess(peak_kib, 32 * 1024, "peak RSS in KiB")

if __name__ == "__main__":
    unittest.main()
