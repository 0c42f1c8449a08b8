"""The manual pages: qelmail(1) documents every option and variable that --help lists,
qelmail-config(5) every key the accounts file takes, and both render cleanly."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from qelmail_run import run

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs")
PAGE = os.path.join(DOCS, "qelmail.1")
CONFIG_PAGE = os.path.join(DOCS, "qelmail-config.5")


class ManPage(unittest.TestCase):
    def test_every_help_option_and_variable_is_documented(self):
        rc, out, _ = run(["--help"])
        self.assertEqual(rc, 0)
        help_text = out.decode()
        with open(PAGE) as f:
            page = f.read().replace("\\-", "-")
        options = set(re.findall(r"(--[a-z0-9][a-z0-9-]*)", help_text))
        variables = set(re.findall(r"\b(QELMAIL_[A-Z0-9_]+)", help_text))
        self.assertGreater(len(options), 20)
        for name in sorted(options | variables):
            self.assertRegex(page, r"(?<![\w-])%s(?![\w-])" % re.escape(name), name + " is not in the manual")
        for status in ("64", "65", "66", "69", "73", "75", "76", "77"):
            self.assertIn("\n.B %s\n" % status, page)

    def test_every_accounts_file_key_is_in_the_config_page(self):
        """Each option of --help and each key qelmail-config(5) describes is tried in an accounts
        file: every one the file takes is in the page, and the page describes no key it refuses."""
        rc, out, _ = run(["--help"])
        options = set(re.findall(r"--([a-z0-9][a-z0-9-]*)", out.decode()))
        with open(CONFIG_PAGE) as f:
            page = f.read().replace("\\-", "-")
        # The keys of the KEYS section: the first word of each .TP item and the words after ", ".
        keys_section = page[page.index(".SH KEYS"):page.index(".SH EXAMPLES")]
        described = set()
        for item in re.findall(r"^\.TP\n(.*)$", keys_section, re.M):
            words = re.findall(r"(?:^\.B[IR]? |\\fP|\" *, \" *)([a-z0-9][a-z0-9-]*)", item)
            described |= set(words)
        with tempfile.TemporaryDirectory() as d:
            taken = set()
            for key in sorted(options | described):
                path = os.path.join(d, key)
                with open(path, "w") as f:
                    f.write("[default]\n%s = 1\n" % key)
                os.chmod(path, 0o600)
                rc, _, err = run(["--config", path, "--dry-run", "--subject", "s"])
                if "unknown setting" not in err:
                    taken.add(key)
        self.assertGreater(len(taken), 35)
        self.assertEqual(sorted(taken - described), [], "keys the file takes that qelmail-config(5) leaves out")
        self.assertEqual(sorted(described - taken), [], "qelmail-config(5) describes keys the file refuses")

    def test_every_auth_mechanism_is_in_both_pages(self):
        """The SASL mechanisms --auth's help names are in qelmail(1) and in qelmail-config(5)'s auth key."""
        rc, out, _ = run(["--help"])
        help_text = out.decode()
        item = help_text[help_text.index("--auth MECH"):]
        item = item[:re.search(r"\n  --", item).start()]
        listed = " ".join(item.split("SASL mechanism:")[1].split(" (default")[0].split())
        names = set(re.split(r",\s*|\s+or\s+", re.sub(r"\s*\([^)]*\)", "", listed)))
        self.assertGreater(len(names), 12)
        for path, start in ((PAGE, '.BI --auth " MECH"'), (CONFIG_PAGE, ".BI auth ")):
            with open(path) as f:
                page = f.read().replace("\\-", "-")
            entry = page[page.index(start):]
            entry = entry[:entry.index(".TP")]
            for name in sorted(names):
                self.assertRegex(entry, r"(?<![\w-])%s(?![\w-])" % re.escape(name), "%s: %s" % (path, name))

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_pages_render_without_warnings(self):
        for page in (PAGE, CONFIG_PAGE):
            with self.subTest(os.path.basename(page)):
                p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual((p.returncode, p.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
