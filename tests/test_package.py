"""qelmail as an embedder gets it: `cmake --install` into a scratch prefix, the example consumer in
examples/ built against that prefix through the CMake package and through pkg-config and run against
the loopback server, the shared library (SONAME, exports), and the Debian packages that scripts/package
builds with dpkg-buildpackage."""
import email
import email.policy
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from qelmail_run import certs
from smtp_fixture import HOST, SmtpServer

SOURCE = os.environ.get("QELMAIL_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.environ.get("QELMAIL_BUILD_DIR", os.path.join(SOURCE, "build"))
CMAKE = os.environ.get("QELMAIL_CMAKE", "cmake")
CXX = os.environ.get("QELMAIL_CXX", "c++")
# The build under test may be instrumented; a program linking its static archive must be too.
SANITIZE = os.environ.get("QELMAIL_SANITIZE", "")
SAN_FLAGS = ["-fsanitize=" + SANITIZE] if SANITIZE else []
EXAMPLE = os.path.join(SOURCE, "examples")
JOBS = "3"

HEADER = "include/qelmail/QelSmtpMail.h"
# The public headers are the ones in the source tree's include/; src/lib holds the internals.
HEADERS = sorted(os.path.relpath(os.path.join(top, name), SOURCE)
                 for top, _, names in os.walk(os.path.join(SOURCE, "include")) for name in names if name.endswith(".h"))
MAN_PAGE = "share/man/man1/qelmail.1"
CONFIG_PAGE = "share/man/man5/qelmail-config.5"
API_PAGE = "share/doc/qelmail/api.md"
CMAKE_FILES = ["lib/cmake/qelmail/" + name for name in
               ("qelmailConfig.cmake", "qelmailConfigVersion.cmake", "qelmailTargets.cmake")]
PC_FILE = "lib/pkgconfig/qelsmtpmail.pc"


def class_body():
    """The text of the class declaration in the public header, comments taken out."""
    with open(os.path.join(SOURCE, HEADER)) as f:
        header = f.read()
    body = header[header.index("class QELMAIL_API CQelSmtpMail"):]
    return re.sub(r"//[^\n]*", "", body[:body.index("\n};\n")])


def public_members():
    """The names of the public member functions of the class."""
    body = class_body()
    public = body[body.index("public:"):body.index("private:")]
    return set(re.findall(r"\b([A-Z]\w*|payload_source|base64_\w+)\s*\(", public))


class PublicHeader(unittest.TestCase):
    def test_the_class_holds_one_pointer_and_nothing_else(self):
        """The private part of the class is the pointer to its implementation alone: no other data
        member and no private member function, so that its size never changes with the library."""
        body = class_body()
        private = body[body.index("private:") + len("private:"):]
        declarations = [d.strip() for d in private.split(";") if d.strip()]
        self.assertEqual(declarations, ["qelmail::MailImpl* m_impl"])
        self.assertEqual(body.count("private:"), 1)
        self.assertNotIn("protected:", body)
        # Public data: only the static constants of the interface (the members of a nested
        # value type such as Failure are that type's, not the class's).
        public = body[body.index("public:"):body.index("private:")]
        public = re.sub(r"\bstruct \w+ \{[^{}]*\};", "", public)
        for statement in re.findall(r"[^;{}]+;", public):
            statement = " ".join(statement.split())
            if "(" not in statement and not statement.startswith(("using ", "enum ")):
                self.assertTrue(statement.startswith("static constexpr"), statement)


    def test_every_member_is_noexcept(self):
        """No exception leaves the class: every member function, the constructors, the copies and
        the destructor are declared noexcept."""
        body = class_body()
        public = body[body.index("public:"):body.index("private:")]
        throwing = []
        for statement in re.findall(r"[^;{}]+;", public):
            statement = " ".join(statement.split())
            if "(" in statement and not statement.startswith(("using ", "static constexpr")) \
                    and not re.search(r"\bnoexcept\b", statement):
                throwing.append(statement)
        self.assertEqual(throwing, [])

    def test_the_program_includes_nothing_of_the_library_but_the_public_header(self):
        """Nothing in src/cli includes a header of src/lib, by name or by a relative path: what
        the program needs of the class is in include/qelmail (so embedders have it too), and the
        rules of text and mail that both apply are in src/rules. The program's objects are built
        without src/lib on their include path; this also catches a path that reaches into it."""
        src = os.path.join(SOURCE, "src")
        cli, lib = os.path.join(src, "cli"), os.path.join(src, "lib")
        allowed = [cli, os.path.join(src, "rules"), os.path.join(SOURCE, "include")]
        strays = []
        for top, _, names in os.walk(cli):
            for name in (n for n in names if n.endswith((".cpp", ".h"))):
                with open(os.path.join(top, name)) as f:
                    text = f.read()
                for included in re.findall(r'^\s*#\s*include\s*["<]([^">]+)[">]', text, re.M):
                    beside = os.path.normpath(os.path.join(top, included))
                    if os.path.exists(beside) and not beside.startswith(lib + os.sep):
                        continue
                    if beside.startswith(lib + os.sep) or (
                            os.path.exists(os.path.join(lib, included)) and
                            not any(os.path.exists(os.path.join(root, included)) for root in allowed)):
                        strays.append(os.path.relpath(os.path.join(top, name), SOURCE) + ": " + included)
        self.assertEqual(strays, [])
        self.assertFalse(os.path.exists(os.path.join(lib, "internal.h")))

class ApiPage(unittest.TestCase):
    """docs/api.md names every public member function and every enumerator of the class."""

    def test_every_public_member_is_documented(self):
        with open(os.path.join(SOURCE, HEADER)) as f:
            header = f.read()
        public = header[header.index("class QELMAIL_API CQelSmtpMail"):]
        public = public[public.index("public:"):public.index("private:")]
        public = re.sub(r"//[^\n]*", "", public)
        members = set(re.findall(r"\b([A-Z]\w*|payload_source)\s*\(", public)) - {"CQelSmtpMail"}
        with open(os.path.join(SOURCE, "include", "qelmail", "FailureKind.h")) as f:
            kinds = re.search(r"enum class FailureKind \{([^}]*)\}", f.read())
        values = set(re.findall(r"\b([A-Z]\w*)\b", re.sub(r"//[^\n]*", "", kinds.group(1))))
        for enum in re.findall(r"enum class \w+ \{([^}]*)\}", public):
            values |= set(re.findall(r"\b([A-Z]\w*)\b", re.sub(r"//[^\n]*", "", enum)))
        self.assertGreater(len(members), 30)
        with open(os.path.join(SOURCE, "docs", "api.md")) as f:
            page = f.read()
        for name in sorted(members | values):
            self.assertTrue(re.search(r"`[^`\n]*\b%s\b" % re.escape(name), page), name + " is not in docs/api.md")


def sh(args, timeout=600, env=None, cwd=None):
    """Runs a build step; (exit status, combined output)."""
    p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout, env=env, cwd=cwd)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def files_under(root):
    """Every file and symbolic link below root, as paths relative to it."""
    out = set()
    for top, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(top, name), root))
    return out


def pc_env(prefix):
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = os.path.join(prefix, "lib", "pkgconfig")
    return env


def build_example(test, prefix, work, how, program="send_mail"):
    """Builds examples/ against the qelmail installed in prefix, `how` being "find_package" (its
    CMakeLists.txt) or "pkg-config" (one compiler line); returns the path of `program`."""
    if how == "find_package":
        out = os.path.join(work, "example-cmake")
        flags = " ".join(SAN_FLAGS)
        rc, log = sh([CMAKE, "-S", EXAMPLE, "-B", out, "-DCMAKE_PREFIX_PATH=" + prefix,
                      "-DCMAKE_CXX_COMPILER=" + CXX, "-DCMAKE_CXX_FLAGS=" + flags,
                      "-DCMAKE_EXE_LINKER_FLAGS=" + flags], timeout=120)
        test.assertEqual(rc, 0, log)
        if not os.path.exists(os.path.join(out, "Makefile")) or not os.path.exists(os.path.join(out, program)):
            rc, log = sh([CMAKE, "--build", out, "-j", JOBS])
            test.assertEqual(rc, 0, log)
        return os.path.join(out, program)
    rc, flags = sh(["pkg-config", "--cflags", "--libs", "qelsmtpmail"], timeout=30, env=pc_env(prefix))
    test.assertEqual(rc, 0, flags)
    binary = os.path.join(work, program + "-pc")
    rc, log = sh([CXX, "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror"] + SAN_FLAGS +
                 [os.path.join(EXAMPLE, program + ".cpp"), "-o", binary] + flags.split(), timeout=300)
    test.assertEqual(rc, 0, log)
    return binary


def peak_rss_kib(args, env):
    """Runs args (standard input /dev/null) to its end: (exit status, standard output, standard
    error, the peak resident set of that process alone in KiB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            p.returncode = 0  # reaped by wait4
        out.seek(0)
        err.seek(0)
        return os.waitstatus_to_exitcode(status), out.read().decode(), err.read().decode(), usage.ru_maxrss


class SmtpSink:
    """bench/smtp_sink, built here: an SMTP server on the loopback that takes every mail at the
    loopback's speed and keeps nothing (a 1 GiB message needs no room)."""

    def __init__(self, work):
        self.binary = os.path.join(work, "smtp_sink")
        self.port_file = os.path.join(work, "sink.port")

    def __enter__(self):
        if not os.path.exists(self.binary):
            rc, log = sh([CXX, "-std=c++17", "-O2", os.path.join(SOURCE, "bench", "smtp_sink.cpp"), "-o", self.binary,
                          "-lssl", "-lcrypto", "-pthread"], timeout=300)
            assert rc == 0, log
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        self.process = subprocess.Popen([self.binary, "--port-file", self.port_file, "--max-seconds", "300"],
                                        stdin=subprocess.DEVNULL)
        for _ in range(500):  # until it listens, at most ten seconds
            if os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    port = f.read().strip()
                if port:
                    self.port = int(port)
                    return self
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.process.kill()
        self.process.wait()
        raise AssertionError("smtp_sink did not start")

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        return False


class InstalledPrefix:
    """Tests shared by every installed prefix (self.prefix, self.work): the file set, the version
    file, and the example built both ways sending a mail."""

    library_files = ()

    def test_installed_files_are_exactly_the_package(self):
        installed = files_under(self.prefix)
        expected = {"bin/qelmail", *HEADERS, MAN_PAGE, CONFIG_PAGE, API_PAGE, PC_FILE, *CMAKE_FILES, *self.library_files}
        self.assertEqual(installed - {f for f in installed if re.match(r"lib/cmake/qelmail/qelmailTargets-\w+\.cmake$", f)},
                         expected)
        # The internals stay in the source tree: under include/ only the public headers.
        self.assertEqual(sorted(f for f in installed if f.startswith("include/")), HEADERS)
        self.assertIn(HEADER, HEADERS)
        rc, out = sh([os.path.join(self.prefix, "bin", "qelmail"), "--version"], timeout=30)
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"^qelmail \d+\.\d+\.\d+ ")

    def test_package_version_file_accepts_the_same_major_version_only(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(qelmail VERSION (\d+)\.(\d+)\.(\d+)", f.read()).groups()
        major = int(version[0])
        rows = [("%d.0" % major, True), (".".join(version) + " EXACT", True), ("%d" % (major + 1), False)]
        for wanted, found in rows:
            with self.subTest(wanted=wanted):
                probe = tempfile.mkdtemp(prefix="probe-", dir=self.work)
                with open(os.path.join(probe, "CMakeLists.txt"), "w") as f:
                    f.write("cmake_minimum_required(VERSION 3.16)\nproject(probe LANGUAGES CXX)\n"
                            "find_package(qelmail %s CONFIG REQUIRED)\n"
                            "get_target_property(inc qelmail::qelsmtpmail INTERFACE_INCLUDE_DIRECTORIES)\n"
                            "message(STATUS \"include=${inc}\")\n" % wanted)
                rc, log = sh([CMAKE, "-S", probe, "-B", os.path.join(probe, "b"), "-DCMAKE_PREFIX_PATH=" + self.prefix,
                              "-DCMAKE_CXX_COMPILER=" + CXX], timeout=120)
                self.assertEqual(rc == 0, found, log)
                if found:
                    include = re.search(r"include=(.*)", log).group(1)
                    self.assertTrue(os.path.samefile(include, os.path.join(self.prefix, "include")), log)

    def test_example_builds_both_ways_and_sends(self):
        programs = [(how, build_example(self, self.prefix, self.work, how)) for how in ("find_package", "pkg-config")]
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = os.path.join(self.prefix, "lib")  # the pkg-config build has no RPATH
        with SmtpServer(certs(), tls="starttls") as srv:
            for i, (how, program) in enumerate(programs):
                with self.subTest(how=how):
                    to = "%s@example.org" % how.replace("_", "-")
                    p = subprocess.run([program, HOST, str(srv.port), "app@example.com", to, srv.ca],
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, env=env)
                    self.assertEqual((p.returncode, p.stdout), (0, "sent to %s\n" % to), p.stderr)
                    content, envelope = srv.messages()[i]
                    self.assertEqual((envelope["mail_from"], envelope["rcpt_tos"], envelope["tls"]),
                                     ("app@example.com", [to], True))
                    msg = email.message_from_bytes(content, policy=email.policy.default)
                    self.assertEqual(msg["Subject"], "Hello from send_mail")
                    self.assertEqual(str(msg["From"]), "Embedded Example <app@example.com>")
                    self.assertIn("Sent by a program that links qelsmtpmail.", msg.get_body().get_content())
                    self.check_links_library(program)

    def test_pooled_example_reuses_its_connection_and_streams(self):
        """examples/pooled_mail, built both ways: two mails on one connection with ResetMessage
        between them (the second carries nothing of the first), each recipient's code read from
        GetRecipientResults; then a mail of 1 GiB written into a file with WriteMessage and sent
        from it with SendMessageFrom in a few tens of MiB."""
        programs = [(how, build_example(self, self.prefix, self.work, how, "pooled_mail"))
                    for how in ("find_package", "pkg-config")]
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = os.path.join(self.prefix, "lib")  # the pkg-config build has no RPATH
        for how, program in programs:
            with self.subTest(how=how), SmtpServer(None, fault="rcpt-550:gone@example.org") as srv:
                p = subprocess.run([program, HOST, str(srv.port), "app@example.com", "one@example.org",
                                    "gone@example.org", "two@example.org"],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, "mail 1: one@example.org 250\nmail 1: gone@example.org 550 refused\n"
                                           "mail 1: two@example.org 250\nmail 2: two@example.org 250\n")
                (first, _), (second, envelope) = srv.messages()
                self.assertEqual(envelope["rcpt_tos"], ["two@example.org"])
                msg = email.message_from_bytes(second, policy=email.policy.default)
                self.assertEqual((msg["Subject"], msg["To"]), ("Second of two", "two@example.org"))
                self.assertNotIn(b"first", second.lower())
                self.assertEqual(sum(c.startswith("EHLO") for c in srv.commands()), 1)  # one connection
                self.check_links_library(program)
        big = os.path.join(self.work, "big.bin")
        with open(big, "wb") as f:
            f.truncate(768 << 20)  # sparse: 768 MiB of zeros, about 1 GiB of message
        spool = os.path.join(self.work, "spool.eml")
        try:
            with SmtpSink(self.work) as sink:
                rc, out, err, rss = peak_rss_kib([programs[0][1], "--stream", HOST, str(sink.port), "app@example.com",
                                                  "big@example.org", big, spool], env)
            self.assertEqual(rc, 0, err)
            size = int(re.match(r"streamed (\d+) bytes\n$", out).group(1))
            self.assertGreater(size, 1 << 30)
            if not SANITIZE:  # the sanitizers' shadow memory is no part of the library's
                self.assertLess(rss, 48 * 1024, "peak RSS %d KiB" % rss)
        finally:
            for name in (big, spool):
                if os.path.exists(name):
                    os.remove(name)

    def check_links_library(self, program):
        pass


def build_is_shared():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return re.search(r"^BUILD_SHARED_LIBS:BOOL=(ON|TRUE|1|YES)$", f.read(), re.M | re.I) is not None
    except FileNotFoundError:
        return False


@unittest.skipIf(build_is_shared(), "the build under test is shared; SharedInstall covers it")
class StaticInstall(InstalledPrefix, unittest.TestCase):
    """The build under test (static library, the default), installed with cmake --install."""

    library_files = ("lib/libqelsmtpmail.a",)

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qelmail-install-")
        cls.work = cls._tmp.name
        cls.prefix = os.path.join(cls.work, "prefix")
        rc, log = sh([CMAKE, "--install", BUILD, "--prefix", cls.prefix])
        if rc != 0:
            cls._tmp.cleanup()
            raise AssertionError(log)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_static_archive_links_into_a_shared_library(self):
        archive = os.path.join(self.prefix, "lib", "libqelsmtpmail.a")
        rc, log = sh([CXX, "-shared"] + SAN_FLAGS + ["-o", os.path.join(self.work, "libwhole.so"), "-Wl,--whole-archive",
                      archive, "-Wl,--no-whole-archive", "-lcurl"], timeout=120)
        self.assertEqual(rc, 0, log)


@unittest.skipIf(SANITIZE, "the shared build is checked in the uninstrumented run")
class SharedInstall(InstalledPrefix, unittest.TestCase):
    """A fresh build with -DBUILD_SHARED_LIBS=ON, installed into a scratch prefix."""

    library_files = ("lib/libqelsmtpmail.so", "lib/libqelsmtpmail.so.1", "lib/libqelsmtpmail.so.1.0.0")

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qelmail-shared-")
        cls.work = cls._tmp.name
        cls.prefix = os.path.join(cls.work, "prefix")
        build = os.path.join(cls.work, "build")
        for step in ([CMAKE, "-S", SOURCE, "-B", build, "-DBUILD_SHARED_LIBS=ON", "-DQELMAIL_TESTS=OFF",
                      "-DCMAKE_CXX_COMPILER=" + CXX],
                     [CMAKE, "--build", build, "-j", JOBS],
                     [CMAKE, "--install", build, "--prefix", cls.prefix]):
            rc, log = sh(step)
            if rc != 0:
                cls._tmp.cleanup()
                raise AssertionError("%s failed:\n%s" % (" ".join(step), log))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def library(self):
        return os.path.join(self.prefix, "lib", "libqelsmtpmail.so")

    def test_soname_and_version(self):
        rc, out = sh(["readelf", "-d", self.library()], timeout=30)
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"\(SONAME\)\s+Library soname: \[libqelsmtpmail\.so\.1\]")
        self.assertIn("[libcurl.so.4]", out)
        self.assertEqual(os.readlink(self.library()), "libqelsmtpmail.so.1")
        self.assertEqual(os.readlink(self.library() + ".1"), "libqelsmtpmail.so.1.0.0")

    def test_exports_the_class_and_nothing_else_of_ours(self):
        rc, out = sh(["nm", "-D", "--defined-only", "--demangle", self.library()], timeout=30)
        self.assertEqual(rc, 0, out)
        names = [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]
        # Instantiations of standard-library templates the class uses may show, and the symbols
        # the linker defines itself; anything else must be a member of CQelSmtpMail.
        allowed = re.compile(r"^(CQelSmtpMail::|(\S+ )*(std|__gnu_cxx)::|(typeinfo|vtable)( name)? for std::"
                             r"|_init$|_fini$|_edata$|_end$|__bss_start$)")
        strays = [n for n in names if not allowed.match(n)]
        self.assertEqual(strays, [])
        self.assertFalse([n for n in names if "qelmail::" in n])
        for member in ("CQelSmtpMail::SendMail()", "CQelSmtpMail::CreatMessage()", "CQelSmtpMail::~CQelSmtpMail()"):
            self.assertIn(member, names)
        # Of the class, only the public members: no private helper, and nothing of the implementation.
        public = public_members() | {"CQelSmtpMail", "~CQelSmtpMail", "operator="}
        exported = {re.match(r"CQelSmtpMail::([~\w=]+)", n).group(1) for n in names if n.startswith("CQelSmtpMail::")}
        self.assertEqual(sorted(exported - public), [])

    def test_abi_keeps_its_baseline(self):
        """The exported ABI (every member of the class and the public types beside it: Failure,
        RecipientResult, the OAuth2 request) is the one recorded in abi/SONAME.abi: a change that
        breaks it fails until the soname and the baseline change together, and compatible growth
        fails until the baseline records it (scripts/abi-baseline, which owns the rule)."""
        self.assertTrue(shutil.which("abidiff"), "abidiff is missing: install abigail-tools (scripts/test does)")
        rc, out = sh([os.path.join(SOURCE, "scripts", "abi-baseline"), "--check", os.path.realpath(self.library())])
        self.assertEqual(rc, 0, out)

    def check_links_library(self, program):
        rc, out = sh(["readelf", "-d", program], timeout=30)
        self.assertIn("[libqelsmtpmail.so.1]", out)


MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True).stdout.strip() \
    if shutil.which("dpkg-architecture") else ""
LIBDIR = "usr/lib/" + MULTIARCH
# package: the files it holds besides /usr/share/doc/PACKAGE (a link is "path -> target")
PACKAGES = {
    "qelmail": {"usr/bin/qelmail", "usr/" + MAN_PAGE + ".gz", "usr/" + CONFIG_PAGE + ".gz"},
    "libqelsmtpmail1": {LIBDIR + "/libqelsmtpmail.so.1.0.0", LIBDIR + "/libqelsmtpmail.so.1 -> libqelsmtpmail.so.1.0.0"},
    "libqelsmtpmail-dev": {*("usr/" + h for h in HEADERS), LIBDIR + "/libqelsmtpmail.a",
                           LIBDIR + "/libqelsmtpmail.so -> libqelsmtpmail.so.1", LIBDIR + "/pkgconfig/qelsmtpmail.pc",
                           *(LIBDIR + "/" + f[len("lib/"):] for f in CMAKE_FILES), LIBDIR + "/cmake/qelmail/qelmailTargets-none.cmake"},
    "qelmail-mta": {"etc/qelmail/config", "usr/sbin/sendmail -> ../bin/qelmail", "usr/lib/sendmail -> ../bin/qelmail",
                    "usr/bin/mailq -> qelmail", "usr/bin/newaliases -> qelmail",
                    *("usr/share/man/man8/%s.8.gz -> ../man1/qelmail.1.gz" % n for n in ("sendmail", "mailq", "newaliases"))},
}
# Beyond the copyright file and changelog every package has.
DOCS = {"libqelsmtpmail-dev": {"api.md.gz", "examples/CMakeLists.txt", "examples/send_mail.cpp",
                               "examples/pooled_mail.cpp"},
        "qelmail-mta": {"README.Debian"}}


def package_tools_missing():
    return [t for t in ("dpkg-buildpackage", "dh", "lintian", "git") if shutil.which(t) is None]


@unittest.skipIf(SANITIZE, "the packages are built in the uninstrumented run")
@unittest.skipIf(package_tools_missing(), "debhelper or lintian is not installed (scripts/test installs them)")
class DebianPackages(unittest.TestCase):
    """scripts/package (dpkg-buildpackage -b, then lintian with no error allowed) into a scratch
    directory; each package unpacked with dpkg -x into a root of its own."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qelmail-deb-")
        out = os.path.join(cls._tmp.name, "dist")
        rc, log = sh([os.path.join(SOURCE, "scripts", "package"), out], timeout=1200)
        if rc != 0:
            cls._tmp.cleanup()
            raise AssertionError("scripts/package failed:\n" + log)
        cls.log = log
        cls.debs = {}
        for name in os.listdir(out):
            cls.debs[name.split("_")[0]] = os.path.join(out, name)
        cls.roots = {}
        for package, deb in cls.debs.items():
            cls.roots[package] = os.path.join(cls._tmp.name, "root-" + package)
            rc, log = sh(["dpkg", "-x", deb, cls.roots[package]], timeout=60)
            if rc != 0:
                cls._tmp.cleanup()
                raise AssertionError(log)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def field(self, package, name):
        rc, out = sh(["dpkg-deb", "--field", self.debs[package], name], timeout=30)
        self.assertEqual(rc, 0, out)
        return out.strip()

    def relations(self, package, name):
        return {d.strip().split()[0] for d in self.field(package, name).split(",") if d.strip()}

    def test_four_packages_of_the_project_s_version(self):
        self.assertEqual(sorted(self.debs), sorted(PACKAGES))
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(qelmail VERSION ([0-9.]+)", f.read()).group(1)
        with open(os.path.join(SOURCE, "debian", "changelog")) as f:
            self.assertRegex(f.readline(), r"^qelmail \(%s(-\d+)?\) " % re.escape(version))
        for package in PACKAGES:
            with self.subTest(package):
                self.assertEqual(self.field(package, "Version").split("-")[0], version)
                self.assertEqual(self.field(package, "Architecture"), "all" if package == "qelmail-mta" else "amd64")

    def test_relations(self):
        # The program carries its own C++ runtime (a faster start) and loads libcurl on its first
        # call, so libcurl4 is named; the development files pull what a consumer links.
        rows = [
            ("qelmail", "Depends", {"libcurl4", "libc6", "libidn2-0", "libssl3"}),
            ("libqelsmtpmail1", "Depends", {"libcurl4", "libc6", "libidn2-0", "libstdc++6"}),
            ("libqelsmtpmail-dev", "Depends", {"libqelsmtpmail1", "libcurl4-openssl-dev", "libidn2-dev", "libssl-dev",
                                               "libxxhash-dev", "pkg-config"}),
            ("qelmail-mta", "Depends", {"qelmail"}),
            ("qelmail-mta", "Provides", {"mail-transport-agent"}),
            ("qelmail-mta", "Conflicts", {"mail-transport-agent"}),
            ("qelmail-mta", "Replaces", {"mail-transport-agent"}),
        ]
        for package, name, wanted in rows:
            with self.subTest(package=package, field=name):
                self.assertLessEqual(wanted, self.relations(package, name))
        self.assertIn("libqelsmtpmail1 (= %s)" % self.field("libqelsmtpmail1", "Version"),
                      self.field("libqelsmtpmail-dev", "Depends"))

    def test_contents(self):
        for package, wanted in PACKAGES.items():
            with self.subTest(package):
                root = self.roots[package]
                found = set()
                for path in files_under(root):
                    full = os.path.join(root, path)
                    found.add(path + " -> " + os.readlink(full) if os.path.islink(full) else path)
                doc = "usr/share/doc/%s/" % package
                self.assertEqual({f for f in found if not f.startswith(doc)}, wanted)
                self.assertEqual({f[len(doc):] for f in found if f.startswith(doc)},
                                 {"copyright", "changelog.gz"} | DOCS.get(package, set()))
        rc, out = sh([os.path.join(self.roots["qelmail"], "usr", "bin", "qelmail"), "--version"], timeout=30)
        self.assertEqual(rc, 0, out)

    def test_the_example_config_is_a_conffile_that_sends_nothing(self):
        rc, out = sh(["dpkg-deb", "--info", self.debs["qelmail-mta"], "conffiles"], timeout=30)
        self.assertEqual((rc, out.split()), (0, ["/etc/qelmail/config"]))
        with open(os.path.join(self.roots["qelmail-mta"], "etc", "qelmail", "config")) as f:
            lines = [line for line in f.read().splitlines() if line.strip() and not line.startswith("#")]
        self.assertEqual(lines, [])

    def test_symbols_file_lists_every_exported_symbol(self):
        """debian/libqelsmtpmail1.symbols names each member of the class the library exports (a
        symbol that goes away fails the package build itself), and the package carries it."""
        rc, out = sh(["dpkg-deb", "--info", self.debs["libqelsmtpmail1"], "symbols"], timeout=30)
        self.assertEqual(rc, 0, out)
        self.assertIn(" _ZN12CQelSmtpMail8SendMailEv@Base ", out)
        with open(os.path.join(SOURCE, "debian", "libqelsmtpmail1.symbols")) as f:
            listed = set(re.findall(r'^ \(c\+\+[^)]*\)"(.*)@Base" ', f.read(), re.M))
        rc, out = sh(["nm", "-D", "--defined-only", "--demangle",
                      os.path.join(self.roots["libqelsmtpmail1"], LIBDIR, "libqelsmtpmail.so.1")], timeout=30)
        self.assertEqual(rc, 0, out)
        exported = {line.split(" ", 2)[2] for line in out.splitlines()
                    if line.count(" ") >= 2 and line.split(" ", 2)[2].startswith("CQelSmtpMail::")}
        self.assertGreater(len(exported), 30)
        missing = sorted(exported - listed)
        self.assertEqual(missing, [], "add to debian/libqelsmtpmail1.symbols:\n" +
                         "\n".join(' (c++)"%s@Base" %s' % (n, self.field("libqelsmtpmail1", "Version")) for n in missing))

    def test_pkg_config_file_points_into_its_own_tree(self):
        env = pc_env(os.path.join(self.roots["libqelsmtpmail-dev"], "usr"))
        env["PKG_CONFIG_PATH"] = os.path.join(self.roots["libqelsmtpmail-dev"], LIBDIR, "pkgconfig")
        rc, out = sh(["pkg-config", "--variable=includedir", "qelsmtpmail"], timeout=30, env=env)
        self.assertEqual(rc, 0, out)
        self.assertTrue(os.path.isfile(os.path.join(out.strip(), "qelmail", "QelSmtpMail.h")), out)


if __name__ == "__main__":
    unittest.main()
