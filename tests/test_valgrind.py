"""One whole send (STARTTLS, login, attachment) under valgrind's memcheck: no invalid access, no
use of uninitialised memory, no definite leak."""
import os
import shutil
import unittest

import qelmail_run
from qelmail_run import PASSWORD, USER, WorkDir, certs, run
from smtp_fixture import SmtpServer


@unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
class Memcheck(WorkDir):
    def test_send_is_clean(self):
        att = self.write("data.bin", os.urandom(300000))
        with SmtpServer(certs(), tls="starttls", auth="%s:%s" % (USER, PASSWORD)) as srv:
            saved = qelmail_run.BIN
            try:
                qelmail_run.BIN = "valgrind"
                rc, _, err = run(["--quiet", "--error-exitcode=1", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite", saved] +
                                 self.account(srv, "--subject", "memcheck", "--attach", att), timeout=300)
            finally:
                qelmail_run.BIN = saved
            self.assertEqual(rc, 0, err)
            self.assertEqual(len(srv.messages()), 1)


if __name__ == "__main__":
    unittest.main()
