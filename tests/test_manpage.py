"""The manual page documents every option and variable that --help lists, and renders cleanly."""
import os
import re
import shutil
import subprocess
import unittest

from qelmail_run import run

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "qelmail.1")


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

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_page_renders_without_warnings(self):
        p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", PAGE], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
